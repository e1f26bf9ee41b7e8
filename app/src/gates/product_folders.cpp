/*
 * Finds the folder for a product key and enters gates into the registry. Lookups go through
 * product_folder, which picks between the active gate and a folder stored in the settings; nothing
 * is cached here. Both registration functions check the folder text, take the registry lock and
 * hand over to register_locked, which settles the id, makes the gate active and saves. The lock
 * must cover all of those steps so that no other thread changes the registry between them.
 */
#include "gates/product_folders.hpp"

#include <array>

#include <fmt/format.h>

#include "core/managed_state.hpp"
#include "core/settings.hpp"
#include "base/util.hpp"
#include "trust/keys.hpp"

namespace qx {

namespace {

std::optional<std::filesystem::path> quill_folder(AppSt& state) {
  std::optional<std::filesystem::path> stored;
  if (auto dir = install_dir(state, "velkor28")) stored = std::filesystem::path(*dir);
  // A stored folder without the marker is kept only as the last resort: if the gate holds the
  // marker solely in "QUILL", that subfolder is returned instead.
  if (stored && regular_file_at(*stored / kQuillMarker)) return stored;
  auto gate = active_gate_folder(state);
  if (!gate) return stored;
  if (regular_file_at(*gate / kQuillMarker)) return gate;
  for (std::string_view sub : std::array<std::string_view, 3>{"VELKOR28", "QUILL", "quill"}) {
    if (regular_file_at(*gate / sub / kQuillMarker)) return *gate / sub;
  }
  return stored;
}

std::optional<std::filesystem::path> stored_folder(AppSt& state, std::string_view product) {
  if (auto dir = install_dir(state, product)) return std::filesystem::path(*dir);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> active_gate_folder(AppSt& state) {
  auto registry = state.registry.lock();
  auto entry = active_entry(*registry);
  if (!entry) return std::nullopt;
  // The path is built while the lock still guards the registry.
  return std::filesystem::path(entry->path);
}

std::optional<std::filesystem::path> product_folder(AppSt& state, std::string_view product) {
  if (product == "ragexe") {
    if (auto gate = active_gate_folder(state)) return gate;
    return stored_folder(state, product);
  }
  if (product == "client" || is_translation_channel(product)) return active_gate_folder(state);
  if (product == "velkor28") return quill_folder(state);
  return stored_folder(state, product);
}

std::string require_folder_error(AppSt& state, std::string_view product) {
  if (product == "ragexe") return "choose a folder for the Ragexe first";
  if (product == "velkor28") return "choose a folder for QUILL first";
  bool any_gate = !state.registry.lock()->instances.empty();
  if (any_gate) return "no gate is open, pick one from the GATE menu";
  return "create a gate first, a gate is the folder this installs into";
}

namespace {

// The body of register_instance, the registry lock held by the caller; gives
// the id of the entry it made active.
Result<std::string> register_locked(Registry& registry, const Instance& record, const std::string& folder_text,
                                    const std::filesystem::path& registry_file) {
  RegistryEntry entry{record.id, record.name, folder_text};
  auto existing = find_instance(registry, record.id);
  // A known id at the same text is an update and keeps its id; at another text it is a copied
  // gate, whose new id also goes into its own record.
  if (existing && existing->path != folder_text) {
    std::filesystem::path folder(folder_text);
    Instance copy = record;
    copy.id = derive_instance_id(folder, record.id);
    (void)save_instance(folder, copy);
    entry.id = copy.id;
  }
  // Taken before the entry is moved into the registry.
  std::string id = entry.id;
  if (Status added = upsert_registry_entry(registry, std::move(entry)); !added) return fail(added.error());
  // Set only after the entry was accepted, so a refused one leaves the active gate alone.
  registry.active = id;
  if (Status saved = save_registry(registry, registry_file); !saved) return fail(saved.error());
  return id;
}

// canonical fails for a folder that no longer exists, so the fallback works on the text: a missing
// /a/x/../b compares as /a/b.
std::filesystem::path comparable_path(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(folder, error);
  if (!error) return real;
  std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  return (error ? folder : absolute).lexically_normal();
}

}  // namespace

Status register_instance(AppSt& state, const Instance& record, const std::string& folder_text,
                         const std::filesystem::path& registry_file) {
  if (Status text = check_gate_folder_text(folder_text); !text) return text;
  auto registry = state.registry.lock();
  Result<std::string> id = register_locked(*registry, record, folder_text, registry_file);
  if (!id) return fail(id.error());
  return {};
}

std::optional<RegistryEntry> registered_gate_at(const Registry& registry, const std::filesystem::path& folder) {
  const std::filesystem::path wanted = comparable_path(folder);
  // The first match in registry order wins.
  for (const RegistryEntry& entry : registry.instances) {
    if (comparable_path(entry.path) == wanted) return entry;
  }
  return std::nullopt;
}

std::string already_a_gate_text(const RegistryEntry& entry) {
  return fmt::format("that folder is already the gate \"{}\"", entry.name);
}

Result<std::string> register_new_instance(AppSt& state, const Instance& record, const std::string& folder_text,
                                          const std::filesystem::path& registry_file) {
  if (Status text = check_gate_folder_text(folder_text); !text) return fail(text.error());
  auto registry = state.registry.lock();
  if (auto entry = registered_gate_at(*registry, folder_text)) {
    return fail(EngineError::other(already_a_gate_text(*entry)));
  }
  // Calls register_locked rather than register_instance, which would try to take the registry lock
  // already held here.
  return register_locked(*registry, record, folder_text, registry_file);
}

}  // namespace qx
