// File hashing throughput over a page-cached file: whole-file digest only, and
// whole plus 1 MiB segment digests. scripts/bench_hash.sh sets these beside
// `openssl speed` in the same run.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/file_hash.hpp"

namespace {

namespace fs = std::filesystem;

// QX_HASH_BENCH_MIB sets the file size (default 1024 MiB).
std::uint64_t bench_bytes() {
  const char* mib = std::getenv("QX_HASH_BENCH_MIB");
  return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024ull) << 20;
}

// One file for the whole run, written once and read once so that it sits in
// the page cache; removed at exit.
class BenchFile {
 public:
  BenchFile() {
    std::string tmpl = (fs::temp_directory_path() / "qx-hash-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ / "data.bin";
    std::ofstream out(path_, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    for (std::uint64_t written = 0; written < bench_bytes(); written += 1 << 20) {
      for (auto& word : block) word = rng();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    out.close();
    (void)qx::hash_file(path_);
  }
  ~BenchFile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path dir_;
  fs::path path_;
};

const BenchFile& bench_file() {
  static const BenchFile file;
  return file;
}

void BM_HashWhole(benchmark::State& state) {
  const auto& path = bench_file().path();
  for (auto _ : state) {
    auto digest = qx::hash_file(path);
    if (!digest) state.SkipWithError(digest.error().display().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}
BENCHMARK(BM_HashWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_HashSegments1MiB(benchmark::State& state) {
  const auto& path = bench_file().path();
  for (auto _ : state) {
    auto digest = qx::hash_file(path, std::uint64_t{1} << 20);
    if (!digest) state.SkipWithError(digest.error().display().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}
BENCHMARK(BM_HashSegments1MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
