/*
 * Turns what a check or a finished job learned about a product's folder into one report value, and
 * that value into the JSON fields and log line made from it. A check goes through check_product,
 * which reads the folder's floor, probes the mirrors, fetches a manifest and judges the folder,
 * and ends early with a report where no release may be judged. A job's end goes through
 * job_end_report, which works from the findings gathered during the run and the folder's records.
 * The floor has to be read before the fetch, because both the fetch and the refusal test take it.
 */
#include "jobs/check_report.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/app.hpp"
#include "gates/gate_commands.hpp"
#include "net/manifest.hpp"
#include "records/version.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// An empty reason text means that none is known. It becomes nullopt here so that the page gets
// null and the log leaves out the brackets, instead of showing an empty string.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

nlohmann::json failure_json(const FailureReport& failure) {
  return nlohmann::json{{"kind", failure.kind},
                        {"message", failure.message},
                        {"path", text_or_null(failure.path)},
                        {"reason", text_or_null(failure.reason)}};
}

// The cause the mirrors' failures give, in mirror order: the first one
// known, so that one mirror the system does not trust is named even beside
// mirrors that said nothing.
std::optional<std::string> mirrors_reason(const MirrorSet& mirrors) {
  for (const MirrorPtr& mirror : mirrors) {
    if (auto reason = non_empty(mirror->failure_reason())) return reason;
  }
  return std::nullopt;
}

}  // namespace

std::string_view verdict_word(ReportVerdict verdict) {
  switch (verdict) {
    case ReportVerdict::Install: return "install";
    case ReportVerdict::Update: return "update";
    case ReportVerdict::Repair: return "repair";
    case ReportVerdict::UpToDate: return "up_to_date";
    case ReportVerdict::Offline: return "offline";
    case ReportVerdict::Unpublished: return "unpublished";
    case ReportVerdict::Refused: return "refused";
    case ReportVerdict::Older: return "older";
  }
  // The switch has no default, so a compiler that checks enum switches can point at an enumerator
  // left out. A value outside the enum lands here and reads as offline.
  return "offline";
}

// Refused and Older have no counterpart in Verdict, so this mapping cannot give them. They are set
// directly by refusal_report and job_end_report.
ReportVerdict report_verdict(Verdict verdict) {
  switch (verdict) {
    case Verdict::Install: return ReportVerdict::Install;
    case Verdict::Update: return ReportVerdict::Update;
    case Verdict::Repair: return ReportVerdict::Repair;
    case Verdict::UpToDate: return ReportVerdict::UpToDate;
    case Verdict::Offline: return ReportVerdict::Offline;
    case Verdict::Unpublished: return ReportVerdict::Unpublished;
  }
  return ReportVerdict::Offline;
}

std::string_view failure_kind_word(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Http: return "http";
    case ErrorKind::Io: return "io";
    case ErrorKind::Json: return "json";
    case ErrorKind::Signature: return "signature";
    case ErrorKind::Integrity: return "integrity";
    case ErrorKind::Stalled: return "stalled";
    case ErrorKind::Other: return "other";
    case ErrorKind::Cancelled: return "cancelled";
  }
  return "other";
}

FailureReport failure_of(const EngineError& error) {
  // The fields go in by position: kind, reason, path, message. The path stays empty here because
  // the error alone names no file; job_end_report fills it in when a transfer knows one.
  return FailureReport{std::string(failure_kind_word(error.kind())), non_empty(error.reason()), std::nullopt,
                       error.display()};
}

void add_report(nlohmann::json& object, const CheckReport& report) {
  // All four keys are written every time, so a null replaces whatever the object held under that
  // key before. Both arms of the conditional must be json values, as nullptr and an object have no
  // common type.
  object["failure"] = report.failure ? failure_json(*report.failure) : nlohmann::json(nullptr);
  object["held"] = text_or_null(report.held);
  object["offered"] = text_or_null(report.offered);
  object["verdict"] = report.verdict ? nlohmann::json(verdict_word(*report.verdict)) : nlohmann::json(nullptr);
}

