// Folders as file:// addresses, the form the desktop's opener takes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qx {

// "file://" and the folder's absolute, canonical path (links resolved), each
// byte outside A-Z a-z 0-9 - . _ ~ / written as %XX (upper-case hex). Nothing
// when the path does not name an existing directory. Any thread may call.
std::optional<std::string> folder_file_uri(const std::filesystem::path& folder);

}  // namespace qx
