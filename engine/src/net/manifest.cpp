/*
 * Fetches a product's manifest and accepts it only after its signature, key characters, declared
 * product and, for translation channels, its scope have passed. fetch_manifest checks the
 * requested key, then hands fetch_newest_signed a callback that runs read_manifest on the bytes
 * and signature it is given. The parsed manifest travels back inside a type-erased record and is
 * unpacked at the end. Errors are passed up as results.
 */
#include "net/manifest.hpp"

#include <algorithm>
#include <any>
#include <utility>
#include <variant>

#include "trust/signature.hpp"
#include "records/version.hpp"

namespace qx {
namespace {

// The ranges are spelled out in ASCII, so the answer does not depend on the locale, and the bytes
// of a multi-byte UTF-8 character fail.
bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The manifest of `product` that `bytes` and `signature` make, held to
// every rule of a fetched one.
Result<AnyManifest> read_manifest(std::string_view bytes, std::string_view signature, std::string_view product,
                                  const KeyRing& keys) {
  // The key is chosen by the product asked for, not by what the bytes declare, so a manifest
  // cannot select its own key.
  Result<AnyManifest> manifest = parse_signed_manifest(bytes, signature, public_key_for_channel(keys, product));
  if (!manifest) return fail(manifest.error());
  // The manifest's own product names its payload folder in every later URL.
  if (Status key = check_product_key(manifest_product(*manifest)); !key) return fail(key.error());
  // A correctly signed manifest of another product answers another question:
  // installed here it would put that product's release in this one's place.
  if (manifest_product(*manifest) != product) {
    return fail(EngineError::signature(fmt::format("manifest declares product \"{}\" but was fetched as \"{}\"",
                                                   manifest_product(*manifest), product)));
  }
  if (is_translation_channel(product)) {
    if (Status scope = check_translation_manifest(*manifest, product); !scope) return fail(scope.error());
  }
  return manifest;
}

}  // namespace

Status check_product_key(std::string_view key) {
  // all_of is true for an empty range, so the empty key needs its own test. The names "." and ".."
  // consist of allowed characters and are refused by name; "a/b" fails on the slash.
  if (key.empty() || key == "." || key == ".." || !std::all_of(key.begin(), key.end(), is_key_char)) {
    return fail(EngineError::other(fmt::format("invalid product key: {}", key)));
  }
  return {};
}

const std::string& manifest_version(const AnyManifest& manifest) {
  // The explicit return type matters: a plain auto would copy the string and return a reference to
  // a temporary. The reference lives only as long as the manifest.
  return std::visit([](const auto& m) -> const std::string& { return m.version; }, manifest);
}

const std::string& manifest_product(const AnyManifest& manifest) {
  return std::visit([](const auto& m) -> const std::string& { return m.product; }, manifest);
}

Result<FetchedManifest> fetch_manifest(const HttpClient& client, const MirrorSet& mirrors,
                                       std::string_view product, const KeyRing& keys,
                                       const std::optional<std::string>& floor, std::chrono::milliseconds grace) {
  if (Status key = check_product_key(product); !key) return fail(key.error());
  // The check callback captures the arguments by reference, so the request must not be kept beyond
  // this call.
  SignedRecordRequest request{
      .rel = fmt::format("{}/manifest.json", product),
      .max_bytes = kManifestMaxBytes,
      .max_signature_bytes = kSignatureMaxBytes,
      .check = [&](std::string_view bytes, std::string_view signature) -> Result<VerifiedRecord> {
        Result<AnyManifest> manifest = read_manifest(bytes, signature, product, keys);
        if (!manifest) return fail(manifest.error());
        // Copied out first, because the manifest that holds the string is moved into the record
        // next.
        std::string version = manifest_version(*manifest);
        return VerifiedRecord{std::move(version), std::move(*manifest)};
      },
      .floor = floor,
      .grace = grace};
  Result<NewestRecord> newest = fetch_newest_signed(client, ordered_mirrors(mirrors), request);
  if (!newest) return fail(newest.error());
  // The cast must name the exact type the callback stored, AnyManifest; any other would throw
  // std::bad_any_cast.
  return FetchedManifest{std::any_cast<AnyManifest>(std::move(newest->record.value)), std::move(newest->bytes),
                         std::move(newest->behind), newest->every_mirror_heard};
}

}  // namespace qx
