#include "net/newest_signed.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "records/version.hpp"

namespace qx {
namespace {

// Runs `work` and turns an exception into an error, so a helper thread never
// ends the process.
template <class T, class Work>
Result<T> guarded(Work&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return fail(EngineError::other(fmt::format("internal error: {}", e.what())));
  }
}

void mark_lapse(Mirror& mirror, Lapse lapse, const Timings& timings) {
  if (lapse == Lapse::Document) {
    mirror.lapse->store(Lapse::Document);
    bench_mirror(mirror, timings.bench_duration);
    return;
  }
  Lapse none = Lapse::None;
  mirror.lapse->compare_exchange_strong(none, lapse);
}

// The answers of one round of requests, one slot each, as they come in from
// the helper threads. Once closed, later answers are dropped: what came in
// time is what the round heard.
template <class T>
class Round {
 public:
  explicit Round(std::size_t count) : slots_(count) {}

  void put(std::size_t slot, T answer) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    slots_[slot] = std::move(answer);
    changed_.notify_all();
  }

  // Waits until `done(slots)` holds (or `deadline` passes), then closes the
  // round when `close` is set. True when `done` held.
  template <class Done>
  bool wait(Done done, std::optional<MonoClock::time_point> deadline = std::nullopt, bool close = true) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return done(std::as_const(slots_)); };
    bool held = true;
    if (deadline) {
      held = changed_.wait_until(lock, *deadline, ready);
    } else {
      changed_.wait(lock, ready);
    }
    if (close) closed_ = true;
    return held;
  }

  // After the round closed: the answers that came in time.
  std::vector<std::optional<T>>& slots() { return slots_; }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::optional<T>> slots_;
  bool closed_ = false;
};

template <class T>
bool all_in(const std::vector<std::optional<T>>& slots, const std::vector<bool>& awaited) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (awaited[i] && !slots[i]) return false;
  }
  return true;
}

// Which of `lapsed` the rounds wait for: the unlapsed ones, or every one when
// all are lapsed.
std::vector<bool> awaited_of(const std::vector<bool>& lapsed) {
  std::vector<bool> awaited(lapsed.size());
  for (std::size_t i = 0; i < lapsed.size(); ++i) awaited[i] = !lapsed[i];
  if (std::none_of(awaited.begin(), awaited.end(), [](bool a) { return a; })) awaited.assign(lapsed.size(), true);
  return awaited;
}

struct Signature {
  Result<std::string> text;
  MonoClock::duration took{};
};

// Round 1: every mirror's signature text; none where a lapsed mirror was cut off.
std::vector<std::optional<Signature>> hear_signatures(const HttpClient& client, const MirrorSet& order,
                                                      const SignedRecordRequest& request,
                                                      const std::vector<bool>& awaited) {
  Round<Signature> round(order.size());
  std::atomic<bool> cut{false};
  RequestOptions options;
  options.cancelled = [&cut] { return cut.load(); };
  {
    std::vector<std::jthread> asks;
    asks.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      asks.emplace_back([&, i] {
        const auto start = MonoClock::now();
        Result<std::string> text = guarded<std::string>([&] {
          return client.get_body(fmt::format("{}/{}.sig", order[i]->base, request.rel), request.max_signature_bytes,
                                 options);
        });
        round.put(i, Signature{std::move(text), MonoClock::now() - start});
      });
    }
    round.wait([&](const auto& slots) { return all_in(slots, awaited); });
    cut.store(true);
  }
  return std::move(round.slots());
}

// One verified record and the mirror that gave it.
struct GroupRecord {
  VerifiedRecord record;
  std::string bytes;
  std::size_t giver = 0;  // index into the group's members
};

// What one group's fetch found: the record (or the last failure), and for
// each member whether its own answer failed.
struct GroupOutcome {
  Result<GroupRecord> record = fail(EngineError::other("no mirrors available"));
  std::vector<std::optional<EngineError>> failed;
};

