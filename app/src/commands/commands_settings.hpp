// Bodies of the settings commands: get_settings, set_settings, reset_all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/command_args.hpp"
#include "core/answer.hpp"

namespace qx {

class App;
struct Cfg;

// The answer of get_settings: {skin, time_format, update_channel, workers},
// stored values unchanged (workers not clamped) or their defaults.
nlohmann::json settings_reply(const Cfg& cfg);
Answer get_settings_command(App& app, const NoArgs& args);

struct SetSettingsArgs {
  std::optional<std::uint64_t> workers;
  std::optional<std::string> time_format;
  std::optional<std::string> skin;
  static constexpr auto arg_fields() {
    return std::make_tuple(arg("workers", &SetSettingsArgs::workers),
                           arg("timeFormat", &SetSettingsArgs::time_format),
                           arg("skin", &SetSettingsArgs::skin));
  }
};
// Applies the accepted values (workers clamped to 1..16; the known clock
// formats and skins; anything else ignored) to a record.
void apply_settings(Cfg& cfg, const SetSettingsArgs& args);
// set_settings: applies and saves (always), answers null.
Answer set_settings_command(App& app, const SetSettingsArgs& args);

// reset_all: refuses while a download runs; otherwise empties the registry,
// resets every setting but the update channel and the per-gate translation
// skips, forgets the excluded hosts, and answers {"forgot_gates": n}.
Answer reset_all_command(App& app, const NoArgs& args);

}  // namespace qx
