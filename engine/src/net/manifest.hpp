// Fetching the current signed manifest of one product from a mirror set: the
// mirrors are asked at once, and the newest release that passes every check
// among those that answer in time wins.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "base/error.hpp"
#include "trust/keys.hpp"
#include "records/manifest_records.hpp"
#include "net/mirrors.hpp"

namespace qx {

// Body caps: a manifest and its detached signature.
inline constexpr std::uint64_t kManifestMaxBytes = 64ull << 20;
inline constexpr std::uint64_t kSignatureMaxBytes = 4ull << 10;

// A product key or channel becomes part of a URL or a folder name: it must be
// made of [A-Za-z0-9._-], not be empty, "." or "..". Else kind Other,
// "invalid product key: {key}".
Status check_product_key(std::string_view key);

struct FetchedManifest {
  AnyManifest manifest;
  std::string bytes;  // the signed bytes exactly as received and verified
  // Set by fetch_manifest: the mirrors whose answer was an older release, and
  // whether every mirror asked answered before the choice (then the floor
  // made no difference to it: the newest answer is taken either way).
  MirrorSet behind = {};
  bool every_mirror_answered = false;
};

// The version and the product a manifest declares.
const std::string& manifest_version(const AnyManifest& manifest);
const std::string& manifest_product(const AnyManifest& manifest);

// How long a fetch still waits for the other mirrors once one has given a
// release it may take: long enough for a mirror that answers at all, short
// enough that a slow or dripping one (a large manifest at 100 KB/s takes
// seconds) does not hold every check.
inline constexpr std::chrono::milliseconds kReleaseGrace{2'000};

// Asks every mirror of ordered_mirrors (computed once) at the same time for
// "<base>/<product>/manifest.json" and its ".sig", verifies the signature with
// the product's key from `keys`, reads the manifest and, for a translation
// channel, holds it to translation scope. A manifest whose "product" is not
// `product` byte for byte is that mirror's failure (kind Signature):
// "manifest declares product \"{declared}\" but was fetched as \"{product}\"".
// The product the manifest declares becomes part of every payload URL, so it
// is held to check_product_key too: a manifest that fails it is that
// mirror's failure. A manifest or signature body below the document floor
// (get_body) fails that mirror with kind Stalled and benches it for
// timings.bench_duration, so the job's transfers pass it over.
//
// The newest release wins: an answer at least `floor` (compare_versions; any
// answer without a floor) may be taken, and once the first such answer is in,
// the mirrors still answering get `grace` more; then the rest are cut off and
// the newest release taken among the answers at least the floor (equal
// versions: the earlier mirror in the order). Until such an answer is in,
// every mirror is awaited. With no answer at the floor, the newest older one
// is given, for the caller to refuse. The mirrors whose answer was older
// than the release given are listed in `behind` (not marked: the caller that
// moves the release's payload marks them). Failures: the error of the last
// mirror in the order when none gave a manifest, "no mirrors available" when
// there was none to ask, or "invalid product key: {}" before any request.
//
// Bodies are capped (kManifestMaxBytes, kSignatureMaxBytes). The mirror
// records are only read, but for that bench. Blocks the calling thread; one helper thread
// per mirror asked, all joined before it returns.
Result<FetchedManifest> fetch_manifest(const HttpClient& client, const MirrorSet& mirrors,
                                       std::string_view product, const KeyRing& keys,
                                       const std::optional<std::string>& floor = std::nullopt,
                                       std::chrono::milliseconds grace = kReleaseGrace);

}  // namespace qx
