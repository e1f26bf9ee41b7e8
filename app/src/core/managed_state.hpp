// The program's one managed state `AppSt`, the job bookkeeping that
// keeps two jobs off one product, and the helpers jobs and status commands
// share (mirror sets with the player's exclusions, mirror rows, worker count).
//
// Locks: each field of AppSt is a Guarded value with its own lock. Take
// them one at a time and never across network work, a sleep or a wait for
// another task; the one permitted nesting is the registry lock, then the settings
// lock. Debug builds abort on any other nesting (lock_order.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/guarded.hpp"
#include "core/phase.hpp"
#include "base/error.hpp"
#include "net/mirrors.hpp"
#include "sync/progress.hpp"
#include "records/registry.hpp"
#include "core/settings.hpp"

namespace qx {

// A running job as the job table holds it, once the job has work to transfer.
// Shared: the table, the job and a command acting on it each hold it.
struct JobHandle {
  std::shared_ptr<JobProgress> ctl;
  MirrorSet mirrors;
};

struct JobTable {
  std::set<std::string> running;                                // busy products
  std::map<std::string, std::shared_ptr<JobHandle>> handles;    // registered jobs
  // Gate folders whose files are being deleted, once per running deletion.
  std::multiset<std::string> deleting;
};

class AppSt {
 public:
  AppSt(Cfg cfg, Registry registry)
      : settings(LockRank::Settings, std::move(cfg)), registry(LockRank::Registry, std::move(registry)) {}
  AppSt(const AppSt&) = delete;
  AppSt& operator=(const AppSt&) = delete;

  Guarded<Cfg> settings;
  Guarded<Registry> registry;
  Guarded<JobTable> jobs{LockRank::Jobs};
  Guarded<std::set<std::string>> excluded_hosts{LockRank::ExcludedHosts};
  Guarded<std::map<std::string, Phase>> phases{LockRank::Phases};  // last phase by product
  // What this run remembers of each mirror between its checks (a mirror that
  // cost a check its time is not waited for again); shared by every mirror
  // set the run builds. Its own lock, held only for a lookup.
  MirrorMemory mirror_memory;

  // Process-wide marks, set by their commands with one test-and-set
  // (try_set_flag) and cleared by their jobs. Neither counts as busy.
  std::atomic<bool> self_update_running{false};
  std::atomic<bool> quill_install_running{false};
};

// Sets the flag; false when it was already set (the caller then refuses).
inline bool try_set_flag(std::atomic<bool>& flag) { return !flag.exchange(true); }
inline void clear_flag(std::atomic<bool>& flag) { flag.exchange(false); }

// The one admission of a job: marks `product` busy for a job in `folder`, or
// refuses and changes nothing: with "this gate's files are being deleted"
// while a gate deletion works on that folder (compared as path text), else
// with "a {product} download is already running", or with "a {other}
// download is already running" while a product of `exclusive_with` is busy
// (products that write the same files, such as the two translation eras).
// Takes the job lock.
Status begin_job(AppSt& state, std::string_view product, const std::filesystem::path& folder,
                 std::span<const std::string_view> exclusive_with = {});
// Records the handle of a job that found work, replacing one for the same
// product. The caller holds the job lock and passes its table.
void register_job(JobTable& jobs, std::string_view product, std::shared_ptr<JobHandle> handle);
// Releases the product and drops its handle; either may be missing.
void end_job(AppSt& state, std::string_view product);
// True while any product is busy (admitted or registered).
bool any_job_running(AppSt& state);

// Sets the cancel flag of the product's registered job, if any.
void cancel_job(AppSt& state, std::string_view product);
// Sets the paused flag of the product's registered job, if any.
void set_paused(AppSt& state, std::string_view product, bool paused);
// Stores or drops the exclusion of `host` (compared exactly) and applies it
// to every mirror of every registered job with that host. Takes the
// excluded-hosts lock, releases it, then takes the job lock.
void set_mirror_excluded(AppSt& state, std::string_view host, bool excluded);

// A fresh, unprobed mirror set from the configured bases, with the player's
// excluded hosts marked and the run's lapse marks (state.mirror_memory)
// shared. Never cached.
MirrorSet build_mirror_list(AppSt& state);
// The place name the page shows for one of the five built-in mirror hosts;
// none for any other host.
std::optional<std::string_view> builtin_mirror_city(std::string_view host);
// One MirrorStat row per mirror, in set order: {behind, city, excluded,
// host, latency_ms, rate_mbps, reason, slow, state, total_mb, up}, city
// only on a built-in host; behind when the last check found it serving an
// older release than the newest; slow while the run remembers that it cost a
// check its time (it is not waited for). state is mirror_state's word; reason
// the cause of its latest failure when known, else null. Takes no lock of
// AppSt.
nlohmann::json mirrors_json(const MirrorSet& mirrors);
// What a mirror is doing for the run, as one word: "behind" (serves an
// older release, not used), "stalled" (benched for a while after falling
// below the speed floor, or remembered by the run as too slow to wait for:
// it answers again later), "up", "failing" (answered
// this run, then its transfers failed: online, not used for now) or "down"
// (did not answer).
std::string_view mirror_state(const Mirror& mirror);

struct WorkerCount {
  std::uint64_t workers = 8;    // 1 to 16
  bool whole_file_check = true;  // always true
};
// The stored workers value: absent 8, 0 gives 1, above 16 gives 16.
WorkerCount worker_count(AppSt& state);
// The same rule on a stored value.
std::uint64_t clamp_workers(std::optional<std::uint64_t> stored);

}  // namespace qx