CheckReport not_served_report(Verdict verdict, std::optional<std::string> held, const MirrorSet& mirrors) {
  // Callers pass Offline or Unpublished. Any other verdict would get the offline words here while
  // report_verdict below still passed it through, and the report would contradict itself.
  const bool offline = verdict != Verdict::Unpublished;
  FailureReport failure{offline ? "offline" : "unpublished", offline ? mirrors_reason(mirrors) : std::nullopt,
                        std::nullopt, std::string(offline ? kOfflineText : kUnpublishedText)};
  return CheckReport{report_verdict(verdict), std::move(held), std::nullopt, std::move(failure)};
}

std::optional<CheckReport> refusal_report(const std::optional<std::string>& floor,
                                          const Result<FetchedManifest>& fetched) {
  if (!fetched) {
    // Only a signature failure is a refusal. Other fetch errors also come back as nullopt, so a
    // caller must still test `fetched` itself before it reads the manifest.
    if (fetched.error().kind() != ErrorKind::Signature) return std::nullopt;
    return CheckReport{ReportVerdict::Refused, floor, std::nullopt, failure_of(fetched.error())};
  }
  const std::string& version = manifest_version(fetched->manifest);
  // A release equal to the floor passes, since the comparison gives 0, and the folder can still be
  // verified or repaired against it. Without a floor nothing counts as older.
  if (!floor || compare_versions(version, *floor) >= 0) return std::nullopt;
  FailureReport failure{"older", std::nullopt, std::nullopt, older_release_refusal(version)};
  return CheckReport{ReportVerdict::Older, floor, version, std::move(failure)};
}

Result<ProductCheck> check_product(const CheckRequest& request, FlowObserver& observer) {
  // Stays empty when the request names no folder or the folder has no recorded release; the older
  // test is then skipped.
  std::optional<std::string> floor;
  if (request.folder) floor = last_seen_release(*request.folder, request.product);
  auto probed = probe_for_check(request);
  if (!probed) return fail(probed.error());
  if (probed->not_served) return ProductCheck{not_served_report(*probed->not_served, floor, request.mirrors), {}};
  // A failed fetch is not returned at once. refusal_report has to see it first, because a
  // signature failure is an answer for the page and not an error of the check.
  auto fetched = fetch_for_floor(probed->client, request, floor);
  // Only a folder has a floor to hold the release to.
  if (auto refused = refusal_report(floor, fetched)) return ProductCheck{std::move(*refused), {}};
  if (!fetched) return fail(fetched.error());
  // The release's payload comes from none of the mirrors behind it.
  for (const MirrorPtr& mirror : fetched->behind) mirror->behind.store(true);
  auto outcome = check_folder(request, floor, *fetched, observer);
  if (!outcome) return fail(outcome.error());
  // The version is copied into the report before the next line moves the outcome away. In the
  // other order it would be read from a moved-from value.
  CheckReport report{report_verdict(outcome->verdict), floor, outcome->release->version, std::nullopt};
  return ProductCheck{std::move(report), std::move(*outcome)};
}