// Round 2 for one group: its record from its first member, the next one
// asked as well when the first has not delivered within the grace or has
// failed, until one verifies or every member has failed.
GroupOutcome fetch_group(const HttpClient& client, const MirrorSet& members, const std::string& signature,
                         const SignedRecordRequest& request, const std::atomic<bool>& outer_cut) {
  Round<Result<GroupRecord>> race(members.size());
  std::atomic<bool> cut{false};
  RequestOptions options;
  options.cancelled = [&] { return cut.load() || outer_cut.load(); };
  std::size_t started = 0;
  std::optional<std::size_t> winner;
  {
    std::vector<std::jthread> attempts;
    attempts.reserve(members.size());
    const auto launch = [&] {
      const std::size_t k = started++;
      attempts.emplace_back([&, k] {
        race.put(k, guarded<GroupRecord>([&]() -> Result<GroupRecord> {
          Result<std::string> bytes =
              client.get_body(fmt::format("{}/{}", members[k]->base, request.rel), request.max_bytes, options);
          if (!bytes) return fail(bytes.error());
          Result<VerifiedRecord> verified = request.check(*bytes, signature);
          if (!verified) return fail(verified.error());
          return GroupRecord{std::move(*verified), std::move(*bytes), k};
        }));
      });
    };
    launch();
    for (;;) {
      const auto settled = [&](const auto& slots) {
        for (std::size_t k = 0; k < started; ++k) {
          if (slots[k] && *slots[k]) return true;
        }
        return std::all_of(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(started),
                           [](const auto& slot) { return slot.has_value(); });
      };
      const bool more = started < members.size();
      const bool held =
          race.wait(settled, more ? std::optional(MonoClock::now() + request.grace) : std::nullopt, false);
      bool won = false;
      race.wait([&](const auto& slots) {
        for (std::size_t k = 0; k < started && !won; ++k) {
          if (slots[k] && *slots[k]) {
            winner = k;
            won = true;
          }
        }
        return true;
      }, std::nullopt, false);
      if (won || !more || outer_cut.load()) break;
      (void)held;  // every attempt failed, or the grace passed: the next member is asked too
      launch();
    }
    race.wait([](const auto&) { return true; });
    cut.store(true);
  }

  GroupOutcome outcome;
  outcome.failed.resize(members.size());
  auto& slots = race.slots();
  for (std::size_t k = 0; k < started; ++k) {
    if (!slots[k]) {
      // Cut off: by a winner asked after it, once its grace had passed, or
      // with the round.
      if (winner && k < *winner && !outer_cut.load()) mark_lapse(*members[k], Lapse::Document, client.timings());
      outcome.failed[k] = EngineError::cancelled();
      continue;
    }
    if (*slots[k]) continue;
    const EngineError& error = slots[k]->error();
    if (error.kind() == ErrorKind::Stalled) mark_lapse(*members[k], Lapse::Document, client.timings());
    outcome.failed[k] = error;
    outcome.record = fail(error);
  }
  if (winner) {
    members[*winner]->lapse->store(Lapse::None);
    outcome.record = std::move(*slots[*winner]);
  }
  return outcome;
}

struct Group {
  std::string signature;
  std::vector<std::size_t> members;  // indices into the order, unlapsed first
  bool lapsed = true;                // every member is lapsed
};

std::vector<Group> group_by_signature(const MirrorSet& order, const std::vector<std::optional<Signature>>& heard,
                                      const std::vector<bool>& lapsed) {
  std::vector<Group> groups;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!heard[i] || !heard[i]->text) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.signature == *heard[i]->text; });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{*heard[i]->text, {}, true});
    it->members.push_back(i);
    it->lapsed = it->lapsed && lapsed[i];
  }
  for (Group& group : groups) {
    std::stable_partition(group.members.begin(), group.members.end(), [&](std::size_t i) { return !lapsed[i]; });
  }
  return groups;
}

bool at_floor(const GroupRecord& record, const std::optional<std::string>& floor) {
  return !floor || compare_versions(record.record.version, *floor) >= 0;
}

// Round 2: every group's record, the groups with an unlapsed member awaited
// in full, the others only while no record at the floor is in hand.
std::vector<std::optional<GroupOutcome>> fetch_groups(const HttpClient& client, const MirrorSet& order,
                                                      const std::vector<Group>& groups,
                                                      const SignedRecordRequest& request) {
  std::vector<bool> group_lapsed;
  for (const Group& group : groups) group_lapsed.push_back(group.lapsed);
  const std::vector<bool> awaited = awaited_of(group_lapsed);
  Round<GroupOutcome> round(groups.size());
  std::atomic<bool> cut{false};
  {
    std::vector<std::jthread> fetches;
    fetches.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      fetches.emplace_back([&, g] {
        MirrorSet members;
        for (std::size_t i : groups[g].members) members.push_back(order[i]);
        round.put(g, fetch_group(client, members, groups[g].signature, request, cut));
      });
    }
    round.wait([&](const auto& slots) {
      if (!all_in(slots, awaited)) return false;
      const bool floor_met = std::any_of(slots.begin(), slots.end(), [&](const auto& slot) {
        return slot && slot->record && at_floor(*slot->record, request.floor);
      });
      return floor_met || std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
    });
    cut.store(true);
  }
  return std::move(round.slots());
}

