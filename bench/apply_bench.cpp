// Applying a large pack, as a process of its own so that a script can time
// the whole of it: reading the manifest, planning (which hashes a present
// archive unless its record vouches for it) and the apply stage extracting
// the pack into the gate. The mirror tree is one that scripts/bench_apply.sh
// publishes (product "bench", one pack artifact).
//
// Usage:
//   apply_bench prepare --mirror DIR --gate DIR [--record]
//       empties the gate and links the pack's archive into it, as the fetch
//       stage leaves it; with --record, also records the pack at its version
//       and not applied, as an apply that did not finish leaves it.
//   apply_bench apply --mirror DIR --gate DIR
//       plan_v2 and apply_v2 on the gate; prints "applied <bytes> <seconds>".
// Exit status 0 on success, 1 on a failure, 2 on bad arguments.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/v2_apply.hpp"
#include "artifacts/v2_plan.hpp"
#include "base/util.hpp"
#include "records/gate_state.hpp"
#include "records/manifest_records.hpp"

namespace {

namespace fs = std::filesystem;

int usage() {
  std::fputs("usage: apply_bench prepare|apply --mirror DIR --gate DIR [--record]\n", stderr);
  return 2;
}

int failed(const qx::EngineError& error) {
  std::fprintf(stderr, "%s\n", error.display().c_str());
  return 1;
}

struct Args {
  fs::path mirror;
  fs::path gate;
  bool record = false;
};

bool parse(const std::vector<std::string_view>& args, Args& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto value = [&]() -> std::string { return i + 1 < args.size() ? std::string(args[++i]) : ""; };
    if (args[i] == "--mirror") out.mirror = value();
    else if (args[i] == "--gate") out.gate = value();
    else if (args[i] == "--record") out.record = true;
    else return false;
  }
  return !out.mirror.empty() && !out.gate.empty();
}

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

int prepare(const Args& args, const qx::ManifestV2& manifest) {
  const qx::Artifact& pack = manifest.artifacts.front();
  fs::remove_all(args.gate);
  fs::create_directories(args.gate);
  fs::create_hard_link(args.mirror / "bench" / "payload" / pack.name, args.gate / pack.name);
  if (args.record) {
    if (auto st = qx::record_artifact_state(qx::state_root(args.gate), pack.name, pack.version, false); !st) {
      return failed(st.error());
    }
  }
  return 0;
}

int apply(const Args& args, const std::string& bytes, const qx::ManifestV2& manifest) {
  const auto start = std::chrono::steady_clock::now();
  qx::Installed installed = qx::load_installed_root(args.gate);
  auto plan = qx::plan_v2(args.gate, manifest, installed);
  if (!plan) return failed(plan.error());
  auto outcome = qx::apply_v2(args.gate, bytes, manifest, *plan, installed, std::make_shared<qx::JobProgress>(),
                              false);
  if (!outcome) return failed(outcome.error());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("applied %llu %.3f\n", static_cast<unsigned long long>(tree_bytes(args.gate)), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  Args args;
  if (!parse(std::vector<std::string_view>(argv + 2, argv + argc), args)) return usage();
  auto bytes = qx::read_file(args.mirror / "bench" / "manifest.json");
  if (!bytes) return failed(bytes.error());
  auto manifest = qx::manifest_v2_from_bytes(*bytes);
  if (!manifest) return failed(manifest.error());
  if (manifest->artifacts.empty()) return failed(qx::EngineError::other("the bench manifest has no artifact"));
  if (command == "prepare") return prepare(args, *manifest);
  if (command == "apply") return apply(args, *bytes, *manifest);
  return usage();
}
