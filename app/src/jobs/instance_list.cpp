/*
 * Lists the registered gates for the page, each with its own records and a verdict against the
 * release the mirrors offer. The command copies the registry, reads each gate's floor, asks the
 * mirrors once through ListingRelease and then builds one row per gate. A gate that cannot be
 * judged still gets its row, with the state "unknown" and what is known in its report. The build
 * and era shown come from the gate's own records and need no mirror.
 */
#include "jobs/instance_list.hpp"

#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "gates/gate_commands.hpp"
#include "net/manifest.hpp"
#include "records/gate_state.hpp"
#include "records/translation_eras.hpp"
#include "records/registry.hpp"
#include "records/version.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads ten characters from `at`, so the caller must make sure that many are left. Only the shape
// is tested, four digits, two and two with hyphens between: "0000-99-99" passes too.
bool is_date_at(const std::string& text, std::size_t at) {
  for (std::size_t k = 0; k < 10; ++k) {
    char c = text[at + k];
    bool ok = (k == 4 || k == 7) ? c == '-' : is_digit(c);
    if (!ok) return false;
  }
  return true;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// The release the gates are judged against: one probe and one fetch for the
// whole listing, at the highest floor among the gates (the floor only bounds
// how long a mirror the run does not wait for is awaited; the newest release
// heard is taken either way), reused for every gate. Each gate is then held
// to its own floor (refusal_report, check_folder). Why no mirror serves the
// client, when none does.
class ListingRelease {
 public:
  ListingRelease(const CheckRequest& request, const std::optional<std::string>& highest_floor) {
    auto probed = probe_for_check(request);
    // A failed probe leaves both fields empty, which judge_gate turns into a report with neither
    // verdict nor failure. After a probe that worked, exactly one of the two is set.
    if (!probed) return;
    not_served_ = probed->not_served;
    if (!not_served_) release_.emplace(fetch_for_floor(probed->client, request, highest_floor));
  }

  const std::optional<Verdict>& not_served() const { return not_served_; }
  // Nothing when the probe was stopped or no mirror serves the client.
  const std::optional<Result<FetchedManifest>>& release() const { return release_; }

 private:
  std::optional<Verdict> not_served_;
  // The outer optional tells whether a fetch was made at all, the Result inside whether it
  // succeeded. Both have to be tested before the manifest is read.
  std::optional<Result<FetchedManifest>> release_;
};

std::optional<std::string> highest_of(const std::vector<std::optional<std::string>>& floors) {
  std::optional<std::string> highest;
  for (const auto& floor : floors) {
    // Gates without a floor are skipped, and if none has one the result is empty. Of floors that
    // compare equal, the first is kept.
    if (floor && (!highest || compare_versions(*floor, *highest) > 0)) highest = floor;
  }
  return highest;
}

// One gate judged with its floor: the verdict its state shows (none:
// "unknown") and the report beside it.
struct GateJudgement {
  std::optional<Verdict> verdict;
  CheckReport report;
};

GateJudgement judge_gate(const CheckRequest& shared, const fs::path& gate, const std::optional<std::string>& floor,
                         const ListingRelease& listing, FlowObserver& observer) {
  // The tests run from the widest cause to the narrowest: no mirror, no fetch, a refused release,
  // a failed fetch, then this gate's own files. A cause that stops the judging leaves the verdict
  // empty, while the report keeps the floor as the held release.
  if (listing.not_served()) return {std::nullopt, not_served_report(*listing.not_served(), floor, shared.mirrors)};
  const std::optional<Result<FetchedManifest>>& release = listing.release();
  if (!release) return {std::nullopt, CheckReport{std::nullopt, floor, std::nullopt, std::nullopt}};
  if (auto refused = refusal_report(floor, *release)) return {std::nullopt, std::move(*refused)};
  // refusal_report gives nothing for a fetch that failed for a reason other than the signature, so
  // this test must stay ahead of the double dereference below.
  if (!*release) return {std::nullopt, CheckReport{std::nullopt, floor, std::nullopt, failure_of(release->error())}};
  // The shared request names no folder. Each gate sets its own on a copy, so the next gate starts
  // from an unchanged request.
  CheckRequest request = shared;
  request.folder = gate;
  auto outcome = check_folder(request, floor, **release, observer);
  if (!outcome) return {std::nullopt, CheckReport{std::nullopt, floor, std::nullopt, failure_of(outcome.error())}};
  return {outcome->verdict,
          CheckReport{report_verdict(outcome->verdict), floor, outcome->release->version, std::nullopt}};
}

nlohmann::json gate_row(App& app, const RegistryEntry& entry, const std::optional<std::string>& active,
                        std::optional<std::string> floor, const CheckRequest& request, const ListingRelease& listing,
                        FlowObserver& observer) {
  fs::path gate = entry.path;
  auto record = load_instance(gate);
  const GateJudgement judged = judge_gate(request, gate, floor, listing, observer);
  log_refusal(app, "list_instances", entry.id, judged.report);
  // The floor is moved away here, so this has to follow judge_gate, which reads it.
  const HeldRelease held = held_release(std::move(floor), load_installed_root(gate));
  // "state" keeps the older words, in which a repair reads as "update" and a refused release as
  // "unknown"; "repair" marks the first, and the report added below carries the finer verdict.
  // None of its keys is used in this row, so nothing is overwritten.
  nlohmann::json row{{"active", active.has_value() && *active == entry.id},
                     {"client_build", optional_text(client_build_of(gate))},
                     {"era", optional_text(installed_era(gate))},
                     {"id", entry.id},
                     {"installed", held.installed()},
                     {"name", entry.name},
                     {"repair", judged.verdict == Verdict::Repair},
                     {"server", optional_text(record ? record->server : std::nullopt)},
                     {"state", std::string(judged.verdict ? verdict_state(*judged.verdict) : "unknown")}};
  add_report(row, judged.report);
  return row;
}

}  // namespace

