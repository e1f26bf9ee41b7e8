// An observer of the engine's sync flow for tests and qx-sync-e2e: fixed
// transfer settings, and a record of what the flow reported. It adds no step
// of its own. One per run; not thread-safe (the flow calls it on one thread).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flow/sync_flow.hpp"

namespace qx::test {

class RecordingObserver final : public SyncObserver {
 public:
  explicit RecordingObserver(TransferSettings settings = {.workers = 4, .whole_file_check = true})
      : settings_(settings) {}

  void on_checking(std::string_view version) override { checked_version = std::string(version); }
  void on_plan(const SyncPlan& plan) override { schema1_plan = plan; }
  void on_plan(const ArtifactPlan& plan) override { artifact_plan = plan; }
  TransferSettings transfer_settings() override { return settings_; }
  void on_transfer_start(TransferKind kind, const std::shared_ptr<JobProgress>& started) override {
    transfers.push_back(kind);
    progress = started;
  }
  void on_transfer_end() override { ++ended; }

  std::optional<std::string> checked_version;
  std::optional<SyncPlan> schema1_plan;
  std::optional<ArtifactPlan> artifact_plan;
  std::vector<TransferKind> transfers;    // every transfer started, in order
  std::shared_ptr<JobProgress> progress;  // the last transfer's record; none when nothing moved
  std::size_t ended = 0;                  // transfers ended

 private:
  TransferSettings settings_;
};

}  // namespace qx::test
