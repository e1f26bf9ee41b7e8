// Which runtime libraries of the game client are missing: the table of
// runtime packages and the search for their files in the system folder of a
// Windows folder and, optionally, the client's own folder.
//
// Folder and file names are matched without regard to ASCII letter case, as
// Windows does (a Wine prefix keeps "syswow64" and "D3DX9_43.DLL" alike).
// Pure file reads; any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qx {

struct RuntimePackageDef {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> files;
};

// "vcredist" ("VISUAL C++": msvcp140.dll, vcruntime140.dll, concrt140.dll),
// then "directx" ("DIRECTX": d3dx9_43.dll).
const std::vector<RuntimePackageDef>& runtime_packages();

// The folder searched for the system's libraries: the subfolder "SysWOW64"
// of `windows` when one is a directory, else its subfolder "System32" (the
// existing spelling when there is one; else exactly "System32").
std::filesystem::path system_folder_of(const std::filesystem::path& windows);

// The RuntimeReply {checked_in, ok, packages}: checked_in the system folder
// of `windows` as text (invalid UTF-8 replaced by U+FFFD); packages one {id, label, missing} per package with a
// library that is a regular file (links followed) neither in `client_dir`
// (when given and a directory) nor in the system folder, libraries in table
// order; ok when there is none. Unreadable or missing folders hold nothing;
// never fails.
nlohmann::json check_runtimes_in(const std::filesystem::path& windows,
                                 const std::optional<std::filesystem::path>& client_dir);

}  // namespace qx
