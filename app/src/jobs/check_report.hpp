// What the core tells the page about a product's folder, in one shape for
// every road that finds it out (the status, the gate listing, the end of a
// sync or verify): the verdict, the failure with its kind, the release the
// folder holds and the one the mirrors offer. The page shows these values as
// they are; it never works them out again from texts.
//
// Also the check's request for this App and the older state words of a
// verdict, which the status and the gate listing both answer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "flow/check_flow.hpp"
#include "flow/flow_observer.hpp"
#include "net/mirrors.hpp"

namespace qx {

class App;
struct AppSt;

// The verdict on a folder as the page receives it: the engine's verdicts,
// repair its own value, and the two refusals a check can find.
enum class ReportVerdict {
  Install,
  Update,
  Repair,
  UpToDate,
  Offline,
  Unpublished,
  Refused,  // no mirror gave a manifest whose signature verifies
  Older,    // the release offered lies below the folder's last finished one
};

// "install", "update", "repair", "up_to_date", "offline", "unpublished",
// "refused", "older".
std::string_view verdict_word(ReportVerdict verdict);
ReportVerdict report_verdict(Verdict verdict);

// Why a check or a job did not end where it meant to.
struct FailureReport {
  std::string kind;                   // failure_kind_word, or "older", "offline", "unpublished"
  std::optional<std::string> reason;  // a short cause where known ("untrusted certificate", "not found")
  std::optional<std::string> path;    // the gate-relative file that failed, when one did
  std::string message;                // the display text

  bool operator==(const FailureReport&) const = default;
};

// "http", "io", "json", "signature", "integrity", "stalled", "other",
// "cancelled".
std::string_view failure_kind_word(ErrorKind kind);
// The error's kind, its reason (when it carries one) and its display text.
FailureReport failure_of(const EngineError& error);

struct CheckReport {
  std::optional<ReportVerdict> verdict;  // none: the core cannot tell
  std::optional<std::string> held;       // the release the folder's last finished sync recorded
  std::optional<std::string> offered;    // the release the mirrors offer
  std::optional<FailureReport> failure;

  bool operator==(const CheckReport&) const = default;
};

// Sets "failure", "held", "offered" and "verdict" on `object` (null where
// the report has none).
void add_report(nlohmann::json& object, const CheckReport& report);

// The texts of the two answers without a release.
inline constexpr std::string_view kOfflineText = "no mirrors reachable";
inline constexpr std::string_view kUnpublishedText = "not published on any mirror";

// The report when no mirror serves the product (Offline or Unpublished):
// its reason is the cause the mirrors' failures share, when one is known.
CheckReport not_served_report(Verdict verdict, std::optional<std::string> held, const MirrorSet& mirrors);

// The report of a release that may not be taken: a fetch that every mirror
// failed on the signature (Refused), or a release below the floor (Older).
// Nothing when the fetch gave a release at least the floor, or failed
// otherwise.
std::optional<CheckReport> refusal_report(const std::optional<std::string>& floor,
                                          const Result<FetchedManifest>& fetched);

// A check's whole answer: the report, and the outcome when a release was
// judged (its verdict, figures and plan bytes).
struct ProductCheck {
  CheckReport report;
  std::optional<CheckOutcome> outcome;
};

// The check of run_check_flow, with what it learned kept: offline and
// unpublished, a signature refusal and an older release are reports, not
// errors. Errors: "cancelled", a fetch that failed otherwise, the scan's and
// the plan's.
Result<ProductCheck> check_product(const CheckRequest& request, FlowObserver& observer);

// What a sync or verify job learned while it ran, for the report of its end:
// its mirror set, the release the mirrors offered (on_offered) and the
// record of its last data-moving step (on_transfer_start).
struct JobFindings {
  MirrorSet mirrors;
  std::optional<std::string> offered;
  std::shared_ptr<JobProgress> last_transfer;
};

// Where `folder` stands after a job of `product` ended with `outcome`:
// held is the release its records hold now (a failed run leaves it as it
// was). A success is UpToDate with nothing failed. A failure is Refused (a
// signature refusal before any release), Older (the release offered lies
// below the one held), Offline or Unpublished (no mirror served the
// product), else the work still left on the folder (Install, Update,
// Repair as judge_folder says; none when no release was offered) with the
// error's failure, told by the file the run gave up on when there is one
// (its kind, reason and path; the message stays the run's).
CheckReport job_end_report(const std::filesystem::path& folder, std::string_view product,
                           const JobFindings& findings, const Status& outcome);

// A check run for a command (status, the gate listing): the player's worker
// count, and the hash cache left unwritten while the folder's files are being
// deleted (the write would bring its state folder back). One per command, on
// its thread; `state` must outlive it.
class CommandCheckObserver final : public FlowObserver {
 public:
  explicit CommandCheckObserver(AppSt& state) : state_(state) {}
  TransferSettings transfer_settings() override;
  void save_hash_cache(const Cache& cache, const std::filesystem::path& folder) override;

 private:
  AppSt& state_;
};

// A check's request for this App: the player's mirror list (a fresh set),
// the App's keys, the product's timings and trust store.
CheckRequest app_check_request(App& app, std::string product, std::optional<std::filesystem::path> folder,
                               std::stop_token stop);

// The state text of a verdict on a folder: "install", "update" (also for a
// repair, which the "repair" mark tells apart) or "uptodate"; "unknown" for
// a verdict that says nothing of the folder.
std::string_view verdict_state(Verdict verdict);

// Writes a refusal a check found (Refused, Older), and Offline when its
// cause is known ("untrusted certificate"), to the log:
// "{what} {product}: {verdict}: {message}", then " ({reason})" when known.
void log_refusal(App& app, std::string_view what, std::string_view product, const CheckReport& report);

}  // namespace qx
