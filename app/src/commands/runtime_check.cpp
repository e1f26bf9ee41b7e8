/*
 * Finds out which runtime libraries the game client lacks. The system folder is chosen first, then
 * the file names found there and in the client's folder are gathered into one lower-cased set.
 * Each package's files are looked up in that set, and packages with gaps go into the reply.
 * Filesystem errors while listing count as nothing found.
 */
#include "commands/runtime_check.hpp"

#include <set>
#include <system_error>

#include "base/utf8.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The entry of `folder` named `name` in any ASCII letter case that is a
// directory; of several, the smallest name, so the choice never depends on
// listing order.
std::optional<fs::path> find_subfolder(const fs::path& folder, std::string_view name) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::string wanted = ascii_lower(name);
  std::optional<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::string entry_name = it->path().filename().string();
    if (ascii_lower(entry_name) != wanted) continue;
    std::error_code type_error;
    if (!it->is_directory(type_error)) continue;
    // Names are compared as spelled on disk: with both "System32" and "SYSTEM32" present,
    // "SYSTEM32" wins, because 'Y' sorts before 'y'.
    if (!found || entry_name < found->filename().string()) found = it->path();
  }
  return found;
}

// The lower-cased names of the regular files of `folder` (links followed).
std::set<std::string> file_names_of(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return names;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code type_error;
    // A directory that happens to bear a library's name does not count as the library.
    if (it->is_regular_file(type_error)) names.insert(ascii_lower(it->path().filename().string()));
  }
  return names;
}

}  // namespace

const std::vector<RuntimePackageDef>& runtime_packages() {
  static const std::vector<RuntimePackageDef> packages = {
      {"vcredist", "VISUAL C++", {"msvcp140.dll", "vcruntime140.dll", "concrt140.dll"}},
      {"directx", "DIRECTX", {"d3dx9_43.dll"}},
  };
  return packages;
}

fs::path system_folder_of(const fs::path& windows) {
  // SysWOW64 goes first because 64-bit Windows keeps the 32-bit system libraries there; a 32-bit
  // Windows has only System32.
  if (auto wow = find_subfolder(windows, "SysWOW64")) return *wow;
  if (auto sys = find_subfolder(windows, "System32")) return *sys;
  return windows / "System32";
}

nlohmann::json check_runtimes_in(const fs::path& windows, const std::optional<fs::path>& client_dir) {
  fs::path system = system_folder_of(windows);
  std::set<std::string> present = file_names_of(system);
  std::error_code error;
  // A library counts as present if either folder has it; names found in both stay single in the
  // set.
  if (client_dir && fs::is_directory(*client_dir, error)) present.merge(file_names_of(*client_dir));
  nlohmann::json packages = nlohmann::json::array();
  for (const auto& package : runtime_packages()) {
    nlohmann::json missing = nlohmann::json::array();
    for (std::string_view file : package.files) {
      if (!present.contains(ascii_lower(file))) missing.push_back(file);
    }
    // Only incomplete packages are listed. With msvcp140.dll and vcruntime140.dll in the system
    // folder and d3dx9_43.dll in the client's, the reply holds just "vcredist", missing
    // concrt140.dll, and ok is false.
    if (!missing.empty()) packages.push_back({{"id", package.id}, {"label", package.label}, {"missing", missing}});
  }
  // Worked out before `packages` is moved into the reply.
  bool ok = packages.empty();
  return nlohmann::json{{"checked_in", utf8_lossy(system.string())}, {"ok", ok}, {"packages", std::move(packages)}};
}

}  // namespace qx
