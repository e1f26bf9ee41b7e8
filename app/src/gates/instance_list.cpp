#include "gates/instance_list.hpp"

#include <variant>
#include <vector>

#include "artifacts/v2_plan.hpp"
#include "base/util.hpp"
#include "core/app.hpp"
#include "net/manifest.hpp"
#include "records/gate_state.hpp"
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

// The manifest every gate is judged against; nothing when the mirrors cannot
// say (no mirror up, a failed fetch or check, a schema 1 manifest).
std::optional<ManifestV2> shared_client_manifest(App& app) {
  HttpClient client = http_client();
  MirrorSet mirrors = build_mirror_list(app.state());
  probe_mirrors(mirrors, client, "client");
  if (reachable_mirrors(mirrors) == 0) return std::nullopt;
  auto fetched = fetch_manifest(client, mirrors, "client", app.keys());
  if (!fetched) return std::nullopt;
  if (auto* v2 = std::get_if<ManifestV2>(&fetched->manifest)) return std::move(*v2);
  return std::nullopt;
}

nlohmann::json gate_row(const RegistryEntry& entry, const std::optional<std::string>& active,
                        const std::optional<ManifestV2>& manifest) {
  fs::path gate = entry.path;
  auto record = load_instance(gate);
  Installed installed = manifest ? load_installed_for(gate, *manifest) : load_installed_root(gate);
  std::string state = "unknown";
  if (manifest) {
    auto plan = plan_v2(gate, *manifest, installed);
    if (plan) {
      if (!plan->has_work()) {
        state = "uptodate";
      } else {
        state = installed.artifacts.empty() ? "install" : "update";
      }
    }
  }
  return nlohmann::json{{"active", active.has_value() && *active == entry.id},
                        {"client_build", optional_text(client_build_of(gate))},
                        {"era", optional_text(installed_era(gate))},
                        {"id", entry.id},
                        {"installed", !installed.artifacts.empty()},
                        {"name", entry.name},
                        {"server", optional_text(record ? record->server : std::nullopt)},
                        {"state", state}};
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
  if (!load_installed(state_root(gate) / "translation-prere").artifacts.empty()) return "Pre-Renewal";
  if (!load_installed(state_root(gate) / "translation").artifacts.empty()) return "Renewal";
  return std::nullopt;
}

Answer list_instances_command(App& app, const NoArgs&) {
  std::vector<RegistryEntry> entries;
  std::optional<std::string> active;
  {
    auto registry = app.state().registry.lock();
    entries = registry->instances;
    active = registry->active;
  }
  std::optional<ManifestV2> manifest = shared_client_manifest(app);
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& entry : entries) rows.push_back(gate_row(entry, active, manifest));
  return nlohmann::json{{"active", optional_text(active)}, {"instances", std::move(rows)}};
}

}  // namespace qx
