// The mirror set of one job: each download mirror with its health and
// transfer statistics, probing, ordering for one-answer fetches, and picking
// a mirror for the next download transfer.
//
// A set is a vector of shared handles; every list returned here holds handles
// to the same records. Records are changed in place from any thread: counters
// and flags are atomics, the rate and the bench time each have a lock of their
// own, and no operation holds two locks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/job_control.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"

namespace qx {

// The bytes a mirror delivered, as they arrive: lately, in a sliding window
// of kSpan cut into kBuckets, and in all. Thread-safe (a lock of its own for
// the window; the sum is atomic).
class ArrivalRate {
 public:
  static constexpr std::chrono::milliseconds kBucket{100};
  static constexpr std::size_t kBuckets = 20;  // a 2 s window
  // A rate is never worked out over less than this, so the first chunks of a
  // transfer do not read as a burst.
  static constexpr std::chrono::milliseconds kShortestSpan{500};

  void add(std::uint64_t bytes, MonoClock::time_point now = MonoClock::now());
  // Bytes per second over the window ending at `now` (over the time since
  // bytes began to flow when that is shorter); 0 when nothing arrived in it.
  double rate(MonoClock::time_point now = MonoClock::now()) const;
  // Every byte added so far, a transfer still under way included.
  std::uint64_t total() const { return total_.load(); }

 private:
  struct Slot {
    std::int64_t tick = -1;  // which kBucket-long stretch the bytes belong to
    std::uint64_t bytes = 0;
  };
  static std::int64_t tick_of(MonoClock::time_point t);
  std::uint64_t bytes_since(std::int64_t first_tick) const;  // lock held

  std::atomic<std::uint64_t> total_{0};
  mutable std::mutex mu_;
  std::array<Slot, kBuckets> slots_{};
  MonoClock::time_point flowing_since_{};
};

// What a run remembers of a mirror that cost a check its time: none, a
// small answer (a probe, a signature) that did not come within its limit, or
// a document it dripped below the speed floor or that was cut off at the
// grace. Later checks of the run do not wait for such a mirror; the mark goes
// when the mirror gives the kind of answer it missed without being waited for.
enum class Lapse : std::uint8_t { None, Small, Document };

using LapseCell = std::shared_ptr<std::atomic<Lapse>>;

// The lapses of one run, by mirror base: every mirror set built for the run
// shares the cell of its base, so a check remembers what an earlier one found.
// Thread-safe (a lock of its own, held only for the lookup).
class MirrorMemory {
 public:
  LapseCell cell(std::string_view base);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, LapseCell>> cells_;
};

struct Mirror {
  static constexpr std::uint64_t kNotMeasured = std::numeric_limits<std::uint64_t>::max();

  // `base` with every trailing '/' removed; `lapse` the run's cell for it (a
  // cell of its own when none is given).
  explicit Mirror(std::string_view base, LapseCell lapse = nullptr);
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  const std::string base;
  std::atomic<std::uint64_t> latency_ms{kNotMeasured};  // last successful probe
  std::atomic<std::uint64_t> total_bytes{0};             // credited by record_sample
  std::atomic<std::uint32_t> failures{0};                // since the last reset
  std::atomic<std::uint32_t> inflight{0};                // raised/lowered by the worker
  std::atomic<bool> up{false};
  std::atomic<bool> excluded{false};  // set by the application only
  // Set by a probe that got any HTTP answer (a 404 too): the mirror is online
  // even when it does not publish the product asked for.
  std::atomic<bool> answered{false};
  // Set by the job that took a newer release than the one this mirror
  // offered (FetchedManifest::behind): it holds none of that release's
  // payload, so it is no candidate for ordered_mirrors or pick_mirror. Never
  // cleared (a set lives for one job or command).
  std::atomic<bool> behind{false};
  // Payload bytes as they come in, for the rates a job reports.
  ArrivalRate arrivals;
  // Shared with the run's memory (MirrorMemory) when the set was built with one.
  const LapseCell lapse;

  // True while the run remembers a lapse of this mirror.
  bool lapsed() const { return lapse->load() != Lapse::None; }

