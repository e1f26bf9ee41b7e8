#include "jobs/status_job.hpp"

#include <variant>

#include "core/app.hpp"
#include "records/gate_state.hpp"
#include "net/manifest.hpp"
#include "sync/plan.hpp"
#include "gates/gate_commands.hpp"
#include "gates/instance_list.hpp"
#include "gates/product_folders.hpp"
#include "sync/scan.hpp"
#include "artifacts/overlay.hpp"
#include "artifacts/v2_plan.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

nlohmann::json dir_value(const std::optional<fs::path>& folder) {
  if (!folder) return nullptr;
  return folder->string();
}

// The stored phase when the product is busy in one of the three running
// phases; nothing otherwise.
std::optional<std::string> busy_phase(AppSt& state, const std::string& product) {
  std::optional<Phase> phase;
  {
    auto phases = state.phases.lock();
    if (auto it = phases->find(product); it != phases->end()) phase = it->second;
  }
  bool running = state.jobs.lock()->running.contains(product);
  if (running && phase && is_working_phase(*phase)) return std::string(phase_text(*phase));
  return std::nullopt;
}

// The state of a folder against the release: with work, "update" (and
// "repair" true when the folder holds this very release, so the work mends
// damage rather than bringing a newer build) or "install".
void judge_folder(nlohmann::json& reply, bool has_work, const HeldRelease& held, std::string_view version) {
  reply["state"] = has_work ? state_with_work(held) : "uptodate";
  reply["repair"] = has_work && held.version == version;
}

Answer schema1_status(AppSt& state, const std::string& product, const std::optional<fs::path>& folder,
                      const Manifest& manifest, const MirrorSet& mirrors) {
  nlohmann::json reply =
      status_fields(folder, manifest.version, manifest.title, manifest.totals.files, manifest.totals.bytes, mirrors);
  if (!folder) {
    reply["state"] = "install";
    return reply;
  }
  auto plan = schema1_folder_plan(state, *folder, manifest);
  if (!plan) return Refusal{plan.error().display()};
  judge_folder(reply, !plan->tasks.empty(), held_release(*folder, product, Installed{}), manifest.version);
  reply["plan_bytes"] = plan->bytes;
  return reply;
}

Answer artifacts_status(const std::string& product, const std::optional<fs::path>& folder,
                        const ManifestV2& manifest, const MirrorSet& mirrors) {
  std::uint64_t files = manifest.loose.size();
  std::uint64_t bytes = 0;
  for (const auto& artifact : manifest.artifacts) {
    files += artifact.files.size() + (artifact.role == ArtifactRole::Grf ? 1 : 0);
    bytes += artifact.size;
  }
  for (const auto& loose : manifest.loose) bytes += loose.size;
  nlohmann::json reply = status_fields(folder, manifest.version, manifest.title, files, bytes, mirrors);
  if (!folder) {
    reply["state"] = "install";
    return reply;
  }
  Installed installed = load_installed_for(*folder, manifest);
  auto plan = plan_v2(*folder, manifest, installed);
  if (!plan) return Refusal{plan.error().display()};
  drop_overlaid(*plan, overlaid_for(*folder, manifest));
  judge_folder(reply, plan->has_work(), held_release(*folder, product, installed), manifest.version);
  reply["plan_bytes"] = plan->fetch.bytes;
  return reply;
}

// No mirror publishes the product: "offline" when none answered at all,
// "unpublished" when some did (their rows then show them up: they are online).
nlohmann::json not_served_reply(const MirrorSet& mirrors) {
  nlohmann::json rows = mirrors_json(mirrors);
  bool answered = false;
  for (std::size_t i = 0; i < mirrors.size(); ++i) {
    if (!mirrors[i]->answered.load()) continue;
    answered = true;
    rows[i]["up"] = true;
  }
  return nlohmann::json{{"mirrors", std::move(rows)}, {"state", answered ? "unpublished" : "offline"}};
}

}  // namespace

nlohmann::json status_fields(const std::optional<fs::path>& folder, std::string_view version, std::string_view title,
                             std::uint64_t files, std::uint64_t bytes, const MirrorSet& mirrors) {
  return nlohmann::json{{"bytes", bytes},     {"dir", dir_value(folder)}, {"files", files},
                        {"mirrors", mirrors_json(mirrors)}, {"title", title},  {"version", version}};
}

Answer status_command(App& app, const StatusArgs& args, std::stop_token stop) {
  if (auto valid = check_product_key(args.product); !valid) return Refusal{valid.error().display()};
  AppSt& state = app.state();
  auto folder = product_folder(state, args.product);
  if (auto phase = busy_phase(state, args.product)) {
    return nlohmann::json{{"busy", true}, {"dir", dir_value(folder)}, {"state", *phase}};
  }
  HttpClient client = http_client().with_stop(std::move(stop));
  MirrorSet mirrors = build_mirror_list(state);
  probe_mirrors(mirrors, client, args.product);
  if (reachable_mirrors(mirrors) == 0) return not_served_reply(mirrors);
  auto fetched = fetch_manifest(client, mirrors, args.product, app.keys());
  if (!fetched) return Refusal{fetched.error().display()};
  if (const auto* v1 = std::get_if<Manifest>(&fetched->manifest)) {
    return schema1_status(state, args.product, folder, *v1, mirrors);
  }
  return artifacts_status(args.product, folder, std::get<ManifestV2>(fetched->manifest), mirrors);
}

}  // namespace qx
