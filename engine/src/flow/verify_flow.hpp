// One verify and repair of a product's folder against the release the
// mirrors offer: the engine's steps in the one order the verify job walks
// them.
//
// The order: probe the mirrors and fetch the release (offered_release: the
// newest the mirrors offer, one at least the last release seen preferred);
// on_prepare with the job's record (for
// schema 1 check_record of the files to check, which verify_files counts
// into as it reads them); take the gate's lock and clear
// what an interrupted run left (begin_gate_run), held to the end of the run.
// A schema 1 manifest: on_verifying,
// the refusal of a release older than the last one seen (refuse_below_floor,
// "state.json" read again under the lock), then verify_files
// (every file read, at most 4 at once, the hash cache unused; the paths a
// translation put in place, overlay.hpp, are not checked)
// and, with tasks, download_all of the repair plan, the closing check
// (check_release_in_place, by size) and refresh_hash_cache (a failure
// ignored). A schema 2 to 4 manifest: on_verifying, the refusal
// of a release older than the last one seen, adopt_root_manifest_copy, load_installed_for,
// inspect_gate and deep_repair_plan, and with work run_v2 with take updates
// on (its apply stage's closing check before the last records). "state.json" is never written, and nothing of the release is removed.
//
// Failures, each ending the run at once:
//   "no mirrors reachable"                         no mirror answered the probe
//   fetch_manifest's error                         no mirror gave a manifest that verifies
//   "cancelled"                                    the stop came during the probe or the fetch
//   gate_in_use_text, or the lock's I/O error      another program holds the gate (begin_gate_run)
//   older_release_refusal of the offered version with " to repair backward"
//                                                  every schema; nothing read or changed
//   "sync aborted: {path}: incomplete; ..."         the closing check of a repair: a file of
//                                                  the release is not in place
//   the error of verify_files, download_all, inspect_gate, deep_repair_plan
//   or run_v2, unchanged ("cancelled" after a cancel, also during the check).
//
// run_verify_flow blocks its thread; the observer is called on that thread
// only, and must outlive the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "flow/flow_observer.hpp"
#include "artifacts/v2_plan.hpp"
#include "flow/sync_flow.hpp"
#include "net/http_client.hpp"
#include "net/mirrors.hpp"
#include "trust/keys.hpp"

namespace qx {

enum class VerifyRoad {
  Files,  // schema 1: every file and segment hashed by the job
  Deep,   // schema 2 to 4: artifacts, pack files and loose files
};

// What the caller adds around the engine's steps (the hooks of
// FlowObserver, and this). The check observes on_prepare's cancel between
// files; the repair is the run's only data-moving step (Download for schema
// 1, Artifacts for schema 2 to 4). Every hook but transfer_settings does
// nothing unless overridden.
class VerifyObserver : public FlowObserver {
 public:
  // Right after on_prepare: the check starts; `files` is the file count a
  // schema 1 manifest declares (0 for Deep).
  virtual void on_verifying(VerifyRoad /*road*/, std::uint64_t /*files*/) {}
};

struct VerifyRequest {
  std::string product;             // the key on the mirrors and in "state.json"
  std::filesystem::path folder;    // the gate
  MirrorSet mirrors;               // probed and then shared with the repair
  KeyRing keys;
  Timings timings;                 // for both the general and the transfer client
  std::filesystem::path ca_file;   // empty (the product): the system's trust store; tests only
  std::stop_token stop = {};       // every request of the run ends with "cancelled" once requested
};

enum class VerifyEnding {
  AllVerified,  // nothing to fetch
  Repaired,     // the repair finished
};

struct VerifyOutcome {
  VerifyEnding ending = VerifyEnding::AllVerified;
  VerifyRoad road = VerifyRoad::Files;
  std::string title;  // the manifest's title and version
  std::string version;
};

// Runs the whole verify. Success gives how it ended; failure one of the
// errors above.
Result<VerifyOutcome> run_verify_flow(const VerifyRequest& request, VerifyObserver& observer);

}  // namespace qx
