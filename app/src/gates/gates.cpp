/*
 * Prunes the gate registry and, if that leaves it empty, seeds one gate from the stored client
 * folder. Both steps run under one registry lock and share a single save.
 */
#include "gates/gates.hpp"

#include <optional>
#include <utility>

#include "core/app.hpp"
#include "records/registry.hpp"

namespace qx {

std::string created_stamp(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since.count() < 0) return {};
  // The cast drops the fraction: 12.9 s after the epoch gives "12".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void seed_registry(App& app) {
  AppSt& state = app.state();
  auto registry = state.registry.lock();
  bool changed = !prune_registry(*registry).empty();
  if (registry->instances.empty()) {
    // Copied out so that the settings lock ends with the inner block.
    std::optional<std::string> client_dir;
    {
      auto cfg = state.settings.lock();
      auto it = cfg->install_dirs.find("client");
      if (it != cfg->install_dirs.end()) client_dir = it->second;
    }
    if (client_dir && needs_instance_record(*client_dir)) {
      auto record = ensure_instance(*client_dir, "Main", created_stamp());
      if (record && upsert_registry_entry(*registry, RegistryEntry{record->id, record->name, *client_dir})) {
        registry->active = record->id;
        changed = true;
      }
    }
  }
  if (changed) (void)save_registry(*registry, app.paths().registry);
}

}  // namespace qx