  // Smoothed per-transfer rate in bytes per second, for picking mirrors; 0 = no sample yet.
  double rate() const;
  // The bench end, none when never benched (or reset).
  std::optional<MonoClock::time_point> bench_until() const;
  // True while `now` is earlier than the bench end.
  bool benched(MonoClock::time_point now = MonoClock::now()) const;
  // The cause of the mirror's latest failure where one is known ("untrusted
  // certificate", "not found"), empty otherwise; a probe answered 2xx clears it.
  std::string failure_reason() const;
  void set_failure_reason(std::string reason);

 private:
  friend void record_sample(Mirror&, std::uint64_t, double);
  friend void bench_mirror(Mirror&, std::chrono::milliseconds, MonoClock::time_point);
  friend void reset_mirror(Mirror&);

  mutable std::mutex rate_mu_;  // also covers the matching total_bytes update
  double rate_ = 0;
  mutable std::mutex bench_mu_;
  std::optional<MonoClock::time_point> bench_until_;
  mutable std::mutex reason_mu_;
  std::string failure_reason_;
};

using MirrorPtr = std::shared_ptr<Mirror>;
using MirrorSet = std::vector<MirrorPtr>;

// One new record per base, same order, initial values (down, not measured);
// with `memory`, each shares its base's lapse cell.
MirrorSet make_mirrors(const std::vector<std::string>& bases, MirrorMemory* memory = nullptr);

// HEADs "<base>/<product>/manifest.json" on every mirror (down and excluded
// ones too) at the same time, each limited to client.timings().probe_timeout
// in total. 2xx: latency_ms set and reset_mirror; anything else: up cleared,
// the rest untouched. `answered` tells whether any HTTP answer came. Returns
// when the last probe has finished, except that a lapsed mirror is not
// waited for once every other probe is done: its probe is cut off and
// counts as unanswered. A lapsed mirror whose probe does not come within the
// limit stays lapsed; an unlapsed one that fails on the limit becomes lapsed
// (Lapse::Small). Blocks.
void probe_mirrors(const MirrorSet& mirrors, const HttpClient& client, std::string_view product);

// Mirrors whose up flag is set (excluded ones count).
std::size_t reachable_mirrors(const MirrorSet& mirrors);

// For fetches that need one good answer: up, not excluded and not behind
// mirrors, or every mirror when there is none, stably sorted by latency
// (unmeasured last).
MirrorSet ordered_mirrors(const MirrorSet& mirrors);

// The mirror for the next download transfer, or nullptr when no mirror is up,
// not excluded and not behind. Prefers unbenched mirrors; scores max(rate, 100000) /
// (inflight + 1); on equal scores the later mirror in set order wins.
MirrorPtr pick_mirror(const MirrorSet& mirrors, MonoClock::time_point now = MonoClock::now());

// The base without leading "https://", then "http://", cut before the first
// '/'; a port or user part stays.
std::string mirror_host(const Mirror& mirror);

// Benches the mirror until now + duration (the worker passes
// timings.bench_duration).
void bench_mirror(Mirror& mirror, std::chrono::milliseconds duration,
                  MonoClock::time_point now = MonoClock::now());
// Credits a finished transfer of `bytes` that took `seconds`: the rate moves
// to 0.7 old + 0.3 new (or the new one when there was none) and total_bytes
// grows. Nothing happens when seconds <= 0.
void record_sample(Mirror& mirror, std::uint64_t bytes, double seconds);
// Counts one failed transfer; the third since the last reset marks it down.
void record_failure(Mirror& mirror);
// A transfer from `mirror` failed with `error`: record_failure, and when the
// error is a stall (kind Stalled) the mirror is benched for `bench`, the job's
// stall counter grows and its last stall text becomes
// "{host} benched {secs}s: {error text}".
void record_transfer_failure(Mirror& mirror, const EngineError& error, std::chrono::milliseconds bench,
                             JobProgress& progress);
// failures = 0, up = true, bench cleared; rate, totals and latency stay.
void reset_mirror(Mirror& mirror);
// The smoothed per-transfer rate, read under its lock.
double mirror_rate(const Mirror& mirror);
// What the mirror delivers now: bytes per second over the last seconds.
double mirror_recent_rate(const Mirror& mirror, MonoClock::time_point now = MonoClock::now());

}  // namespace qx
