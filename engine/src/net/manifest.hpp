// Fetching the current signed manifest of one product from a mirror set: the
// newest release that passes every check among the mirrors heard wins.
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
#include "net/newest_signed.hpp"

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
  // whether every mirror asked was heard (then the floor made no difference
  // to the choice: the newest answer is taken either way).
  MirrorSet behind = {};
  bool every_mirror_answered = false;
};

// The version and the product a manifest declares.
const std::string& manifest_version(const AnyManifest& manifest);
const std::string& manifest_product(const AnyManifest& manifest);

// The newest validly signed manifest of `product` among ordered_mirrors
// (computed once), heard as fetch_newest_signed says: every mirror's
// "<base>/<product>/manifest.json.sig", then "manifest.json" once per
// distinct signature. Each is verified with the product's key from `keys`,
// read and, for a translation channel, held to translation scope. A manifest
// whose "product" is not `product` byte for byte fails (kind Signature):
// "manifest declares product \"{declared}\" but was fetched as \"{product}\"".
// The product the manifest declares becomes part of every payload URL, so it
// is held to check_product_key too. With no answer at `floor`, the newest
// older one is given, for the caller to refuse. The mirrors whose answer was
// older than the release given are listed in `behind` (not marked: the
// caller that moves the release's payload marks them). Failures: the error
// of the last mirror in the order when none gave a manifest, "no mirrors
// available" when there was none to ask, or "invalid product key: {}" before
// any request. Bodies are capped (kManifestMaxBytes, kSignatureMaxBytes).
// Blocks.
Result<FetchedManifest> fetch_manifest(const HttpClient& client, const MirrorSet& mirrors,
                                       std::string_view product, const KeyRing& keys,
                                       const std::optional<std::string>& floor = std::nullopt,
                                       std::chrono::milliseconds grace = kReleaseGrace);

}  // namespace qx
