/*
 * Reads, changes and resets the player's settings. Each command takes the settings lock and works
 * on the shared record; the two that change it also save it before letting the lock go. Resetting
 * additionally empties the gate registry and the set of excluded hosts, each under its own lock.
 */
#include "commands/commands_settings.hpp"

#include <array>
#include <string_view>

#include "core/app.hpp"

namespace qx {

namespace {

constexpr std::array<std::string_view, 2> kTimeFormats = {"12h", "24h"};
constexpr std::array<std::string_view, 4> kSkins = {"realm", "cosmic", "minimal-dark", "minimal-light"};

// Compares exactly, letter case included: "24h" is accepted, "24H" is not.
template <std::size_t N>
bool one_of(const std::string& value, const std::array<std::string_view, N>& accepted) {
  for (auto item : accepted) {
    if (value == item) return true;
  }
  return false;
}

}  // namespace

// Defaults are filled in only in the reply; an unset field stays unset in the record.
nlohmann::json settings_reply(const Cfg& cfg) {
  return {{"workers", cfg.workers.value_or(8)},
          {"time_format", cfg.time_format.value_or("12h")},
          {"skin", cfg.skin.value_or("realm")},
          {"update_channel", cfg.update_channel.value_or("stable")}};
}

Answer get_settings_command(App& app, const NoArgs&) {
  auto cfg = app.state().settings.lock();
  return settings_reply(*cfg);
}

// Fields are judged one by one, so a bad skin does not stop a valid worker count in the same call.
// A request for 40 workers is stored as 16.
void apply_settings(Cfg& cfg, const SetSettingsArgs& args) {
  if (args.workers) cfg.workers = clamp_workers(args.workers);
  if (args.time_format && one_of(*args.time_format, kTimeFormats)) cfg.time_format = args.time_format;
  if (args.skin && one_of(*args.skin, kSkins)) cfg.skin = args.skin;
}

Answer set_settings_command(App& app, const SetSettingsArgs& args) {
  auto cfg = app.state().settings.lock();
  apply_settings(*cfg, args);
  save_settings(*cfg, app.paths().config);
  return nlohmann::json(nullptr);
}

Answer reset_all_command(App& app, const NoArgs&) {
  AppSt& state = app.state();
  // Checked before anything is touched, so a refused reset leaves registry and settings whole.
  if (any_job_running(state)) return Refusal{"a download is running, cancel it before resetting"};
  std::size_t forgot = 0;
  {
    auto registry = state.registry.lock();
    // Counted before the clear, since the answer reports how many gates were dropped.
    forgot = registry->instances.size();
    registry->instances.clear();
    registry->active.reset();
    (void)save_registry(*registry, app.paths().registry);
  }
  {
    auto cfg = state.settings.lock();
    // The kept fields are moved into a fresh record before it replaces the old one, so a setting
    // not named here falls back to its default. A new setting that must survive a reset needs its
    // own line.
    Cfg reset;
    reset.update_channel = std::move(cfg->update_channel);
    reset.lang_skip_gate = std::move(cfg->lang_skip_gate);
    *cfg = std::move(reset);
    save_settings(*cfg, app.paths().config);
  }
  state.excluded_hosts.lock()->clear();
  return nlohmann::json{{"forgot_gates", forgot}};
}

}  // namespace qx
