// Fetching the current signed manifest of one product from a mirror set: the
// mirrors are asked one after another, and the first answer that passes every
// check wins.
#pragma once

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
};

// The version and the product a manifest declares.
const std::string& manifest_version(const AnyManifest& manifest);
const std::string& manifest_product(const AnyManifest& manifest);

// Asks the mirrors of ordered_mirrors (computed once) in order for
// "<base>/<product>/manifest.json" and its ".sig", verifies the signature with
// the product's key from `keys`, reads the manifest and, for a translation
// channel, holds it to translation scope; returns the first that passes.
// A manifest whose "product" is not `product` byte for byte is that mirror's
// failure (kind Signature): "manifest declares product \"{declared}\" but
// was fetched as \"{product}\"".
// When `min_version` is given, a manifest older than it (compare_versions)
// counts as that mirror's failure: "mirror offered {v} which is OLDER than the
// last seen release; refusing". The product the manifest declares becomes
// part of every payload URL, so it is held to check_product_key too: a
// manifest that fails it is that mirror's failure. A manifest or signature
// body below the document floor (get_body) fails that mirror with kind
// Stalled and benches it for timings.bench_duration. Every failure of one mirror moves on to the
// next; the caller gets the last mirror's error, "no mirrors available" when
// there was none to ask, or "invalid product key: {}" before any request.
// Bodies are capped (kManifestMaxBytes, kSignatureMaxBytes). The mirror
// records are only read. Blocks the calling thread.
Result<FetchedManifest> fetch_manifest(const HttpClient& client, const MirrorSet& mirrors,
                                       std::string_view product, const KeyRing& keys,
                                       const std::optional<std::string>& min_version = std::nullopt);

// fetch_manifest with a minimum version that only ranks the mirrors' offers:
// the first manifest (mirror order) at least `min_version` wins, so a lagging
// mirror does not hide the current release; when no mirror offers one, the
// first that passed every other check is given, however old, and the caller
// judges it (compare its version). Failures as fetch_manifest's, the last
// mirror's error when no mirror gave a manifest at all. Blocks the calling
// thread.
Result<FetchedManifest> fetch_manifest_preferring(const HttpClient& client, const MirrorSet& mirrors,
                                                  std::string_view product, const KeyRing& keys,
                                                  const std::string& min_version);

}  // namespace qx