// The group whose record wins: the newest at the floor, else the newest
// older one (equal versions: the earlier group).
std::optional<std::size_t> newest_group(const std::vector<std::optional<GroupOutcome>>& outcomes,
                                        const std::optional<std::string>& floor) {
  const auto pick = [&](bool need_floor) {
    std::optional<std::size_t> best;
    for (std::size_t g = 0; g < outcomes.size(); ++g) {
      if (!outcomes[g] || !outcomes[g]->record) continue;
      const GroupRecord& record = *outcomes[g]->record;
      if (need_floor && !at_floor(record, floor)) continue;
      if (!best || compare_versions(record.record.version, outcomes[*best]->record->record.version) > 0) best = g;
    }
    return best;
  };
  std::optional<std::size_t> best = pick(true);
  return best ? best : pick(false);
}

}  // namespace

Result<NewestRecord> fetch_newest_signed(const HttpClient& client, const MirrorSet& order,
                                         const SignedRecordRequest& request) {
  if (order.empty()) return fail(EngineError::other("no mirrors available"));
  std::vector<bool> lapsed;
  for (const MirrorPtr& mirror : order) lapsed.push_back(mirror->lapsed());

  // Round 1, and what each mirror's signature tells of it.
  const std::vector<std::optional<Signature>> heard = hear_signatures(client, order, request, awaited_of(lapsed));
  std::vector<std::optional<EngineError>> errors(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!heard[i]) continue;
    if (heard[i]->text) {
      Lapse small = Lapse::Small;
      order[i]->lapse->compare_exchange_strong(small, Lapse::None);
      continue;
    }
    const EngineError& error = heard[i]->text.error();
    if (error.kind() == ErrorKind::Stalled) {
      mark_lapse(*order[i], Lapse::Small, client.timings());
      bench_mirror(*order[i], client.timings().bench_duration);
    } else if (heard[i]->took >= request.grace) {
      mark_lapse(*order[i], Lapse::Small, client.timings());
    }
    errors[i] = error;
  }

  // Round 2: one record per distinct signature.
  const std::vector<Group> groups = group_by_signature(order, heard, lapsed);
  std::vector<std::optional<GroupOutcome>> outcomes = fetch_groups(client, order, groups, request);
  // current[i]: the mirror offers the record of its group, which verified.
  std::vector<std::optional<std::size_t>> group_of(order.size());
  std::vector<bool> current(order.size(), false);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!outcomes[g]) continue;
    for (std::size_t k = 0; k < groups[g].members.size(); ++k) {
      const std::size_t i = groups[g].members[k];
      if (outcomes[g]->failed[k]) {
        if (!outcomes[g]->failed[k]->is_cancelled()) errors[i] = *outcomes[g]->failed[k];
        continue;
      }
      if (!outcomes[g]->record) continue;
      group_of[i] = g;
      current[i] = true;
    }
  }

  const std::optional<std::size_t> best = newest_group(outcomes, request.floor);
  // A mirror not heard is never left up: nothing it offers is known.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!current[i]) order[i]->up.store(false);
  }
  if (!best) {
    for (std::size_t i = order.size(); i-- > 0;) {
      if (errors[i]) return fail(std::move(*errors[i]));
    }
    return fail(EngineError::other("no mirrors available"));
  }

  GroupRecord& chosen = *outcomes[*best]->record;
  NewestRecord newest{std::move(chosen.record), std::move(chosen.bytes), {}, true};
  for (std::size_t i = 0; i < order.size(); ++i) {
    newest.every_mirror_heard = newest.every_mirror_heard && current[i];
    if (!group_of[i] || *group_of[i] == *best) continue;
    const GroupRecord& other = *outcomes[*group_of[i]]->record;
    if (compare_versions(other.record.version, newest.record.version) < 0) newest.behind.push_back(order[i]);
  }
  return newest;
}

}  // namespace qx
