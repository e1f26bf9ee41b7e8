#include "net/manifest.hpp"

#include <algorithm>
#include <variant>

#include "trust/signature.hpp"
#include "records/version.hpp"

namespace qx {
namespace {

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

Result<FetchedManifest> read_from(const HttpClient& client, const Mirror& mirror, std::string_view product,
                                  const KeyRing& keys, const std::optional<std::string>& min_version) {
  const std::string url = fmt::format("{}/{}/manifest.json", mirror.base, product);
  Result<std::string> bytes = client.get_body(url, kManifestMaxBytes);
  if (!bytes) return fail(bytes.error());
  Result<std::string> signature = client.get_body(url + ".sig", kSignatureMaxBytes);
  if (!signature) return fail(signature.error());
  Result<AnyManifest> manifest = parse_signed_manifest(*bytes, *signature, public_key_for_channel(keys, product));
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
  // A lagging mirror must not hold the sync back while another has the
  // current release.
  if (min_version && compare_versions(manifest_version(*manifest), *min_version) < 0) {
    return fail(EngineError::other(older_release_refusal(manifest_version(*manifest))));
  }
  return FetchedManifest{std::move(*manifest), std::move(*bytes)};
}

// A mirror that drips the manifest below the floor sits out the job's
// transfers too, as a stalled payload transfer would make it.
Result<FetchedManifest> fetch_from(const HttpClient& client, Mirror& mirror, std::string_view product,
                                   const KeyRing& keys, const std::optional<std::string>& min_version) {
  Result<FetchedManifest> fetched = read_from(client, mirror, product, keys, min_version);
  if (!fetched && fetched.error().kind() == ErrorKind::Stalled) bench_mirror(mirror, client.timings().bench_duration);
  return fetched;
}

}  // namespace

Status check_product_key(std::string_view key) {
  if (key.empty() || key == "." || key == ".." || !std::all_of(key.begin(), key.end(), is_key_char)) {
    return fail(EngineError::other(fmt::format("invalid product key: {}", key)));
  }
  return {};
}

const std::string& manifest_version(const AnyManifest& manifest) {
  return std::visit([](const auto& m) -> const std::string& { return m.version; }, manifest);
}

const std::string& manifest_product(const AnyManifest& manifest) {
  return std::visit([](const auto& m) -> const std::string& { return m.product; }, manifest);
}

Result<FetchedManifest> fetch_manifest(const HttpClient& client, const MirrorSet& mirrors,
                                       std::string_view product, const KeyRing& keys,
                                       const std::optional<std::string>& min_version) {
  if (Status key = check_product_key(product); !key) return fail(key.error());
  EngineError last = EngineError::other("no mirrors available");
  for (const MirrorPtr& mirror : ordered_mirrors(mirrors)) {
    Result<FetchedManifest> fetched = fetch_from(client, *mirror, product, keys, min_version);
    if (fetched) return fetched;
    last = std::move(fetched).error();
  }
  return fail(std::move(last));
}

Result<FetchedManifest> fetch_manifest_preferring(const HttpClient& client, const MirrorSet& mirrors,
                                                  std::string_view product, const KeyRing& keys,
                                                  const std::string& min_version) {
  if (Status key = check_product_key(product); !key) return fail(key.error());
  EngineError last = EngineError::other("no mirrors available");
  std::optional<FetchedManifest> older;
  for (const MirrorPtr& mirror : ordered_mirrors(mirrors)) {
    Result<FetchedManifest> fetched = fetch_from(client, *mirror, product, keys, std::nullopt);
    if (!fetched) {
      last = std::move(fetched).error();
      continue;
    }
    if (compare_versions(manifest_version(fetched->manifest), min_version) >= 0) return fetched;
    if (!older) older = std::move(*fetched);
  }
  if (older) return std::move(*older);
  return fail(std::move(last));
}

}  // namespace qx
