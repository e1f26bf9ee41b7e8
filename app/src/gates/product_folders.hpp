// Where each product lives: the folder of a product key, the refusal for a
// product without one, and the registration of a gate (the shared tail of
// creating and adopting one).
//
// Every command and job reaches a product's folder only through
// product_folder, which reads the registry and the settings afresh on every
// call (a job that already resolved its folder keeps working there when the
// active gate changes later).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "records/registry.hpp"

namespace qx {

class AppSt;

// The product key of the patcher tool.
inline constexpr std::string_view kQuillProduct = "velkor28";
// The marker file of an installed patcher folder.
inline constexpr std::string_view kQuillMarker = ".quillarc-quill.json";
// The largest patcher marker read; a larger one reads as no marker.
inline constexpr std::uint64_t kQuillMarkerMaxBytes = 16ull << 20;

// The `path` of the active gate (the first gate when the active id names
// none), or nothing for an empty registry. Takes the registry lock.
std::optional<std::filesystem::path> active_gate_folder(AppSt& state);

// The folder of a product key, or nothing:
//   "ragexe"                     the active gate, else its stored folder;
//   "client", translation keys   the active gate;
//   "velkor28"                   the stored folder when it holds the patcher
//                                marker, else the first of the gate and its
//                                subfolders "VELKOR28", "QUILL", "quill" that
//                                holds it, else the stored folder unchanged;
//   any other key                its stored folder.
// Takes the settings and registry locks one after the other, never both.
// Never fails: unreadable files count as absent.
std::optional<std::filesystem::path> product_folder(AppSt& state, std::string_view product);

// The refusal for a product without a folder. Takes the registry lock.
std::string require_folder_error(AppSt& state, std::string_view product);

// Adds or updates the gate of `record` at `folder_text`, makes it active and
// saves the registry to `registry_file`, all under the registry lock. A record
// whose id is registered under another folder text is a copied gate: it gets
// an id derived from the folder and the old id, written back into the
// folder's record (a failed write is ignored), and the first gate stays as it
// was. The in-memory change stays when the save fails; the save's error is
// returned. A folder text that check_gate_folder_text refuses changes nothing
// and gives its error.
Status register_instance(AppSt& state, const Instance& record, const std::string& folder_text,
                         const std::filesystem::path& registry_file);

// The registered gate whose folder is `folder`, compared as canonical paths
// with links resolved (a folder that is gone by its normalised absolute
// path), so the same folder reached through a link is found; nothing when
// no gate lives there.
std::optional<RegistryEntry> registered_gate_at(const Registry& registry, const std::filesystem::path& folder);

// The refusal of a folder that is already a registered gate.
std::string already_a_gate_text(const RegistryEntry& entry);

// register_instance for a folder that must not be a gate yet: refused (kind
// Other, already_a_gate_text) when registered_gate_at finds one, tested under
// the same registry lock as the registration, so one folder is never
// registered twice. Gives the id the gate is registered under (a copied
// gate's derived id); a failed save fails with its error.
Result<std::string> register_new_instance(AppSt& state, const Instance& record, const std::string& folder_text,
                             const std::filesystem::path& registry_file);

}  // namespace qx
