#include "gates/instance_list.hpp"

#include <variant>
#include <vector>

#include "artifacts/overlay.hpp"
#include "artifacts/v2_plan.hpp"
#include "base/util.hpp"
#include "core/app.hpp"
#include "gates/gate_commands.hpp"
#include "net/manifest.hpp"
#include "records/gate_state.hpp"
#include "records/registry.hpp"
#include "sync/scan.hpp"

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

// The manifest every gate is judged against; nothing when the mirrors cannot
// say (no mirror up, a failed fetch or check).
std::optional<AnyManifest> shared_client_manifest(App& app, std::stop_token stop) {
  HttpClient client = http_client().with_stop(std::move(stop));
  MirrorSet mirrors = build_mirror_list(app.state());
  probe_mirrors(mirrors, client, "client");
  if (reachable_mirrors(mirrors) == 0) return std::nullopt;
  auto fetched = fetch_manifest(client, mirrors, "client", app.keys());
  if (!fetched) return std::nullopt;
  return std::move(fetched->manifest);
}

// The gate's state against a schema 1 manifest.
std::string schema1_gate_state(AppSt& state, const fs::path& gate, const Manifest& manifest,
                               const HeldRelease& held) {
  auto plan = schema1_folder_plan(state, gate, manifest);
  if (!plan) return "unknown";
  return plan->tasks.empty() ? "uptodate" : std::string(state_with_work(held));
}

std::string v2_gate_state(const fs::path& gate, const ManifestV2& manifest, const HeldRelease& held) {
  Installed installed = load_installed_for(gate, manifest);
  auto plan = plan_v2(gate, manifest, installed);
  if (!plan) return "unknown";
  drop_overlaid(*plan, overlaid_for(gate, manifest));
  return plan->has_work() ? std::string(state_with_work(held)) : "uptodate";
}

nlohmann::json gate_row(AppSt& state, const RegistryEntry& entry, const std::optional<std::string>& active,
                        const std::optional<AnyManifest>& manifest) {
  fs::path gate = entry.path;
  auto record = load_instance(gate);
  const HeldRelease held = held_release(gate, "client", load_installed_root(gate));
  std::string judged = "unknown";
  if (manifest) {
    if (const auto* v1 = std::get_if<Manifest>(&*manifest)) {
      judged = schema1_gate_state(state, gate, *v1, held);
    } else {
      judged = v2_gate_state(gate, std::get<ManifestV2>(*manifest), held);
    }
  }
  return nlohmann::json{{"active", active.has_value() && *active == entry.id},
                        {"client_build", optional_text(client_build_of(gate))},
                        {"era", optional_text(installed_era(gate))},
                        {"id", entry.id},
                        {"installed", held.installed()},
                        {"name", entry.name},
                        {"server", optional_text(record ? record->server : std::nullopt)},
                        {"state", judged}};
}

}  // namespace

HeldRelease held_release(const fs::path& folder, std::string_view product, const Installed& installed) {
  HeldRelease held;
  AppState seen = load_app_state(folder);
  if (auto it = seen.last_versions.find(std::string(product)); it != seen.last_versions.end()) {
    held.version = it->second;
  }
  for (const auto& [name, artifact] : installed.artifacts) held.applied_artifact |= artifact.applied;
  return held;
}

std::string_view state_with_work(const HeldRelease& held) { return held.installed() ? "update" : "install"; }

Result<SyncPlan> schema1_folder_plan(AppSt& state, const fs::path& folder, const Manifest& manifest) {
  // The files a translation put in place are its own, not the client's work.
  const OwnManifest own_files(manifest, translation_paths(folder));
  const Manifest& own = own_files.get();
  Cache cache = load_cache(folder);
  auto scan = scan_files(folder, own, cache, nullptr, worker_count(state).workers);
  if (!scan) return fail(scan.error());
  // Not while the gate's files are being deleted: the write would bring its
  // state folder back.
  (void)save_cache_unless_deleting(state, cache, folder);
  return plan_v1(folder, own, *scan);
}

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
  if (!load_installed(state_root(gate) / "translation-prere").artifacts.empty()) return "Pre-Renewal";
  if (!load_installed(state_root(gate) / "translation").artifacts.empty()) return "Renewal";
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
  std::optional<AnyManifest> manifest = shared_client_manifest(app, std::move(stop));
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& entry : entries) rows.push_back(gate_row(app.state(), entry, active, manifest));
  return nlohmann::json{{"active", optional_text(active)}, {"instances", std::move(rows)}};
}

}  // namespace qx
