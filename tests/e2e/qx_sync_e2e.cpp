// qx-sync-e2e: runs the engine's sync flow (the sequence the sync job runs)
// or its scan alone from the command line, for crash tests and benchmarks
// that need the engine in a process of its own. Manifests are checked with
// the test keys of the publisher tool; never the product's.
//
// Usage:
//   qx-sync-e2e sync --gate DIR --mirror BASE [--mirror BASE]... [--product KEY]
//                    [--workers N] [--no-verify-whole] [--ca-file PEM]
//       run_sync_flow: probe, fetch the signed manifest, then scan, plan,
//       download and refresh the hash cache (schema 1) or plan and run the
//       artifacts (schema 2 to 4), and record the release. Prints
//       "ok <tasks> <plan bytes> <seconds>" (the plan's download tasks and
//       bytes) or the error. Archive entries left out of the release (their
//       signed list does not name them) are named on standard error.
//   qx-sync-e2e scan --gate DIR --manifest FILE
//       scan_with_cache (load_cache, scan_files, save_cache), the sync's scan
//       step, on a manifest read from a file (unsigned). Prints
//       "scanned <files> <seconds>"; the seconds time that one call. Nothing
//       else is read, so the whole process times what a sync's scan costs.
//   qx-sync-e2e verify --gate DIR --manifest FILE [--workers N]
//       verify_files, the schema 1 verify's check of every file (whole and
//       segment digests, no cache), with N workers (default 8, the settings'
//       default). Prints "verified <files> <tasks> <seconds>": the repair
//       plan's task count and the time of that one call.
// Exit status 0 on success, 1 on a failed run, 2 on bad arguments.
#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/util.hpp"
#include "flow/sync_flow.hpp"
#include "records/gate_state.hpp"
#include "records/manifest_records.hpp"
#include "support/flow_observer.hpp"
#include "support/signing.hpp"
#include "sync/scan.hpp"
#include "sync/verify.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
  std::fputs("usage: qx-sync-e2e sync --gate DIR --mirror BASE... [--product KEY] [--workers N] "
             "[--no-verify-whole] [--ca-file PEM]\n       qx-sync-e2e scan --gate DIR --manifest FILE\n"
             "       qx-sync-e2e verify --gate DIR --manifest FILE [--workers N]\n",
             stderr);
  return 2;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run_sync(const std::vector<std::string_view>& args) {
  qx::SyncRequest request;
  request.product = "client";
  request.keys = qx::test::test_key_ring();
  std::vector<std::string> bases;
  qx::TransferSettings settings{.workers = 4, .whole_file_check = true};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto value = [&]() -> std::string_view { return i + 1 < args.size() ? args[++i] : ""; };
    if (args[i] == "--gate") request.folder = std::string(value());
    else if (args[i] == "--mirror") bases.emplace_back(value());
    else if (args[i] == "--product") request.product = std::string(value());
    else if (args[i] == "--workers") settings.workers = static_cast<unsigned>(std::strtoul(std::string(value()).c_str(), nullptr, 10));
    else if (args[i] == "--no-verify-whole") settings.whole_file_check = false;
    else if (args[i] == "--ca-file") request.ca_file = std::string(value());
    else return usage();
  }
  if (request.folder.empty() || bases.empty()) return usage();
  request.mirrors = qx::make_mirrors(bases);
  const auto start = Clock::now();
  qx::test::RecordingObserver seen(settings);
  auto outcome = qx::run_sync_flow(request, seen);
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().display().c_str());
    return 1;
  }
  for (const std::string& path : outcome->left_out_paths) {
    std::fprintf(stderr, "left out %s: an archive entry its signed list does not name\n", path.c_str());
  }
  const qx::SyncPlan* plan = seen.schema1_plan ? &*seen.schema1_plan
                             : seen.artifact_plan ? &seen.artifact_plan->fetch
                                                  : nullptr;
  std::printf("ok %zu %llu %.3f\n", plan ? plan->tasks.size() : 0,
              static_cast<unsigned long long>(plan ? plan->bytes : 0), seconds_since(start));
  return 0;
}

