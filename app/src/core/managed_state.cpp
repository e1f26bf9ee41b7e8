#include "core/managed_state.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "net/mirror_list.hpp"

namespace qx {

Status begin_job(AppSt& state, std::string_view product, const std::filesystem::path& folder,
                 std::span<const std::string_view> exclusive_with) {
  auto jobs = state.jobs.lock();
  if (jobs->deleting.contains(folder.string())) return fail(EngineError::other("this gate's files are being deleted"));
  for (const std::string_view other : exclusive_with) {
    if (other != product && jobs->running.contains(std::string(other))) {
      return fail(EngineError::other(fmt::format("a {} download is already running", other)));
    }
  }
  if (!jobs->running.emplace(product).second) {
    return fail(EngineError::other(fmt::format("a {} download is already running", product)));
  }
  return {};
}

void register_job(JobTable& jobs, std::string_view product, std::shared_ptr<JobHandle> handle) {
  jobs.handles.insert_or_assign(std::string(product), std::move(handle));
}

void end_job(AppSt& state, std::string_view product) {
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
  if (it != jobs->handles.end() && it->second && it->second->ctl) it->second->ctl->cancel.store(true);
}

void set_paused(AppSt& state, std::string_view product, bool paused) {
  auto jobs = state.jobs.lock();
  auto it = jobs->handles.find(std::string(product));
  if (it != jobs->handles.end() && it->second && it->second->ctl) it->second->ctl->paused.store(paused);
}

void set_mirror_excluded(AppSt& state, std::string_view host, bool excluded) {
  {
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
  MirrorSet mirrors = make_mirrors(configured_mirrors());
  auto hosts = state.excluded_hosts.lock();
  if (hosts->empty()) return mirrors;
  for (const auto& mirror : mirrors) {
    if (hosts->contains(mirror_host(*mirror))) mirror->excluded.store(true);
  }
  return mirrors;
}

nlohmann::json mirrors_json(const MirrorSet& mirrors) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& mirror : mirrors) {
    // nlohmann's object keeps its keys sorted, which is the order the rows
    // must be written in.
    rows.push_back({{"excluded", mirror->excluded.load()},
                    {"host", mirror_host(*mirror)},
                    {"latency_ms", mirror->latency_ms.load()},
                    {"rate_mbps", mirror_recent_rate(*mirror) / 1'000'000.0},
                    {"total_mb", static_cast<double>(mirror->total_bytes.load()) / 1'000'000.0},
                    {"up", mirror->up.load()}});
  }
  return rows;
}

std::uint64_t clamp_workers(std::optional<std::uint64_t> stored) {
  if (!stored) return 8;
  return std::clamp<std::uint64_t>(*stored, 1, 16);
}

WorkerCount worker_count(AppSt& state) {
  auto cfg = state.settings.lock();
  return WorkerCount{clamp_workers(cfg->workers), true};
}

}  // namespace qx
