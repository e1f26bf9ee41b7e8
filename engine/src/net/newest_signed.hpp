// The newest validly signed answer among the mirrors, for every signed record
// with a version (a product's manifest, the launcher record, the realm
// record, the build catalog), heard from every usable mirror for about the
// price of one record:
//  1. the small signature file "<rel>.sig" of every mirror, all at once;
//  2. the mirrors grouped by signature text: the same text signs the same
//     bytes, so each group's record is fetched once, from its first mirror
//     (a lapsed one last). When that mirror has not delivered within the
//     grace the group's next mirror is asked too and the first whole answer
//     wins; a mirror that fails passes its turn to the next one at once;
//  3. the newest record (compare_versions) among the groups that verified,
//     preferring one at least the floor; equal versions go to the group met
//     first in the order.
//
// Waiting: every unlapsed mirror's signature is awaited within the client's
// own limits (connect, idle, total, the document floor). A lapsed mirror
// (Mirror::lapse) is asked too but not waited for: what it has sent once the
// others are done counts, the rest is cut off. A group whose every mirror is
// lapsed is awaited only while no release at the floor is in hand.
//
// What the mirrors learn (the lapse marks are the run's memory):
//  - a signature that fails after the grace, or below the floor: Lapse::Small;
//  - a record cut off at the grace by the next mirror's answer, or dripped
//    below the floor: Lapse::Document, and the mirror is benched for
//    timings.bench_duration;
//  - a signature that came in time clears Lapse::Small, a record that came
//    in time clears either mark;
//  - a mirror not heard (no signature, cut off, or its group gave nothing
//    that verifies) is marked down (up cleared) for the rest of the set's
//    life: it is never shown as up and current.
// The mirrors whose record is older than the one taken are listed in
// `behind` (not marked).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "net/mirrors.hpp"

namespace qx {

// How long a fetch waits for one mirror's record before it asks the next
// mirror of the same group as well.
inline constexpr std::chrono::milliseconds kReleaseGrace{2'000};

// What a check made of one record's bytes and signature: the version it
// declares (empty: unversioned, equal to every other) and the value read.
struct VerifiedRecord {
  std::string version;
  std::any value;
};
using RecordCheck = std::function<Result<VerifiedRecord>(std::string_view bytes, std::string_view signature)>;

struct SignedRecordRequest {
  std::string rel;  // below each base, e.g. "client/manifest.json"; ".sig" is appended for the signature
  std::uint64_t max_bytes = 0;
  std::uint64_t max_signature_bytes = 0;
  RecordCheck check;
  std::optional<std::string> floor = {};
  std::chrono::milliseconds grace = kReleaseGrace;
};

struct NewestRecord {
  VerifiedRecord record;
  std::string bytes;  // exactly as received and verified
  MirrorSet behind;   // mirrors whose record is older than this one
  bool every_mirror_heard = false;  // every mirror asked gave a record that verified
};

// Fetches request.rel from the mirrors of `order`, in that order of
// preference (the caller's ordered_mirrors). Fails with the error of the
// last mirror in the order that failed when no record verifies, or "no
// mirrors available" when `order` is empty. Blocks; one helper thread per
// request running, all joined before it returns.
Result<NewestRecord> fetch_newest_signed(const HttpClient& client, const MirrorSet& order,
                                         const SignedRecordRequest& request);

}  // namespace qx
