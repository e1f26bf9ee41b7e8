// Reading and verifying large manifests: the strict record reader against
// nlohmann's own DOM parse of the same text as a yardstick.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/sha256.hpp"
#include "records/manifest_records.hpp"
#include "trust/signature.hpp"

namespace {

// A schema 1 manifest of `count` files; every eighth file is segmented.
std::string make_manifest(std::size_t count) {
  // 64 characters is the length of a SHA-256 digest in hex. All entries share it, since no file
  // contents are read here.
  const std::string digest(64, 'a');
  std::string text = R"({"schema":1,"product":"bench","title":"Bench","version":"1.0.0","segment_size":4194304,)";
  text += fmt::format(R"("totals":{{"files":{},"bytes":{}}},"removed":["old/a","old/b"],"files":[)", count, count * 1000);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    // The doubled braces are fmt's escape for literal ones. For example, i = 40 gives
    // data/dir40/file40.bin with size 1040, class seed-once and segments, while i = 97 gives
    // data/dir0/file97.bin with size 1097, class managed and none. The object stays open so that
    // the segments can follow.
    text += fmt::format(R"({{"path":"data/dir{}/file{}.bin","size":{},"sha256":"{}","class":"{}")", i % 97, i,
                        1000 + i, digest, i % 5 == 0 ? "seed-once" : "managed");
    if (i % 8 == 0) text += fmt::format(R"(,"segments":["{}","{}","{}"])", digest, digest, digest);
    text += '}';
  }
  text += "]}";
  return text;
}

const std::string& manifest_text() {
  // Built once and shared, so the benchmarks read identical text. Each one calls this before its
  // timed loop, which keeps the building out of the measurement.
  static const std::string text = make_manifest(100'000);
  return text;
}

void BM_ReadManifestV1(benchmark::State& state) {
  const std::string& text = manifest_text();
  for (auto _ : state) {
    auto manifest = qx::manifest_from_bytes(text);
    // SkipWithError marks the run as failed but does not leave the function.
    if (!manifest) state.SkipWithError(manifest.error().display().c_str());
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadManifestV1)->Unit(benchmark::kMillisecond);

void BM_NlohmannDomParse(benchmark::State& state) {
  const std::string& text = manifest_text();
  for (auto _ : state) {
    // parse throws on malformed text, so there is no error result to test.
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond);

void BM_ParseSignedManifest(benchmark::State& state) {
  const std::string& text = manifest_text();
  // sodium_init gives 0 the first time and 1 when already initialised; only a negative value is a
  // failure.
  if (sodium_init() < 0) return state.SkipWithError("libsodium");
  // A fixed seed gives the same key pair and signature on each run.
  unsigned char seed[crypto_sign_SEEDBYTES] = {7};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  // Signing happens once, ahead of the loop, so its cost is not timed. The signature covers the
  // exact bytes of text, which must not change afterwards.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
  const std::string key_hex = qx::hex_lower(pk);
  const std::string sig_hex = qx::hex_lower(sig);
  for (auto _ : state) {
    auto manifest = qx::parse_signed_manifest(text, sig_hex, key_hex);
    if (!manifest) state.SkipWithError(manifest.error().display().c_str());
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSignedManifest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
