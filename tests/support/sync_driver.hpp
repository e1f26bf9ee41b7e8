// The road of a schema 1 sync through the engine, as the sync job walks it,
// for end-to-end tests and the e2e command-line driver: probe the mirrors,
// fetch and verify the manifest, scan with the hash cache, plan, download,
// refresh the cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "base/lib.hpp"
#include "trust/keys.hpp"
#include "sync/plan.hpp"
#include "sync/progress.hpp"

namespace qx::test {

struct SyncOptions {
  std::filesystem::path gate;
  std::vector<std::string> bases;
  std::string product = "client";
  unsigned workers = 4;
  bool verify_whole = true;
  Timings timings;
  KeyRing keys;
};

struct SyncReport {
  Status status;          // the run's outcome
  SyncPlan plan;          // what the plan asked for (empty on an early failure)
  std::shared_ptr<JobProgress> progress;  // none when nothing was downloaded
};

// Runs one sync. Blocks the calling thread.
SyncReport run_schema1_sync(const SyncOptions& options);

// The path of the publisher tool built beside the tests.
std::filesystem::path publisher_path();

// Runs the publisher with the given arguments; throws std::runtime_error when
// it fails.
void run_publisher(const std::vector<std::string>& args);

}  // namespace qx::test
