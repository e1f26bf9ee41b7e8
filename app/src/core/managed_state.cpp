/*
 * Tracks which products are busy and lets commands reach a running job. begin_job marks the
 * product, register_job later attaches the handle with its progress controls and mirrors, and
 * end_job removes both. Commands change atomics inside that shared handle, so the job sees them
 * without being called. Mirror sets are built with the stored exclusions applied, and are reported
 * as JSON rows.
 */
#include "core/managed_state.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "build_config.hpp"
#include "net/mirror_list.hpp"

namespace qx {

namespace {

// The place names of the five built-in mirrors, in the order of their hosts.
constexpr std::array<std::string_view, 5> kBuiltinCities = {"Dallas", "New York", "Chicago", "Amsterdam", "Los Angeles"};
// Hosts and cities are paired by index, so a host added to the build configuration without a city
// stops the build.
static_assert(std::size(build_config::kMirrorHosts) == kBuiltinCities.size());

}  // namespace

std::optional<std::string_view> builtin_mirror_city(std::string_view host) {
  for (std::size_t i = 0; i < kBuiltinCities.size(); ++i) {
    if (host == build_config::kMirrorHosts[i]) return kBuiltinCities[i];
  }
  return std::nullopt;
}

// The checks and the mark happen under one hold of the job lock. If it were released in between,
// two callers could both find the product free and both start.
Status begin_job(AppSt& state, std::string_view product, const std::filesystem::path& folder,
                 std::span<const std::string_view> exclusive_with) {
  auto jobs = state.jobs.lock();
  if (jobs->deleting.contains(folder.string())) return fail(EngineError::other("this gate's files are being deleted"));
  for (const std::string_view other : exclusive_with) {
    // The product itself is skipped, so a list that names the whole exclusive group can be passed
    // for any of its members. Its own busy state is caught by the emplace below.
    if (other != product && jobs->running.contains(std::string(other))) {
      return fail(EngineError::other(fmt::format("a {} download is already running", other)));
    }
  }
  // emplace both tests and marks: second is false when the product was already in the set, and the
  // set is then unchanged.
  if (!jobs->running.emplace(product).second) {
    return fail(EngineError::other(fmt::format("a {} download is already running", product)));
  }
  return {};
}

// Takes the table rather than AppSt because the caller already holds the job lock; locking it
// again here would block on a mutex the thread owns.
void register_job(JobTable& jobs, std::string_view product, std::shared_ptr<JobHandle> handle) {
  jobs.handles.insert_or_assign(std::string(product), std::move(handle));
}

void end_job(AppSt& state, std::string_view product) {
  // Locals are destroyed in reverse order, so declaring this before the guard makes it go last. If
  // it is the final reference, the mirrors and progress are freed without holding up other users
  // of the job lock.
  std::shared_ptr<JobHandle> dropped;  // let go after the lock
  auto jobs = state.jobs.lock();
  jobs->running.erase(std::string(product));
  auto it = jobs->handles.find(std::string(product));
  if (it != jobs->handles.end()) {
    dropped = std::move(it->second);
    jobs->handles.erase(it);
  }
}

bool any_job_running(AppSt& state) { return !state.jobs.lock()->running.empty(); }

void cancel_job(AppSt& state, std::string_view product) {
  auto jobs = state.jobs.lock();
  auto it = jobs->handles.find(std::string(product));
  // Only a flag is set, so this returns without waiting for the job to stop. The entry stays in
  // the table until end_job.
  if (it != jobs->handles.end() && it->second && it->second->ctl) it->second->ctl->cancel.store(true);
}

void set_paused(AppSt& state, std::string_view product, bool paused) {
  auto jobs = state.jobs.lock();
  auto it = jobs->handles.find(std::string(product));
  if (it != jobs->handles.end() && it->second && it->second->ctl) it->second->ctl->paused.store(paused);
}

void set_mirror_excluded(AppSt& state, std::string_view host, bool excluded) {
  {
    // The inner block releases this lock before the job lock is taken, as these two may not nest.
    // Storing the host first means that sets built from here on pick it up in build_mirror_list,
    // while the loop below updates those already registered.
    auto hosts = state.excluded_hosts.lock();
    if (excluded) {
      hosts->emplace(host);
    } else {
      hosts->erase(std::string(host));
    }
  }
  auto jobs = state.jobs.lock();
  for (const auto& [product, handle] : jobs->handles) {
    if (!handle) continue;
    for (const auto& mirror : handle->mirrors) {
      if (mirror && mirror_host(*mirror) == host) mirror->excluded.store(excluded);
    }
  }
}

MirrorSet build_mirror_list(AppSt& state) {
  // The set is made before the lock is taken, which keeps the hold down to the marking loop.
  MirrorSet mirrors = make_mirrors(configured_mirrors(), &state.mirror_memory);
  auto hosts = state.excluded_hosts.lock();
  if (hosts->empty()) return mirrors;
  for (const auto& mirror : mirrors) {
    if (hosts->contains(mirror_host(*mirror))) mirror->excluded.store(true);
  }
  return mirrors;
}

// The first match wins, so the order matters: a mirror that is up but benched reads "stalled", not
// "up". A measured latency on a mirror that is not up shows that it answered earlier, which
// separates "failing" from "down".
std::string_view mirror_state(const Mirror& mirror) {
  if (mirror.behind.load()) return "behind";
  if (mirror.benched() || mirror.lapsed()) return "stalled";
  if (mirror.up.load()) return "up";
  if (mirror.latency_ms.load() != Mirror::kNotMeasured) return "failing";
  return "down";
}

// Values are loaded one after another while transfers may be changing them, so a row is not a
// single snapshot. Rates and totals are divided by 1,000,000: 12,500,000 becomes 12.5.
nlohmann::json mirrors_json(const MirrorSet& mirrors) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& mirror : mirrors) {
    // nlohmann's object keeps its keys sorted, which is the order the rows
    // must be written in.
    std::string host = mirror_host(*mirror);
    nlohmann::json row = {{"behind", mirror->behind.load()},
                          {"excluded", mirror->excluded.load()},
                          {"host", host},
                          {"latency_ms", mirror->latency_ms.load()},
                          {"rate_mbps", mirror_recent_rate(*mirror) / 1'000'000.0},
                          {"slow", mirror->lapsed()},
                          {"state", mirror_state(*mirror)},
                          // Counted as the bytes arrive, so a piece still
                          // coming in shows in the total.
                          {"total_mb", static_cast<double>(mirror->arrivals.total()) / 1'000'000.0},
                          {"up", mirror->up.load()}};
    if (auto city = builtin_mirror_city(host)) row["city"] = std::string(*city);
    const std::string reason = mirror->failure_reason();
    // The key is present in every row, with null for an empty reason, whereas city is left out
    // when unknown.
    row["reason"] = reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(reason);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::uint64_t clamp_workers(std::optional<std::uint64_t> stored) {
  if (!stored) return 8;
  return std::clamp<std::uint64_t>(*stored, 1, 16);
}

// The stored setting is left as it is and only the returned count is clamped: a stored 40 gives 16
// here.
WorkerCount worker_count(AppSt& state) {
  auto cfg = state.settings.lock();
  return WorkerCount{clamp_workers(cfg->workers), true};
}

}  // namespace qx
