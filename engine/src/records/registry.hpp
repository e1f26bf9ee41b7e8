// Gate identity and the gate registry. A gate keeps its own record
// ("instance.json" in its ".quillarc" folder: id, name, created); the program
// keeps one registry per user ("instances.json": every known gate and the
// active one). Ids are derived from the gate folder's canonical path, so the
// same folder always gets the same id and a copied folder a new one.
//
// Both files are pretty JSON written through a flushed temporary file. A
// missing or unreadable file reads as no record / the empty registry; an
// unreadable registry is kept once as "instances.json.bad" when it is first
// overwritten. Both are read with read_record_file: only a regular file,
// never waiting on a pipe, and within the caps below; anything else is
// unreadable.
//
// No locks and no threads: the registry functions change only the value they
// are given (the caller guards it); the file functions may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "records/strict_json.hpp"

namespace qx {

inline constexpr std::uint64_t kInstanceMaxBytes = 1ull << 20;    // "instance.json"
inline constexpr std::uint64_t kRegistryMaxBytes = 16ull << 20;  // "instances.json"

// "instance.json".
struct Instance {
  std::string id;       // 8 lower-case hex digits when made here; any text when read
  std::string name;
  std::string created;  // decimal seconds since 1970 as the caller supplies it, or empty
  std::optional<std::string> server;    // never set here; carried along
  std::optional<std::string> base_ref;  // never set here; carried along

  bool operator==(const Instance&) const = default;
  static constexpr auto json_fields() {
    return std::make_tuple(json::req("id", &Instance::id), json::req("name", &Instance::name),
                           json::opt("created", &Instance::created), json::opt("server", &Instance::server),
                           json::opt("base_ref", &Instance::base_ref));
  }
};

struct RegistryEntry {
  std::string id;
  std::string name;
  std::string path;  // the gate folder exactly as registered; never canonicalised

  bool operator==(const RegistryEntry&) const = default;
  static constexpr auto json_fields() {
    return std::make_tuple(json::req("id", &RegistryEntry::id), json::req("name", &RegistryEntry::name),
                           json::req("path", &RegistryEntry::path));
  }
};

// "instances.json".
struct Registry {
  std::optional<std::string> active;
  std::vector<RegistryEntry> instances;  // in the order first added

  bool operator==(const Registry&) const = default;
  static constexpr auto json_fields() {
    return std::make_tuple(json::opt("active", &Registry::active), json::opt("instances", &Registry::instances));
  }
};

// ---- Gate record (folder is the gate folder) ----

// None when "instance.json" is missing or unreadable.
std::optional<Instance> load_instance(const std::filesystem::path& folder);
// Creates the state folder, then replaces "instance.json". Io on failure.
Status save_instance(const std::filesystem::path& folder, const Instance& record);
// The readable record as it stands; otherwise a new one {id of the folder,
// name, created, null, null} saved over whatever was there. The save's error
// is returned as it is.
Result<Instance> ensure_instance(const std::filesystem::path& folder, std::string_view name,
                                 std::string_view created);
// The id of the folder itself: its canonical path (realpath; the path as
// given when that fails), lower-cased, hashed.
std::string instance_id_for(const std::filesystem::path& folder);
// The new id of a copied gate folder whose record carries `old_id`.
std::string derive_instance_id(const std::filesystem::path& folder, std::string_view old_id);
// The same two ids from a path text that is already canonical (any case).
std::string instance_id_from_text(std::string_view path_text);
std::string derived_id_from_text(std::string_view path_text, std::string_view old_id);
// "installed.json" present and "instance.json" absent in the state folder.
bool needs_instance_record(const std::filesystem::path& folder);
// "installed.json" or "instance.json" present in the state folder.
bool is_managed_folder(const std::filesystem::path& folder);

// ---- Registry ----

// The empty registry when the file is missing or unreadable.
Registry load_registry(const std::filesystem::path& file);
// Creates the parent folder, keeps an unreadable existing file as
// "<file>.bad", then replaces the file. Io on failure; `registry` unchanged.
// A registry holding a path that check_gate_folder_text refuses is not
// written at all (its error), so no gate is ever saved under another name.
Status save_registry(const Registry& registry, const std::filesystem::path& file);
// The first entry with exactly this id.
std::optional<RegistryEntry> find_instance(const Registry& registry, std::string_view id);
// The entry named by active; else the first entry; none when empty.
std::optional<RegistryEntry> active_entry(const Registry& registry);
// Removes every entry with the id; active moves to the first remaining entry
// (or none) when it named that id.
void remove_registry_entry(Registry& registry, std::string_view id);
// Gate folders are kept as JSON text, which holds only well-formed UTF-8: a
// folder whose name is not (a byte such as 0xFF in it) cannot be registered
// without being rewritten. Kind Other, "gate folder name is not valid UTF-8:
// {path}".
Status check_gate_folder_text(std::string_view path_text);
// Replaces the first entry with the same id in place, or appends. Active is
// not touched. Refuses an entry whose path check_gate_folder_text refuses;
// `registry` is then unchanged.
Status upsert_registry_entry(Registry& registry, RegistryEntry entry);
// Removes the entries whose folder is missing (ENOENT) while its parent exists
// and is not a mount point (a gate on a detached drive or share stays), then
// points active at an entry that stays (the first when it named none).
// Returns the removed ids in order. Does not save.
std::vector<std::string> prune_registry(Registry& registry);

// SipHash-1-3 with a 128-bit key given as two 64-bit halves.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view message);

}  // namespace qx
