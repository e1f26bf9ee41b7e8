// Applying a large pack: the apply stage of the artifact pipeline extracting a
// published pack archive into an empty gate. The archive comes from a mirror
// tree that scripts/bench_apply.sh publishes (QX_APPLY_BENCH_MIRROR, product
// "bench"); the gate is QX_APPLY_BENCH_GATE. Without them the benchmark is
// skipped. Only the apply is timed: the planning (which hashes the archive),
// the re-linking of the archive into the gate and a flush of the page cache
// before each apply are not.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "records/gate_state.hpp"
#include "records/manifest_records.hpp"
#include "base/util.hpp"
#include "artifacts/v2_apply.hpp"
#include "artifacts/v2_plan.hpp"

namespace {

namespace fs = std::filesystem;

std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename() != "manifest.json" &&
        entry.path().filename() != "installed.json") {
      total += entry.file_size();
    }
  }
  return total;
}

void BM_ApplyPack(benchmark::State& state) {
  const char* mirror_env = std::getenv("QX_APPLY_BENCH_MIRROR");
  const char* gate_env = std::getenv("QX_APPLY_BENCH_GATE");
  if (!mirror_env || !gate_env) {
    state.SkipWithError("set QX_APPLY_BENCH_MIRROR and QX_APPLY_BENCH_GATE (scripts/bench_apply.sh)");
    return;
  }
  const fs::path product = fs::path(mirror_env) / "bench";
  const fs::path gate = gate_env;
  auto bytes = qx::read_file(product / "manifest.json");
  if (!bytes) {
    state.SkipWithError("no bench manifest");
    return;
  }
  auto manifest = qx::manifest_v2_from_bytes(*bytes);
  if (!manifest || manifest->artifacts.empty()) {
    state.SkipWithError("unreadable bench manifest");
    return;
  }
  const std::string name = manifest->artifacts[0].name;
  std::uint64_t extracted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(gate);
    fs::create_directories(gate);
    fs::create_hard_link(product / "payload" / name, gate / name);
    auto plan = qx::plan_v2(gate, *manifest, {});
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    qx::Installed installed;
    auto progress = std::make_shared<qx::JobProgress>();
    // The apply's state-file syncs would otherwise also wait for whatever the
    // set-up (or an earlier iteration) left dirty in the page cache.
    ::sync();
    state.ResumeTiming();
    auto outcome = qx::apply_v2(gate, *bytes, *manifest, *plan, installed, progress, false);
    state.PauseTiming();
    if (!outcome) {
      state.SkipWithError(outcome.error().display().c_str());
      return;
    }
    if (extracted == 0) extracted = tree_bytes(gate);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(extracted * state.iterations()));
}
// Three single runs rather than one mean: scripts/bench_apply.sh takes the best,
// as it does for zstd.
BENCHMARK(BM_ApplyPack)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
