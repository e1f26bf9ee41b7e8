// The publisher tool (tests/tools/qx-publish) as the tests call it: builds
// signed mirror trees from folders of files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qx::test {

// The path of the publisher tool: the one built beside the tests, or the one
// the build names (QX_PUBLISHER).
std::filesystem::path publisher_path();

// Runs the publisher with the given arguments; throws std::runtime_error when
// it fails.
void run_publisher(const std::vector<std::string>& args);

}  // namespace qx::test
