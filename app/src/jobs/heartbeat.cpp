/*
 * Runs a background loop that looks for a newer build and for the patcher's state and tells the
 * page by events. start_heartbeat reads the period once, heartbeat_loop sleeps and calls
 * heartbeat_cycle, and the cycle runs the two checks in turn. Flags in the App's state are read
 * afresh in each cycle, and one stop token is passed down through all of it.
 */
#include "jobs/heartbeat.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/threads.hpp"
#include "core/app.hpp"
#include "gates/product_folders.hpp"
#include "jobs/quill_job.hpp"
#include "jobs/quill_status.hpp"
#include "net/http_client.hpp"
#include "net/mirror_list.hpp"
#include "net/mirrors.hpp"
#include "net/selfupdate.hpp"
#include "base/utf8.hpp"

namespace qx {

namespace {

// Longer sleeps than this would overflow the clock; nobody waits a century.
constexpr std::uint64_t kLongestPeriodSecs = 100ull * 365 * 24 * 3600;

void release_check(App& app, std::stop_token stop) {
  HttpClient client = http_client().with_stop(std::move(stop));
  MirrorSet mirrors = make_mirrors(configured_mirrors());
  const std::string channel = update_channel(app.state());
  Result<UpdateCheck> check = check_update(kAppVersion, channel, client, mirrors, app.keys());
  if (!check || !check->available) return;
  app.emit("qx://selfupdate", {{"forced", check->force},
                               {"latest", check->info.version},
                               {"size", check->info.size},
                               {"state", "available"}});
}

void patcher_check(App& app, std::stop_token stop) {
  std::optional<std::filesystem::path> folder = product_folder(app.state(), kQuillProduct);
  std::optional<std::string> skipped;
  {
    // The lock is held only to copy the setting, so the settings stay free while the status
    // request below runs.
    auto cfg = app.state().settings.lock();
    skipped = cfg->quill_skip;
  }
  nlohmann::json status = quill_status_of(app.code_host(), app.quill_commits(), folder, skipped, false, stop);
  // A stop may have cut the requests short, so a status gathered under it is not sent to the page.
  if (stop.stop_requested()) return;
  status["kind"] = "status";
  emit_quill_event(app, status);
}

}  // namespace

void heartbeat_cycle(App& app, std::stop_token stop) {
  if (app.state().self_update_running.load()) return;
  release_check(app, stop);
  if (stop.stop_requested()) return;
  app.emit("qx://refresh-status", nullptr);
  if (app.state().quill_install_running.load()) return;
  patcher_check(app, std::move(stop));
}

void heartbeat_loop(App& app, HeartbeatTimes times, std::stop_token stop) {
  // A false return means the stop came during the sleep. The period is slept after a cycle has
  // ended, so a slow cycle delays the next one and two never overlap.
  if (!sleep_unless_stopped(stop, times.first_delay)) return;
  while (true) {
    heartbeat_cycle(app, stop);
    if (!sleep_unless_stopped(stop, times.period)) return;
  }
}

std::uint64_t heartbeat_period_secs(const char* value) {
  constexpr std::uint64_t kDefault = 900;
  constexpr std::uint64_t kMinimum = 10;
  if (value == nullptr || !is_valid_utf8(value)) return kDefault;
  std::string_view text = value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint64_t period = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, as unsigned arithmetic would wrap to a small number
    // unseen. At 1844674407370955161 a next digit of 5 still fits exactly, while a 6 lowers the
    // bound to 1844674407370955160 and gives the default.
    if (period > (UINT64_MAX - digit) / 10) return kDefault;
    period = period * 10 + digit;
  }
  // A number that is valid but too small is raised, not rejected: "3" gives 10, while "3s" gives
  // 900.
  return std::max(period, kMinimum);
}

void start_heartbeat(App& app) {
  HeartbeatTimes times;
  const std::uint64_t secs = heartbeat_period_secs(std::getenv("QUILLARC_HEARTBEAT_SECS"));
  // The cap comes before the value is turned into milliseconds, which multiplies it by 1000. The
  // task captures `times` by value, since this function returns while the loop runs.
  times.period = std::chrono::seconds(std::min(secs, kLongestPeriodSecs));
  (void)app.tasks().spawn_background([&app, times](std::stop_token stop) { heartbeat_loop(app, times, stop); });
}

}  // namespace qx
