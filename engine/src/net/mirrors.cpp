/*
 * Keeps the health and speed of each mirror in shared records and chooses among them. make_mirrors
 * builds records that start down, and probe_mirrors raises those that answer 2xx. After that,
 * ordered_mirrors sorts by latency, while pick_mirror weighs rate against transfers in flight.
 * Outcomes flow back through record_sample and record_transfer_failure and change what the next
 * pick sees. Flags and counters are atomics and can change while a choice is being made, so a
 * choice is a snapshot, not a reservation.
 */
#include "net/mirrors.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace qx {
namespace {

// Returns a view into the argument, so callers copy it before the original string goes away.
std::string_view strip_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// The bench is left out here on purpose: pick_mirror treats it as a preference, while these three
// flags rule a mirror out.
bool candidate(const Mirror& mirror) {
  return mirror.up.load() && !mirror.excluded.load() && !mirror.behind.load();
}

// The floor of 100000 gives unmeasured mirrors a chance, and the added 1 avoids dividing by zero
// when idle. A mirror at 300000 bytes per second with 2 transfers in flight scores 100000, level
// with an idle unmeasured one.
double score(const Mirror& mirror) {
  return std::max(mirror_rate(mirror), 100000.0) / (static_cast<double>(mirror.inflight.load()) + 1.0);
}

// A probe that fails without any answer after this share of its limit has
// cost the check its time: the mirror did not answer in time.
bool took_the_limit(MonoClock::duration elapsed, std::chrono::milliseconds limit) { return elapsed * 2 >= limit; }

void probe_one(Mirror& mirror, const HttpClient& client, std::string_view product, const RequestOptions& base) {
  const std::string url = fmt::format("{}/{}/manifest.json", mirror.base, product);
  RequestOptions options = base;
  options.total_timeout = client.timings().probe_timeout;
  const auto start = MonoClock::now();
  Result<int> status = client.head(url, options);
  const auto elapsed = MonoClock::now() - start;
  // Any status counts as answered, even a 404; only a missing response clears the flag.
  mirror.answered.store(status.has_value());
  if (status && *status >= 200 && *status <= 299) {
    mirror.latency_ms.store(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    mirror.set_failure_reason({});
    reset_mirror(mirror);
    return;
  }
  mirror.set_failure_reason(status ? status_reason(*status) : status.error().reason());
  mirror.up.store(false);
  // A quick refusal, such as a failed connection, costs the round little and leaves no lapse. With
  // a limit of 4 s, a failure after 2 s or more does.
  if (!status && status.error().kind() != ErrorKind::Cancelled && took_the_limit(elapsed, options.total_timeout.value())) {
    Lapse none = Lapse::None;
    // The exchange succeeds only from None, so a Document lapse already in the shared cell is not
    // weakened to Small.
    mirror.lapse->compare_exchange_strong(none, Lapse::Small);
  }
}

// Counts the probes still running that the probe round waits for.
class Awaited {
 public:
  // The count is fixed up front, so wait cannot return before a slow-starting probe has
  // registered. A count of zero returns at once.
  explicit Awaited(std::size_t count) : left_(count) {}
  void done() {
    std::lock_guard lock(mu_);
    --left_;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t left_;
};

}  // namespace

std::int64_t ArrivalRate::tick_of(MonoClock::time_point t) {
  // Whole 100 ms stretches since the clock's epoch: 10050 ms is tick 100.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) / kBucket;
}

// Slots are not cleared when they age; comparing ticks is what leaves stale ones out of the sum.
std::uint64_t ArrivalRate::bytes_since(std::int64_t first_tick) const {
  std::uint64_t sum = 0;
  for (const Slot& slot : slots_) {
    if (slot.tick >= first_tick) sum += slot.bytes;
  }
  return sum;
}

void ArrivalRate::add(std::uint64_t bytes, MonoClock::time_point now) {
  total_.fetch_add(bytes);
  const std::int64_t tick = tick_of(now);
  std::lock_guard lock(mu_);
  // Nothing in the window: bytes begin to flow now.
  if (bytes_since(tick - static_cast<std::int64_t>(kBuckets) + 1) == 0) flowing_since_ = now;
  // The slots form a ring: ticks 100 and 120 share slot 0, and the later one wipes the older count
  // before adding its own.
  Slot& slot = slots_[static_cast<std::size_t>(tick) % kBuckets];
  if (slot.tick != tick) slot = Slot{tick, 0};
  slot.bytes += bytes;
}

double ArrivalRate::rate(MonoClock::time_point now) const {
  const std::int64_t first = tick_of(now) - static_cast<std::int64_t>(kBuckets) + 1;
  std::lock_guard lock(mu_);
  const std::uint64_t bytes = bytes_since(first);
  if (bytes == 0) return 0;
  // The window starts on a bucket edge. At 10050 ms the first tick is 81, so it starts at 8100 ms
  // and spans 1950 ms.
  const MonoClock::time_point window_start{std::chrono::duration_cast<MonoClock::duration>(first * kBucket)};
  // The later of the two starts counts, so a flow that has just begun is not averaged over an
  // empty window. 100000 bytes after 100 ms are divided by 0.5 s, giving 200000 per second.
  const auto span = std::max<MonoClock::duration>(now - std::max(window_start, flowing_since_), kShortestSpan);
  return static_cast<double>(bytes) / std::chrono::duration<double>(span).count();
}

// Inside the initialisers the names mean the parameters, not the members. The cell is never null
// afterwards, which lapsed() and probe_one rely on.
Mirror::Mirror(std::string_view base, LapseCell lapse)
    : base(strip_trailing_slashes(base)), lapse(lapse ? std::move(lapse) : std::make_shared<std::atomic<Lapse>>(Lapse::None)) {}

// Keys are compared without trailing slashes, as Mirror stores its base, so "a/" and "a" share one
// cell. Search and insertion happen under one lock, so two threads cannot create separate cells
// for a base.
LapseCell MirrorMemory::cell(std::string_view base) {
  const std::string_view key = strip_trailing_slashes(base);
  std::lock_guard lock(mu_);
  for (const auto& [known, cell] : cells_) {
    if (known == key) return cell;
  }
  return cells_.emplace_back(std::string(key), std::make_shared<std::atomic<Lapse>>(Lapse::None)).second;
}

double Mirror::rate() const {
  std::lock_guard lock(rate_mu_);
  return rate_;
}

std::optional<MonoClock::time_point> Mirror::bench_until() const {
  std::lock_guard lock(bench_mu_);
  return bench_until_;
}

bool Mirror::benched(MonoClock::time_point now) const {
  const auto until = bench_until();
  return until && now < *until;
}

std::string Mirror::failure_reason() const {
  std::lock_guard lock(reason_mu_);
  return failure_reason_;
}

void Mirror::set_failure_reason(std::string reason) {
  std::lock_guard lock(reason_mu_);
  failure_reason_ = std::move(reason);
}

MirrorSet make_mirrors(const std::vector<std::string>& bases, MirrorMemory* memory) {
  MirrorSet set;
  set.reserve(bases.size());
  for (const std::string& base : bases) {
    set.push_back(std::make_shared<Mirror>(base, memory ? memory->cell(base) : nullptr));
  }
  return set;
}

void probe_mirrors(const MirrorSet& mirrors, const HttpClient& client, std::string_view product) {
  // Which mirrors the round waits for: the unlapsed ones, or every one when
  // all are lapsed. Read once, before any probe can change a mark.
  std::vector<bool> awaited(mirrors.size());
  for (std::size_t i = 0; i < mirrors.size(); ++i) awaited[i] = !mirrors[i]->lapsed();
  // With every mirror lapsed there would be nothing to wait for, and all probes would be cut at
  // once.
  if (std::none_of(awaited.begin(), awaited.end(), [](bool a) { return a; })) awaited.assign(mirrors.size(), true);
  Awaited round(static_cast<std::size_t>(std::count(awaited.begin(), awaited.end(), true)));
  std::atomic<bool> cut{false};
  RequestOptions options;
  options.cancelled = [&cut] { return cut.load(); };
  {
    // Declared in an inner scope and after the state the probes capture by reference, so every
    // thread has joined before that state is destroyed.
    std::vector<std::jthread> probes;
    probes.reserve(mirrors.size());
    for (std::size_t i = 0; i < mirrors.size(); ++i) {
      probes.emplace_back([&, i] {
        probe_one(*mirrors[i], client, product, options);
        if (awaited[i]) round.done();
      });
    }
    round.wait();
    // Awaited probes have returned from probe_one by now, so the cut can reach only those of
    // lapsed mirrors.
    cut.store(true);
    // The jthreads join here: a lapsed mirror's probe still running ends within one poll.
  }
}

std::size_t reachable_mirrors(const MirrorSet& mirrors) {
  return static_cast<std::size_t>(
      std::count_if(mirrors.begin(), mirrors.end(), [](const MirrorPtr& m) { return m->up.load(); }));
}

MirrorSet ordered_mirrors(const MirrorSet& mirrors) {
  MirrorSet order;
  std::copy_if(mirrors.begin(), mirrors.end(), std::back_inserter(order),
               [](const MirrorPtr& m) { return candidate(*m); });
  // With no candidate left, even down, excluded or behind mirrors are tried rather than none.
  if (order.empty()) order = mirrors;
  // Read each latency once so a probe finishing meanwhile cannot upset the sort.
  std::vector<std::pair<std::uint64_t, MirrorPtr>> keyed;
  keyed.reserve(order.size());
  for (MirrorPtr& m : order) keyed.emplace_back(m->latency_ms.load(), std::move(m));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  MirrorSet sorted;
  sorted.reserve(keyed.size());
  for (auto& [latency, m] : keyed) sorted.push_back(std::move(m));
  return sorted;
}

// Unlike ordered_mirrors, there is no fallback to ruled-out mirrors, so callers must handle
// nullptr. If every candidate is benched, the benched ones are used.
MirrorPtr pick_mirror(const MirrorSet& mirrors, MonoClock::time_point now) {
  MirrorSet candidates;
  std::copy_if(mirrors.begin(), mirrors.end(), std::back_inserter(candidates),
               [](const MirrorPtr& m) { return candidate(*m); });
  if (candidates.empty()) return nullptr;
  MirrorSet ready;
  std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(ready),
               [now](const MirrorPtr& m) { return !m->benched(now); });
  const MirrorSet& pool = ready.empty() ? candidates : ready;
  MirrorPtr best = pool.front();
  for (std::size_t i = 1; i < pool.size(); ++i) {
    // Equal scores go to the later mirror, which spreads the first picks of a
    // run backwards over the set.
    if (!(score(*best) > score(*pool[i]))) best = pool[i];
  }
  return best;
}

std::string mirror_host(const Mirror& mirror) {
  std::string_view host = mirror.base;
  while (host.starts_with("https://")) host.remove_prefix(8);
  while (host.starts_with("http://")) host.remove_prefix(7);
  return std::string(host.substr(0, host.find('/')));
}

void bench_mirror(Mirror& mirror, std::chrono::milliseconds duration, MonoClock::time_point now) {
  std::lock_guard lock(mirror.bench_mu_);
  mirror.bench_until_ = now + duration;
}

void record_sample(Mirror& mirror, std::uint64_t bytes, double seconds) {
  // Written as a negation so that a NaN duration is refused along with zero and negative ones.
  if (!(seconds > 0)) return;
  const double instant = static_cast<double>(bytes) / seconds;
  std::lock_guard lock(mirror.rate_mu_);
  // A rate of 0 stands for no sample yet, so the first one is taken whole. After that, 1000000
  // followed by a sample of 2000000 gives 1300000.
  mirror.rate_ = mirror.rate_ == 0 ? instant : 0.7 * mirror.rate_ + 0.3 * instant;
  mirror.total_bytes.fetch_add(bytes);
}

void record_failure(Mirror& mirror) {
  // fetch_add returns the old count, hence the added 1. Failures reported by several threads at
  // once each get their own number, so the third is not missed.
  if (mirror.failures.fetch_add(1) + 1 >= 3) mirror.up.store(false);
}

void record_transfer_failure(Mirror& mirror, const EngineError& error, std::chrono::milliseconds bench,
                             JobProgress& progress) {
  record_failure(mirror);
  // An error without a reason leaves the earlier, more telling one in place.
  if (!error.reason().empty()) mirror.set_failure_reason(error.reason());
  if (error.kind() != ErrorKind::Stalled) return;
  bench_mirror(mirror, bench);
  progress.stalls.fetch_add(1);
  // The cast to seconds truncates, so a bench of 1500 ms is reported as 1s.
  progress.set_last_stall(fmt::format("{} benched {}s: {}", mirror_host(mirror),
                                      std::chrono::duration_cast<std::chrono::seconds>(bench).count(),
                                      error.text()));
}

// Clears the failure count as well as the bench, so a revived mirror again has three failures
// before it goes down.
void reset_mirror(Mirror& mirror) {
  mirror.failures.store(0);
  mirror.up.store(true);
  std::lock_guard lock(mirror.bench_mu_);
  mirror.bench_until_.reset();
}

double mirror_rate(const Mirror& mirror) { return mirror.rate(); }

double mirror_recent_rate(const Mirror& mirror, MonoClock::time_point now) { return mirror.arrivals.rate(now); }

}  // namespace qx
