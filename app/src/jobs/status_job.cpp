#include "jobs/status_job.hpp"

#include <variant>

#include "core/app.hpp"
#include "records/gate_state.hpp"
#include "net/manifest.hpp"
#include "sync/plan.hpp"
#include "gates/gate_commands.hpp"
#include "gates/product_folders.hpp"
#include "sync/scan.hpp"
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

Answer schema1_status(AppSt& state, const std::optional<fs::path>& folder, const Manifest& manifest,
                      const MirrorSet& mirrors) {
  nlohmann::json reply =
      status_fields(folder, manifest.version, manifest.title, manifest.totals.files, manifest.totals.bytes, mirrors);
  if (!folder) {
    reply["state"] = "install";
    return reply;
  }
  Cache cache = load_cache(*folder);
  auto scan = scan_files(*folder, manifest, cache);
  if (!scan) return Refusal{scan.error().display()};
  // Not while the gate's files are being deleted: the write would bring its
  // state folder back.
  (void)save_cache_unless_deleting(state, cache, *folder);
  auto plan = plan_v1(*folder, manifest, *scan);
  if (!plan) return Refusal{plan.error().display()};
  if (plan->tasks.empty()) {
    reply["state"] = "uptodate";
  } else {
    reply["state"] = plan->up_to_date > 0 || plan->kept > 0 ? "update" : "install";
  }
  reply["plan_bytes"] = plan->bytes;
  return reply;
}

Answer artifacts_status(const std::optional<fs::path>& folder, const ManifestV2& manifest, const MirrorSet& mirrors) {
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
  if (!plan->has_work()) {
    reply["state"] = "uptodate";
  } else {
    reply["state"] = installed.artifacts.empty() ? "install" : "update";
  }
  reply["plan_bytes"] = plan->fetch.bytes;
  return reply;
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
  if (reachable_mirrors(mirrors) == 0) return nlohmann::json{{"mirrors", mirrors_json(mirrors)}, {"state", "offline"}};
  auto fetched = fetch_manifest(client, mirrors, args.product, app.keys());
  if (!fetched) return Refusal{fetched.error().display()};
  if (const auto* v1 = std::get_if<Manifest>(&fetched->manifest)) return schema1_status(state, folder, *v1, mirrors);
  return artifacts_status(folder, std::get<ManifestV2>(fetched->manifest), mirrors);
}

}  // namespace qx
