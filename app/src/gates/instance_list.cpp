/*
 * Builds the listing of all gates from one copy of the registry, one release shared by every row,
 * and local reads per gate. The command copies entries and active id under the lock, collects each
 * gate's floor, fetches the release at the highest floor, then makes a row per entry. A row joins
 * the verdict of a folder check with what the gate's state folder records. A missing title or
 * verdict becomes null or "unknown" in that row rather than ending the listing.
 */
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
#include "records/version.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads up to ten bytes with no bounds check, so the caller must ensure at + 10 <= text.size().
// Positions 4 and 7 must be dashes; the numbers are not checked, so "9999-99-99" passes.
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
// to its own floor by check_folder. None when no mirror serves the client.
class ListingRelease {
 public:
  ListingRelease(const CheckRequest& request, const std::optional<std::string>& highest_floor) {
    auto probed = probe_for_check(request);
    if (!probed || probed->not_served) return;
    if (auto fetched = fetch_for_floor(probed->client, request, highest_floor)) release_ = std::move(*fetched);
  }

  // Nothing when the mirrors cannot say (no mirror up, a failed fetch, a stop).
  const std::optional<FetchedManifest>& release() const { return release_; }

 private:
  std::optional<FetchedManifest> release_;
};

// Floors are ordered by compare_versions, not as text; gates without one are skipped, and no floor
// at all gives nothing.
std::optional<std::string> highest_of(const std::vector<std::optional<std::string>>& floors) {
  std::optional<std::string> highest;
  for (const auto& floor : floors) {
    if (floor && (!highest || compare_versions(*floor, *highest) > 0)) highest = floor;
  }
  return highest;
}

// The verdict on one gate with its floor; "unknown" (none) when the
// mirrors cannot say or the check fails.
std::optional<Verdict> judge_gate(const CheckRequest& shared, const fs::path& gate,
                                  const std::optional<std::string>& floor, const ListingRelease& listing,
                                  FlowObserver& observer) {
  const std::optional<FetchedManifest>& release = listing.release();
  if (!release) return std::nullopt;
  // A copy per gate, since the shared request carries no folder and must stay unchanged for the
  // next gate.
  CheckRequest request = shared;
  request.folder = gate;
  auto outcome = check_folder(request, floor, *release, observer);
  if (!outcome) return std::nullopt;
  return outcome->verdict;
}

nlohmann::json gate_row(const RegistryEntry& entry, const std::optional<std::string>& active,
                        std::optional<std::string> floor, const CheckRequest& request, const ListingRelease& listing,
                        FlowObserver& observer) {
  fs::path gate = entry.path;
  auto record = load_instance(gate);
  // Judged before the next line moves the floor away.
  const std::optional<Verdict> verdict = judge_gate(request, gate, floor, listing, observer);
  const HeldRelease held = held_release(std::move(floor), load_installed_root(gate));
  return nlohmann::json{{"active", active.has_value() && *active == entry.id},
                        {"client_build", optional_text(client_build_of(gate))},
                        {"era", optional_text(installed_era(gate))},
                        {"id", entry.id},
                        {"installed", held.installed()},
                        {"name", entry.name},
                        {"repair", verdict == Verdict::Repair},
                        {"server", optional_text(record ? record->server : std::nullopt)},
                        {"state", std::string(verdict ? verdict_state(*verdict) : "unknown")}};
}

}  // namespace

CheckRequest app_check_request(App& app, std::string product, std::optional<fs::path> folder, std::stop_token stop) {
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

// The save's result is dropped, so a check does not fail because its cache could not be written.
void CommandCheckObserver::save_hash_cache(const Cache& cache, const fs::path& folder) {
  (void)save_cache_unless_deleting(state_, cache, folder);
}

// Repair reads as "update" here, so only the row's separate repair flag tells the two apart.
std::string_view verdict_state(Verdict verdict) {
  switch (verdict) {
    case Verdict::Install: return "install";
    case Verdict::Update:
    case Verdict::Repair: return "update";
    case Verdict::UpToDate: return "uptodate";
    case Verdict::Offline:
    case Verdict::Unpublished: break;
  }
  return "unknown";
}

std::optional<std::string> client_build_of(const fs::path& gate) {
  auto bytes = read_manifest_copy(state_root(gate));
  if (!bytes) return std::nullopt;
  // With exceptions off, malformed JSON comes back as a discarded value, which the next line turns
  // into nothing.
  nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto title = doc.find("title");
  if (title == doc.end() || !title->is_string()) return std::nullopt;
  const std::string& text = title->get_ref<const std::string&>();
  // A shorter text would make the unsigned subtraction below wrap round.
  if (text.size() < 10) return std::nullopt;
  // Scans from the right so that the last date wins: in "Build 2024-01-15" (16 bytes) the first
  // try is at 6 and matches. The zero test sits inside the loop because an unsigned index never
  // goes below zero, so "at >= 0" could not end it.
  for (std::size_t at = text.size() - 10;; --at) {
    if (is_date_at(text, at)) return text.substr(at, 10);
    if (at == 0) break;
  }
  return std::nullopt;
}

std::optional<std::string> installed_era(const fs::path& gate) {
  // Order decides when both records list artifacts: the pre-renewal one is tried first and wins.
  for (const TranslationEra& era : {kPreRenewal, kRenewal}) {
    if (!load_installed(state_root(gate) / era.channel).artifacts.empty()) return std::string(era.title);
  }
  return std::nullopt;
}

Answer list_instances_command(App& app, const NoArgs&, std::stop_token stop) {
  // Copies let the lock go before the network and disk work; a gate added or removed meanwhile
  // does not alter the rows of this answer.
  std::vector<RegistryEntry> entries;
  std::optional<std::string> active;
  {
    auto registry = app.state().registry.lock();
    entries = registry->instances;
    active = registry->active;
  }
  std::vector<std::optional<std::string>> floors;
  // Pushed for each entry, empty or not, so that floors[i] belongs to entries[i] in the row loop.
  for (const auto& entry : entries) floors.push_back(last_seen_release(entry.path, "client"));
  const CheckRequest request = app_check_request(app, "client", std::nullopt, std::move(stop));
  const ListingRelease listing(request, highest_of(floors));
  CommandCheckObserver observer(app.state());
  nlohmann::json rows = nlohmann::json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    rows.push_back(gate_row(entries[i], active, floors[i], request, listing, observer));
  }
  return nlohmann::json{{"active", optional_text(active)}, {"instances", std::move(rows)}};
}

}  // namespace qx
