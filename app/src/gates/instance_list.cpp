#include "gates/instance_list.hpp"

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

namespace qx {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

// The releases the gates are judged against, over the one probe of the
// listing: a fetch per distinct floor, each at its first use, as each gate's
// status would fetch; a fetch that every mirror answered serves every floor
// (the floor only bounds the wait). Why no mirror serves the client, when
// none does.
class ListingReleases {
 public:
  explicit ListingReleases(const CheckRequest& request) : request_(request) {
    auto probed = probe_for_check(request_);
    if (!probed) return;
    not_served_ = probed->not_served;
    if (!not_served_) client_.emplace(std::move(probed->client));
  }

  const std::optional<Verdict>& not_served() const { return not_served_; }

  // The fetch for a floor; nothing when the probe was stopped or no mirror
  // serves the client.
  const std::optional<Result<FetchedManifest>>& for_floor(const std::optional<std::string>& floor) {
    if (whole_) return *whole_;
    auto it = releases_.find(floor);
    if (it != releases_.end()) return it->second;
    std::optional<Result<FetchedManifest>> release;
    if (client_) release.emplace(fetch_for_floor(*client_, request_, floor));
    if (release && *release && (*release)->every_mirror_answered) return whole_.emplace(std::move(release));
    return releases_.emplace(floor, std::move(release)).first->second;
  }

 private:
  const CheckRequest& request_;
  std::optional<Verdict> not_served_;
  std::optional<HttpClient> client_;
  std::map<std::optional<std::string>, std::optional<Result<FetchedManifest>>> releases_;
  std::optional<std::optional<Result<FetchedManifest>>> whole_;
};

// One gate judged with its floor: the verdict its state shows (none:
// "unknown") and the report beside it.
struct GateJudgement {
  std::optional<Verdict> verdict;
  CheckReport report;
};

GateJudgement judge_gate(const CheckRequest& shared, const fs::path& gate, const std::optional<std::string>& floor,
                         ListingReleases& releases, FlowObserver& observer) {
  if (releases.not_served()) return {std::nullopt, not_served_report(*releases.not_served(), floor, shared.mirrors)};
  const std::optional<Result<FetchedManifest>>& release = releases.for_floor(floor);
  if (!release) return {std::nullopt, CheckReport{std::nullopt, floor, std::nullopt, std::nullopt}};
  if (auto refused = refusal_report(floor, *release)) return {std::nullopt, std::move(*refused)};
  if (!*release) return {std::nullopt, CheckReport{std::nullopt, floor, std::nullopt, failure_of(release->error())}};
  CheckRequest request = shared;
  request.folder = gate;
  auto outcome = check_folder(request, floor, **release, observer);
  if (!outcome) return {std::nullopt, CheckReport{std::nullopt, floor, std::nullopt, failure_of(outcome.error())}};
  return {outcome->verdict,
          CheckReport{report_verdict(outcome->verdict), floor, outcome->release->version, std::nullopt}};
}

nlohmann::json gate_row(App& app, const RegistryEntry& entry, const std::optional<std::string>& active,
                        const CheckRequest& request, ListingReleases& releases, FlowObserver& observer) {
  fs::path gate = entry.path;
  auto record = load_instance(gate);
  std::optional<std::string> floor = last_seen_release(gate, "client");
  const GateJudgement judged = judge_gate(request, gate, floor, releases, observer);
  log_refusal(app, "list_instances", entry.id, judged.report);
  const HeldRelease held = held_release(std::move(floor), load_installed_root(gate));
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
  nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto title = doc.find("title");
  if (title == doc.end() || !title->is_string()) return std::nullopt;
  const std::string& text = title->get_ref<const std::string&>();
  if (text.size() < 10) return std::nullopt;
  for (std::size_t at = text.size() - 10;; --at) {
    if (is_date_at(text, at)) return text.substr(at, 10);
    if (at == 0) break;
  }
  return std::nullopt;
}

std::optional<std::string> installed_era(const fs::path& gate) {
  for (const TranslationEra& era : {kPreRenewal, kRenewal}) {
    if (!load_installed(state_root(gate) / era.channel).artifacts.empty()) return std::string(era.title);
  }
  return std::nullopt;
}

Answer list_instances_command(App& app, const NoArgs&, std::stop_token stop) {
  std::vector<RegistryEntry> entries;
  std::optional<std::string> active;
  {
    auto registry = app.state().registry.lock();
    entries = registry->instances;
    active = registry->active;
  }
  const CheckRequest request = app_check_request(app, "client", std::nullopt, std::move(stop));
  ListingReleases releases(request);
  CommandCheckObserver observer(app.state());
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& entry : entries) rows.push_back(gate_row(app, entry, active, request, releases, observer));
  return nlohmann::json{{"active", optional_text(active)}, {"instances", std::move(rows)}};
}

}  // namespace qx