CheckReport job_end_report(const fs::path& folder, std::string_view product, const JobFindings& findings,
                           const Status& outcome) {
  // The cases below are tried in order and the first that fits returns, so each later one may rely
  // on the earlier ones having failed.
  std::optional<std::string> held = last_seen_release(folder, product);
  const std::optional<std::string>& offered = findings.offered;
  // A job that succeeded without hearing of an offer reports the held release as the offered one
  // too, so the two fields agree.
  if (outcome) return CheckReport{ReportVerdict::UpToDate, held, offered ? offered : held, std::nullopt};
  const EngineError& error = outcome.error();
  // A signature error counts as a refusal only while no release was offered. Once one was
  // accepted, the same kind of error falls through to the general failure, which keeps the offered
  // release and the work left.
  if (!offered && error.kind() == ErrorKind::Signature) {
    return CheckReport{ReportVerdict::Refused, std::move(held), std::nullopt, failure_of(error)};
  }
  // With 5 held and 4 offered the comparison is below 0 and the report is Older. The kind is set
  // to "older" by hand, since the error's own kind would not say so.
  if (offered && held && compare_versions(*offered, *held) < 0) {
    return CheckReport{ReportVerdict::Older, std::move(held), offered,
                       FailureReport{"older", std::nullopt, std::nullopt, error.display()}};
  }
  // A cancel says nothing about the mirrors, and an empty set has no mirror that could have
  // failed, so neither may be reported as offline.
  if (!offered && !error.is_cancelled() && !findings.mirrors.empty() && reachable_mirrors(findings.mirrors) == 0) {
    // One mirror that answered is enough for Unpublished: if two of three stayed silent and the
    // third answered without serving the product, the network works and the product is what is
    // missing.
    const bool answered = std::any_of(findings.mirrors.begin(), findings.mirrors.end(),
                                      [](const MirrorPtr& mirror) { return mirror->answered.load(); });
    return not_served_report(answered ? Verdict::Unpublished : Verdict::Offline, std::move(held), findings.mirrors);
  }
  FailureReport failure = failure_of(error);
  // A cancelled run keeps its own kind. Otherwise a file that failed earlier in the run would be
  // shown as the cause of a stop that was asked for.
  if (findings.last_transfer && !error.is_cancelled()) {
    if (auto file = findings.last_transfer->first_failed_file()) {
      failure.kind = failure_kind_word(file->error.kind());
      failure.reason = non_empty(file->error.reason());
      failure.path = file->path;
    }
  }
  std::optional<ReportVerdict> verdict;
  // Nothing held gives Install, the same text on both sides gives Repair, anything else gives
  // Update; an offer below the held release has already returned as Older. This must come before
  // the return, which moves `held` away. Without an offer the verdict stays empty.
  if (offered) verdict = !held ? ReportVerdict::Install : *held == *offered ? ReportVerdict::Repair : ReportVerdict::Update;
  return CheckReport{verdict, std::move(held), offered, std::move(failure)};
}

CheckRequest app_check_request(App& app, std::string product, std::optional<fs::path> folder, std::stop_token stop) {
  // Designated initialisers must follow the order in which CheckRequest declares its members, so a
  // new field goes in at its declared place. Each call builds its own mirror list from the current
  // state.
  return CheckRequest{.product = std::move(product),
                      .folder = std::move(folder),
                      .mirrors = build_mirror_list(app.state()),
                      .keys = app.keys(),
                      .timings = {},
                      .ca_file = {},
                      .stop = std::move(stop)};
}

TransferSettings CommandCheckObserver::transfer_settings() {
  const WorkerCount workers = worker_count(state_);
  return {static_cast<unsigned>(workers.workers), workers.whole_file_check};
}

// The result is dropped on purpose: a cache that was not written does not fail the check.
void CommandCheckObserver::save_hash_cache(const Cache& cache, const fs::path& folder) {
  (void)save_cache_unless_deleting(state_, cache, folder);
}

std::string_view verdict_state(Verdict verdict) {
  switch (verdict) {
    case Verdict::Install: return "install";
    case Verdict::Update:
    case Verdict::Repair: return "update";
    case Verdict::UpToDate: return "uptodate";
    case Verdict::Offline:
    case Verdict::Unpublished: break;
  }
  // Offline and Unpublished leave the switch by break and share this answer with a value outside
  // the enum.
  return "unknown";
}

void log_refusal(App& app, std::string_view what, std::string_view product, const CheckReport& report) {
  // Both fields are dereferenced below, so a report that lacks either is left out here. That
  // covers a check that succeeded, which carries no failure.
  if (!report.verdict || !report.failure) return;
  const bool refusal = *report.verdict == ReportVerdict::Refused || *report.verdict == ReportVerdict::Older;
  // Offline is no refusal, but a cause the player can act on is worth a line.
  const bool offline_for_cause = *report.verdict == ReportVerdict::Offline && report.failure->reason;
  if (!refusal && !offline_for_cause) return;
  const FailureReport& failure = *report.failure;
  // For a gate with id g1 this gives, for example, "list_instances g1: offline: no mirrors
  // reachable", and the next step adds " (untrusted certificate)" when that is the reason.
  std::string line = fmt::format("{} {}: {}: {}", what, product, verdict_word(*report.verdict), failure.message);
  if (failure.reason) line += fmt::format(" ({})", *failure.reason);
  app.log().append_line(line);
}

}  // namespace qx
