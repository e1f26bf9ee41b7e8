/*
 * Checks `check_runtimes_in` against real folders on disk, comparing its whole JSON answer instead
 * of single fields. A table drives one loop: each row's entries are laid out in a new temporary
 * folder, the check runs on it, and the answer must equal JSON built from the same row. The two
 * helpers build the package objects that rows list as missing, so a row with an empty list expects
 * `ok` to be true.
 */
#include "commands/runtime_check.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::put_file;

// The order of `missing` matters, since JSON arrays compare element by element: rows list
// msvcp140, vcruntime140, then concrt140. Passing a vector keeps the field an array even for one
// name.
json vcredist(std::vector<std::string> missing) {
  return {{"id", "vcredist"}, {"label", "VISUAL C++"}, {"missing", missing}};
}
json directx() { return {{"id", "directx"}, {"label", "DIRECTX"}, {"missing", {"d3dx9_43.dll"}}}; }

// Each case builds a Windows folder from scratch: the files to create (a
// trailing "/" makes a folder), the `dir` given, and the exact answer, with
// "W" standing for the Windows folder and "D" for the client folder.
TEST(RuntimeCheckTest, AnswersThePackageRowsForEachFolderTable) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::optional<std::string> dir;
    // Relative to the temporary folder and spelled as on disk: the Wine row expects "W/syswow64",
    // not "W/SysWOW64".
    std::string checked_in;
    // Order counts here too: the vcredist object comes before the directx one when both are
    // missing.
    json packages;
  } cases[] = {
      {"all present in SysWOW64",
       {"SysWOW64/msvcp140.dll", "SysWOW64/vcruntime140.dll", "SysWOW64/concrt140.dll", "SysWOW64/d3dx9_43.dll",
        "System32/"},
       std::nullopt, "W/SysWOW64", json::array()},
      {"SysWOW64 wins over System32 even when it holds nothing",
       {"SysWOW64/", "System32/msvcp140.dll", "System32/vcruntime140.dll", "System32/concrt140.dll",
        "System32/d3dx9_43.dll"},
       std::nullopt, "W/SysWOW64",
       {vcredist({"msvcp140.dll", "vcruntime140.dll", "concrt140.dll"}), directx()}},
      {"no SysWOW64: System32; only DirectX missing",
       {"System32/msvcp140.dll", "System32/vcruntime140.dll", "System32/concrt140.dll"}, std::nullopt,
       "W/System32", {directx()}},
      {"a file named SysWOW64 is not the folder",
       {"SysWOW64", "System32/msvcp140.dll", "System32/vcruntime140.dll", "System32/concrt140.dll",
        "System32/d3dx9_43.dll"},
       std::nullopt, "W/System32", json::array()},
      {"folder and library names in any letter case (a Wine prefix)",
       {"syswow64/MSVCP140.DLL", "syswow64/VcRuntime140.dll", "syswow64/concrt140.DLL", "system32/d3dx9_43.dll"},
       std::nullopt, "W/syswow64", {directx()}},
      {"a folder with a library's name does not count",
       {"SysWOW64/msvcp140.dll/", "SysWOW64/vcruntime140.dll", "SysWOW64/concrt140.dll", "SysWOW64/d3dx9_43.dll"},
       std::nullopt, "W/SysWOW64", {vcredist({"msvcp140.dll"})}},
      {"a library only in dir is present",
       {"SysWOW64/msvcp140.dll", "SysWOW64/concrt140.dll", "D/VCRUNTIME140.dll", "D/d3dx9_43.dll"}, "D",
       "W/SysWOW64", json::array()},
      {"dir naming a file is ignored",
       {"SysWOW64/msvcp140.dll", "SysWOW64/concrt140.dll", "SysWOW64/vcruntime140.dll", "notdir"}, "notdir",
       "W/SysWOW64", {directx()}},
      {"dir naming a missing folder is ignored", {"SysWOW64/d3dx9_43.dll"}, "D",
       "W/SysWOW64", {vcredist({"msvcp140.dll", "vcruntime140.dll", "concrt140.dll"})}},
      {"no Windows folder at all", {}, std::nullopt, "W/System32",
       {vcredist({"msvcp140.dll", "vcruntime140.dll", "concrt140.dll"}), directx()}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::path windows = dir / "W";
    for (const auto& entry : c.entries) {
      // Client entries sit beside the Windows folder, not in it: "D/d3dx9_43.dll" keeps its prefix
      // and lands in D, while "System32/" becomes W/System32. With no entries, W itself is never
      // created.
      fs::path base = entry.starts_with("D/") || entry == "notdir" ? dir.path() : windows;
      if (entry.ends_with("/")) {
        fs::create_directories(base / entry);
      } else {
        put_file(base / entry, "x");
      }
    }
    std::optional<fs::path> client_dir;
    // Set even when nothing was created at that path, which is how the missing-folder row gets its
    // input.
    if (c.dir) client_dir = dir / *c.dir;
    json expected = {{"checked_in", (dir / c.checked_in).string()},
                     {"ok", c.packages.empty()},
                     {"packages", c.packages}};
    EXPECT_EQ(check_runtimes_in(windows, client_dir), expected) << c.name;
  }
}

}  // namespace
}  // namespace qx