std::optional<std::string> client_build_of(const fs::path& gate) {
  auto bytes = read_manifest_copy(state_root(gate));
  if (!bytes) return std::nullopt;
  // With exceptions switched off, broken JSON comes back as a discarded value, and a damaged
  // manifest copy only leaves the build unknown.
  nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto title = doc.find("title");
  if (title == doc.end() || !title->is_string()) return std::nullopt;
  const std::string& text = title->get_ref<const std::string&>();
  // Guards the subtraction below: the size is unsigned, and a title shorter than ten characters
  // would wrap to a huge index.
  if (text.size() < 10) return std::nullopt;
  // Searches from the end, so the last date in a title wins. The end is tested inside the loop
  // because `at` is unsigned and could never fall below 0.
  for (std::size_t at = text.size() - 10;; --at) {
    if (is_date_at(text, at)) return text.substr(at, 10);
    if (at == 0) break;
  }
  return std::nullopt;
}

std::optional<std::string> installed_era(const fs::path& gate) {
  // The order decides when both channels have artifacts: the pre-renewal title is returned. With
  // none in either, no era is known.
  for (const TranslationEra& era : {kPreRenewal, kRenewal}) {
    if (!load_installed(state_root(gate) / era.channel).artifacts.empty()) return std::string(era.title);
  }
  return std::nullopt;
}

Answer list_instances_command(App& app, const NoArgs&, std::stop_token stop) {
  std::vector<RegistryEntry> entries;
  std::optional<std::string> active;
  {
    // The entries are copied so that the registry is unlocked again before the mirrors are asked
    // and the folders checked, both of which can take long.
    auto registry = app.state().registry.lock();
    entries = registry->instances;
    active = registry->active;
  }
  std::vector<std::optional<std::string>> floors;
  // One floor is pushed per entry, empty ones included, because the row loop below pairs the two
  // lists by index.
  for (const auto& entry : entries) floors.push_back(last_seen_release(entry.path, "client"));
  const CheckRequest request = app_check_request(app, "client", std::nullopt, std::move(stop));
  const ListingRelease listing(request, highest_of(floors));
  // One observer serves all the gates, and they are judged one after another on this thread.
  CommandCheckObserver observer(app.state());
  nlohmann::json rows = nlohmann::json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    rows.push_back(gate_row(app, entries[i], active, floors[i], request, listing, observer));
  }
  return nlohmann::json{{"active", optional_text(active)}, {"instances", std::move(rows)}};
}

}  // namespace qx
