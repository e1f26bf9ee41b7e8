/*
 * Runs one sync through the engine on the calling thread, and starts the publisher tool for tests
 * that need a mirror tree. Each sync step feeds the next: the probed mirrors serve both the
 * manifest fetch and the download, the manifest directs scan and plan, and the plan decides what
 * is transferred. An error in fetch, scan or plan ends the run early with that error in the
 * report.
 */
#include "support/sync_driver.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

#include "sync/download.hpp"
#include "records/gate_state.hpp"
#include "net/manifest.hpp"
#include "net/mirrors.hpp"
#include "sync/scan.hpp"

extern char** environ;

namespace qx::test {

SyncReport run_schema1_sync(const SyncOptions& o) {
  SyncReport report;
  MirrorSet mirrors = make_mirrors(o.bases);
  probe_mirrors(mirrors, http_client(o.timings), o.product);
  auto fetched = fetch_manifest(http_client(o.timings), mirrors, o.product, o.keys);
  if (!fetched) {
    report.status = fail(fetched.error());
    return report;
  }
  // get_if gives null for another manifest type, which becomes a reported error, where std::get
  // would throw.
  const auto* manifest = std::get_if<Manifest>(&fetched->manifest);
  if (manifest == nullptr) {
    report.status = fail(EngineError::other("not a schema 1 manifest"));
    return report;
  }
  // Saved right after a successful scan, before planning. A failed save does not change the
  // outcome.
  Cache cache = load_cache(o.gate);
  auto local = scan_files(o.gate, *manifest, cache);
  if (!local) {
    report.status = fail(local.error());
    return report;
  }
  (void)save_cache(cache, o.gate);
  auto plan = plan_v1(o.gate, *manifest, *local);
  if (!plan) {
    report.status = fail(plan.error());
    return report;
  }
  // Stored before the download, so the report shows the plan even if that fails.
  report.plan = *plan;
  // Deletions alone still go through download_all; progress then counts zero tasks.
  if (plan->tasks.empty() && plan->delete_paths.empty()) return report;
  report.progress = std::make_shared<JobProgress>(plan->bytes, plan->tasks.size());
  report.status = download_all(*plan, o.gate, o.product, o.workers, o.verify_whole,
                               transfer_client(o.timings), mirrors, report.progress,
                               manifest->segment_size);
  if (report.status) (void)refresh_hash_cache(o.gate, *manifest);
  return report;
}

std::filesystem::path publisher_path() {
  return std::filesystem::path(QX_BINARY_DIR) / "tests" / "tools" / "qx-publish";
}

void run_publisher(const std::vector<std::string>& args) {
  std::vector<std::string> all{publisher_path().string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Points into `all`, which must stay unchanged until the spawn.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + all[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("publisher failed");
}

}  // namespace qx::test
