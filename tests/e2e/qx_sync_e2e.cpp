// qx-sync-e2e: runs the engine's schema 1 sync (or its scan alone) from the
// command line, for crash tests and benchmarks that need the engine in a
// process of its own. Manifests are checked with the test keys of the
// publisher tool; never the product's.
//
// Usage:
//   qx-sync-e2e sync --gate DIR --mirror BASE [--mirror BASE]... [--product KEY]
//                    [--workers N] [--no-verify-whole]
//       Probe, fetch the signed manifest, scan, plan, download, refresh the
//       hash cache. Prints "ok <tasks> <plan bytes> <seconds>" or the error.
//   qx-sync-e2e scan --gate DIR --manifest FILE
//       load_cache, scan_files, save_cache on a manifest read from a file
//       (unsigned). Prints "scanned <files> <hashed bytes> <seconds> (load, scan, save)";
//       the seconds count from loading the cache to saving it.
// Exit status 0 on success, 1 on a failed run, 2 on bad arguments.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "records/gate_state.hpp"
#include "records/manifest_records.hpp"
#include "sync/scan.hpp"
#include "support/signing.hpp"
#include "support/sync_driver.hpp"
#include "base/util.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
  std::fputs("usage: qx-sync-e2e sync --gate DIR --mirror BASE... [--product KEY] [--workers N] "
             "[--no-verify-whole]\n       qx-sync-e2e scan --gate DIR --manifest FILE\n",
             stderr);
  return 2;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run_sync(const std::vector<std::string_view>& args) {
  qx::test::SyncOptions o;
  o.keys = qx::test::test_key_ring();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto value = [&]() -> std::string_view { return i + 1 < args.size() ? args[++i] : ""; };
    if (args[i] == "--gate") o.gate = std::string(value());
    else if (args[i] == "--mirror") o.bases.emplace_back(value());
    else if (args[i] == "--product") o.product = std::string(value());
    else if (args[i] == "--workers") o.workers = static_cast<unsigned>(std::strtoul(std::string(value()).c_str(), nullptr, 10));
    else if (args[i] == "--no-verify-whole") o.verify_whole = false;
    else return usage();
  }
  if (o.gate.empty() || o.bases.empty()) return usage();
  const auto start = Clock::now();
  qx::test::SyncReport r = qx::test::run_schema1_sync(o);
  if (!r.status) {
    std::fprintf(stderr, "%s\n", r.status.error().display().c_str());
    return 1;
  }
  std::printf("ok %zu %llu %.3f\n", r.plan.tasks.size(), static_cast<unsigned long long>(r.plan.bytes),
              seconds_since(start));
  return 0;
}

int run_scan(const std::vector<std::string_view>& args) {
  std::string gate, manifest_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto value = [&]() -> std::string { return i + 1 < args.size() ? std::string(args[++i]) : ""; };
    if (args[i] == "--gate") gate = value();
    else if (args[i] == "--manifest") manifest_path = value();
    else return usage();
  }
  if (gate.empty() || manifest_path.empty()) return usage();
  auto bytes = qx::read_file(manifest_path);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().display().c_str());
    return 1;
  }
  auto manifest = qx::manifest_from_bytes(*bytes);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().display().c_str());
    return 1;
  }
  const auto start = Clock::now();
  qx::Cache cache = qx::load_cache(gate);
  const double load_s = seconds_since(start);
  // A file is hashed only when its size or mtime differ from its cache entry,
  // so those two, noted before the scan, tell which entries it hashed.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> noted(manifest->files.size(), {~0ull, ~0ull});
  for (std::size_t i = 0; i < noted.size(); ++i) {
    auto hit = cache.entries.find(manifest->files[i].path);
    if (hit != cache.entries.end()) noted[i] = {hit->second.size, hit->second.mtime_ms};
  }
  const auto scan_start = Clock::now();
  auto result = qx::scan_files(gate, *manifest, cache);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return 1;
  }
  const double scan_s = seconds_since(scan_start);
  const auto save_start = Clock::now();
  (void)qx::save_cache(cache, gate);
  const double save_s = seconds_since(save_start);
  std::uint64_t hashed = 0;
  for (std::size_t i = 0; i < noted.size(); ++i) {
    auto hit = cache.entries.find(manifest->files[i].path);
    if (hit == cache.entries.end()) continue;
    if (noted[i] != std::pair{hit->second.size, hit->second.mtime_ms}) hashed += hit->second.size;
  }
  std::printf("scanned %zu %llu %.3f (load %.3f, scan %.3f, save %.3f)\n", result->size(),
              static_cast<unsigned long long>(hashed), seconds_since(start), load_s, scan_s, save_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  std::vector<std::string_view> args(argv + 2, argv + argc);
  if (command == "sync") return run_sync(args);
  if (command == "scan") return run_scan(args);
  return usage();
}