// A file's bytes mapped read-only with their pages present, for as long as
// the value lives.
class MappedFile {
 public:
  static qx::Result<MappedFile> open(const std::string& path) {
    auto fd = qx::open_read(path);
    if (!fd) return qx::fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return qx::fail(qx::EngineError::io(path + ": cannot read its size"));
    MappedFile mapped;
    mapped.size_ = static_cast<std::size_t>(st.st_size);
    if (mapped.size_ == 0) return mapped;
    void* at = ::mmap(nullptr, mapped.size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd->get(), 0);
    if (at == MAP_FAILED) return qx::fail(qx::EngineError::io(path + ": cannot map it"));
    mapped.at_ = static_cast<const char*>(at);
    return mapped;
  }
  MappedFile(MappedFile&& other) noexcept
      : at_(std::exchange(other.at_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (at_ != nullptr) ::munmap(const_cast<char*>(at_), size_);
  }
  std::string_view text() const { return {at_ == nullptr ? "" : at_, size_}; }

 private:
  MappedFile() = default;
  const char* at_ = nullptr;
  std::size_t size_ = 0;
};

// A sync holds the manifest it fetched in memory and drops it once parsed;
// mapping the file costs about what holding it does, where reading it into a
// fresh buffer would also pay for that buffer's pages.
qx::Result<qx::Manifest> read_manifest(const std::string& path) {
  auto mapped = MappedFile::open(path);
  if (!mapped) return qx::fail(mapped.error());
  return qx::manifest_from_bytes(mapped->text());
}

// The scan's and the verify's command line: --gate, --manifest and, where
// taken, --workers; none when it is not that.
struct GateArgs {
  std::string gate;
  std::string manifest_path;
  std::size_t workers = 8;
};

std::optional<GateArgs> read_gate_args(const std::vector<std::string_view>& args, bool takes_workers) {
  GateArgs read;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto value = [&]() -> std::string { return i + 1 < args.size() ? std::string(args[++i]) : ""; };
    if (args[i] == "--gate") read.gate = value();
    else if (args[i] == "--manifest") read.manifest_path = value();
    else if (takes_workers && args[i] == "--workers") read.workers = std::strtoul(value().c_str(), nullptr, 10);
    else return std::nullopt;
  }
  if (read.gate.empty() || read.manifest_path.empty()) return std::nullopt;
  return read;
}

// The manifest at `path`, or none with its error printed.
std::optional<qx::Manifest> manifest_or_say(const std::string& path) {
  auto manifest = read_manifest(path);
  if (manifest) return std::move(*manifest);
  std::fprintf(stderr, "%s\n", manifest.error().display().c_str());
  return std::nullopt;
}

int run_scan(const std::vector<std::string_view>& args) {
  const auto read = read_gate_args(args, false);
  if (!read) return usage();
  const auto manifest = manifest_or_say(read->manifest_path);
  if (!manifest) return 1;
  const auto start = Clock::now();
  auto result = qx::scan_with_cache(read->gate, *manifest);
  const double scan_s = seconds_since(start);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return 1;
  }
  std::printf("scanned %zu %.3f\n", result->size(), scan_s);
  return 0;
}

int run_verify(const std::vector<std::string_view>& args) {
  const auto read = read_gate_args(args, true);
  if (!read) return usage();
  const auto manifest = manifest_or_say(read->manifest_path);
  if (!manifest) return 1;
  const auto start = Clock::now();
  auto plan = qx::verify_files(read->gate, *manifest, nullptr, read->workers);
  const double verify_s = seconds_since(start);
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().display().c_str());
    return 1;
  }
  std::printf("verified %zu %zu %.3f\n", manifest->files.size(), plan->tasks.size(), verify_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  std::vector<std::string_view> args(argv + 2, argv + argc);
  if (command == "sync") return run_sync(args);
  if (command == "scan") return run_scan(args);
  if (command == "verify") return run_verify(args);
  return usage();
}
