// The settings record `Cfg`, its file "config.json" and the readers every
// part of the program uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/strict_json.hpp"

namespace qx {

class AppSt;

// What the player chose and what the program remembers between runs. Values
// are kept as read: only set_settings and the channel switch validate.
struct Cfg {
  std::map<std::string, std::string> install_dirs;  // folder by product key
  std::optional<std::uint64_t> workers;
  std::optional<std::string> time_format;
  std::optional<std::string> skin;
  std::optional<std::string> quill_skip;
  std::optional<std::string> lang_skip;
  std::optional<std::string> lang_skip_prere;
  std::optional<std::string> update_channel;
  std::map<std::string, std::string> lang_skip_gate;  // skipped version by gate and era

  bool operator==(const Cfg&) const = default;

  // "install_dirs" is the one key the file must have; every key is always
  // written, absent values as null, in this order.
  static constexpr auto json_fields() {
    return std::make_tuple(json::req("install_dirs", &Cfg::install_dirs),
                           json::opt("workers", &Cfg::workers),
                           json::opt("time_format", &Cfg::time_format),
                           json::opt("skin", &Cfg::skin),
                           json::opt("quill_skip", &Cfg::quill_skip),
                           json::opt("lang_skip", &Cfg::lang_skip),
                           json::opt("lang_skip_prere", &Cfg::lang_skip_prere),
                           json::opt("update_channel", &Cfg::update_channel),
                           json::opt("lang_skip_gate", &Cfg::lang_skip_gate));
  }
};

// Where the settings folder's files lie: the folder "Quillarc" of the roaming
// application-data folder, or of the working folder "." when that cannot be
// determined. Fixed for the life of the process.
struct AppPaths {
  std::filesystem::path settings_dir;  // .../Quillarc
  std::filesystem::path config;        // .../Quillarc/config.json
  std::filesystem::path registry;      // .../Quillarc/instances.json
};
AppPaths app_paths(const std::optional<std::filesystem::path>& app_data_dir);

// The record in the file's exact form: pretty, two-space indent, no final
// line end.
std::string settings_text(const Cfg& cfg);
// The largest "config.json" read; a larger file reads as unreadable.
inline constexpr std::uint64_t kConfigMaxBytes = 1ull << 20;

// The file read strictly (read_record_file under kConfigMaxBytes: a pipe,
// a device or a larger file is unreadable). A file that does not read as a
// whole keeps every value that reads on its own: each known key met once
// whose value has the field's type, and in the two maps each entry whose key
// is met once and whose value is a string. A repeated key, a wrong-typed
// value and unknown keys are left out. Unreadable or not one JSON object:
// the default record. Nothing is reported.
Cfg load_settings(const std::filesystem::path& config);
// Creates the folder and replaces the file durably ("<path>.tmp", flush,
// rename, flush the folder). A file there that does not read strictly is
// first renamed to "config.json.bad" (so the player's bytes are kept once,
// before they would be overwritten). Failures are ignored: the record stays
// in memory and reaches the disk with the next save. Callers hold the
// settings lock.
void save_settings(const Cfg& cfg, const std::filesystem::path& config);

// The stored update channel, or "stable". Takes the settings lock.
std::string update_channel(AppSt& state);
// The stored install folder of a product key. Takes the settings lock.
std::optional<std::string> install_dir(AppSt& state, std::string_view product);

}  // namespace qx
