// The outside actions through the headless driver: opening an allowed web
// page or a product's folder, the runtime check against the environment's
// Windows folder, and choosing a product's folder with the dialog.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_process.hpp"
#include "commands/allowed_urls.hpp"
#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HeadlessProcess;
using test::put_file;

// Gives each test a temporary folder with a driver installed in it, and starts that driver as a
// separate process. Tests send it commands and then look at two things: the reply, and the
// platform lines that tell which outside action was asked for. Drivers started within one test
// share the settings folder.
class SystemServicesTest : public ::testing::Test {
 protected:
  // Installs into dir_, which must already be constructed at this point.
  SystemServicesTest() : exe_(test::install_driver(dir_ / "bin")) {}

  // A driver with its own settings folder; `env` adds variables.
  std::unique_ptr<HeadlessProcess> driver(std::vector<std::string> env = {}) {
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "xdg").string());
    // The mirrors are on the loopback address, so requests to them stay on this machine.
    env.push_back("QUILLARC_MIRRORS=http://127.0.0.1:9");
    return std::make_unique<HeadlessProcess>(exe_, std::vector<std::string>{}, env);
  }
  // Numbers the calls from 1, counting on across the drivers of a test, so no id is used twice.
  json call(HeadlessProcess& d, const std::string& cmd, const json& args = json::object()) {
    return d.call(++id_, cmd, args);
  }
  // The platform lines of one kind printed so far.
  static std::vector<json> platform_calls(const HeadlessProcess& d, const std::string& what) {
    std::vector<json> out;
    // Lines without a "platform" key read as "" here and are passed over.
    for (const auto& line : d.others()) {
      if (line.value("platform", "") == what) out.push_back(line);
    }
    return out;
  }
  // Sets the folder dialog's answer first, so that create_instance takes `gate` as its folder.
  // Returns the id of the new instance; later commands on this driver find the gate open.
  std::string make_gate(HeadlessProcess& d, const fs::path& gate) {
    fs::create_directories(gate);
    EXPECT_EQ(call(d, "__pick", {{"path", gate.string()}})["ok"], nullptr);
    json made = call(d, "create_instance", {{"name", "Main"}});
    EXPECT_TRUE(made["ok"].is_object()) << made;
    return made["ok"].value("id", "");
  }
  // Lies under the XDG_CONFIG_HOME that driver() passes, so it is the file the driver itself
  // writes.
  fs::path config_file() const { return dir_ / "xdg" / "Quillarc" / "config.json"; }

  // Must stay declared before exe_: members are initialised in this order, and exe_ is made from
  // dir_.
  test::TempDir dir_;
  fs::path exe_;
  int id_ = 0;
};

TEST_F(SystemServicesTest, OpenUrlHandsOnlyAllowedAddressesToThePlatform) {
  auto d = driver();
  std::vector<json> expected;
  for (const char* url : allowed_urls()) {
    json answer = call(*d, "open_url", {{"url", url}});
    EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_null()) << answer;
    expected.push_back({{"platform", "open_url"}, {"url", url}});
  }
  // An address must match the list as a whole text. Each allowed one is tried with a slash added,
  // with one letter in the other case and with a query added, and all three are refused.
  for (const char* url : allowed_urls()) {
    std::string text = url;
    std::string other_case = text;
    // Flip the last letter's case: hosts aside, a different text.
    for (auto it = other_case.rbegin(); it != other_case.rend(); ++it) {
      // The cast matters because isalpha is undefined for a negative char.
      if (std::isalpha(static_cast<unsigned char>(*it))) {
        *it = static_cast<char>(std::islower(static_cast<unsigned char>(*it)) ? std::toupper(*it) : std::tolower(*it));
        // One changed letter is enough: a text ending in "ab1" would end in "aB1".
        break;
      }
    }
    for (const std::string& refused : {text + "/", other_case, text + "?utm_source=x"}) {
      EXPECT_EQ(call(*d, "open_url", {{"url", refused}})["err"], "url not allowed") << refused;
    }
  }
  // rfind with position 0 finds the text only at the very start, so this tests a prefix and leaves
  // the rest of the message open.
  EXPECT_EQ(call(*d, "open_url", {{"url", nullptr}})["err"].get<std::string>().rfind("invalid args `url`", 0), 0u);
  // One line for each allowed address, in list order, and none from the refused ones.
  EXPECT_EQ(platform_calls(*d, "open_url"), expected) << "refused addresses start nothing";
  EXPECT_EQ(d->finish(), 0);
}

TEST_F(SystemServicesTest, OpenFolderHandsAnExistingGateFolderAsFileUri) {
  auto d = driver();
  EXPECT_EQ(call(*d, "open_folder", {{"product", "client"}})["ok"], nullptr);
  EXPECT_EQ(call(*d, "open_folder", {{"product", "velkor28"}})["ok"], nullptr);
  EXPECT_TRUE(platform_calls(*d, "open_folder").empty()) << "no folder, nothing started";

  // The space in the name is there to show the escaping in the URI.
  fs::path gate = dir_ / "games" / "gate one";
  make_gate(*d, gate);
  EXPECT_EQ(call(*d, "open_folder", {{"product", "client"}})["ok"], nullptr);
  // This key starts nothing: the list below holds only the line of the call before it.
  EXPECT_EQ(call(*d, "open_folder", {{"product", "../client"}})["ok"], nullptr);
  // The URI carries the real path with links resolved and the space as %20, while "path" keeps the
  // folder as it was given.
  std::string uri = "file://" + fs::canonical(dir_.path()).string() + "/games/gate%20one";
  EXPECT_EQ(platform_calls(*d, "open_folder"),
            (std::vector<json>{{{"platform", "open_folder"}, {"path", gate.string()}, {"uri", uri}}}));
  EXPECT_EQ(d->finish(), 0);
}

TEST_F(SystemServicesTest, CheckRuntimesSearchesWindirElseTheWinePrefix) {
  put_file(dir_ / "win" / "SysWOW64" / "msvcp140.dll", "x");
  // Placed only in System32, so it is still reported missing: the folder checked is SysWOW64.
  put_file(dir_ / "win" / "System32" / "d3dx9_43.dll", "x");
  // A DLL in the folder passed as `dir` counts as present, though the Windows folder lacks it.
  put_file(dir_ / "client" / "vcruntime140.dll", "x");
  // Upper and mixed case names must match too, as the empty package list for the Wine prefix
  // shows.
  put_file(dir_ / "wine" / "drive_c" / "windows" / "syswow64" / "MSVCP140.DLL", "x");
  put_file(dir_ / "wine" / "drive_c" / "windows" / "syswow64" / "vcruntime140.dll", "x");
  put_file(dir_ / "wine" / "drive_c" / "windows" / "syswow64" / "Concrt140.dll", "x");
  put_file(dir_ / "wine" / "drive_c" / "windows" / "syswow64" / "d3dx9_43.dll", "x");
  json directx = {{"id", "directx"}, {"label", "DIRECTX"}, {"missing", {"d3dx9_43.dll"}}};
  {
    auto d = driver({"WINDIR=" + (dir_ / "win").string()});
    json reply = call(*d, "check_runtimes", {{"dir", (dir_ / "client").string()}})["ok"];
    json vcredist = {{"id", "vcredist"}, {"label", "VISUAL C++"}, {"missing", {"concrt140.dll"}}};
    EXPECT_EQ(reply, (json{{"checked_in", (dir_ / "win" / "SysWOW64").string()},
                           {"ok", false},
                           {"packages", {vcredist, directx}}}));
    // Without `dir` the client folder is not searched, so vcruntime140.dll joins concrt140.dll as
    // missing.
    reply = call(*d, "check_runtimes", {{"dir", nullptr}})["ok"];
    EXPECT_EQ(reply["packages"][0]["missing"], (json{"vcruntime140.dll", "concrt140.dll"}));
    EXPECT_EQ(d->finish(), 0);
  }
  // WINDIR unset: the driver inherits this process's environment.
  const char* windir = std::getenv("WINDIR");
  // Copied before unsetenv, since the text getenv points to may not outlive a change of the
  // environment.
  std::string saved = windir != nullptr ? windir : "";
  ::unsetenv("WINDIR");
  {
    auto d = driver({"WINEPREFIX=" + (dir_ / "wine").string()});
    EXPECT_EQ(call(*d, "check_runtimes")["ok"],
              (json{{"checked_in", (dir_ / "wine" / "drive_c" / "windows" / "syswow64").string()},
                    {"ok", true},
                    {"packages", json::array()}}));
    EXPECT_EQ(d->finish(), 0);
  }
  // Restored only if it was set before; the pointer is tested because an empty `saved` could also
  // mean a variable set to nothing.
  if (windir != nullptr) ::setenv("WINDIR", saved.c_str(), 1);
}

TEST_F(SystemServicesTest, PickDirRefusesBeforeTheDialogAndStoresAChoiceAtOnce) {
  auto d = driver();
  // Counts afresh on each call, so a test can compare the number before and after a command.
  auto dialogs = [&] { return platform_calls(*d, "folder_dialog").size(); };
  // No gate: "ragexe" may choose its own folder.
  EXPECT_EQ(call(*d, "__pick", {{"path", (dir_ / "rag").string()}})["ok"], nullptr);
  EXPECT_EQ(call(*d, "pick_dir", {{"product", "ragexe"}})["ok"], (dir_ / "rag").string());
  ASSERT_EQ(dialogs(), 1u);
  EXPECT_EQ(platform_calls(*d, "folder_dialog")[0]["title"], "QUILLARC · choose the ragexe folder");
  EXPECT_EQ(json::parse(test::get_file(config_file()))["install_dirs"]["ragexe"], (dir_ / "rag").string());

  make_gate(*d, dir_ / "gate");
  // Taken after make_gate, so dialogs raised while creating the gate stay out of the comparison.
  std::size_t before = dialogs();
  // "ragexe" was accepted above; with a gate open it is refused, since it then belongs in the
  // gate.
  struct Refusal {
    const char* product;
    const char* text;
  } refusals[] = {
      {"client", "no gate is open, pick one from the GATE menu"},
      {"translation", "no gate is open, pick one from the GATE menu"},
      {"ragexe", "a gate is open, so the Ragexe installs into it"},
      {"../x", "invalid product key: ../x"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(call(*d, "pick_dir", {{"product", r.product}})["err"], r.text) << r.product;
  }
  EXPECT_EQ(dialogs(), before) << "no dialog for a refusal";

  std::string stored = test::get_file(config_file());
  // A null path stands for a cancelled dialog. The dialog does open, so the count rises by one,
  // but the settings file keeps its text.
  EXPECT_EQ(call(*d, "__pick", {{"path", nullptr}})["ok"], nullptr);
  EXPECT_EQ(call(*d, "pick_dir", {{"product", "velkor28"}})["ok"], nullptr);
  EXPECT_EQ(dialogs(), before + 1);
  EXPECT_EQ(test::get_file(config_file()), stored) << "a cancelled dialog stores nothing";

  // The second choice replaces the first, and the ragexe folder stored earlier survives both
  // saves.
  for (const char* chosen : {"quill-a", "quill-b"}) {
    EXPECT_EQ(call(*d, "__pick", {{"path", (dir_ / chosen).string()}})["ok"], nullptr);
    EXPECT_EQ(call(*d, "pick_dir", {{"product", "velkor28"}})["ok"], (dir_ / chosen).string());
    json saved = json::parse(test::get_file(config_file()));
    EXPECT_EQ(saved["install_dirs"]["velkor28"], (dir_ / chosen).string()) << "saved at once";
    EXPECT_EQ(saved["install_dirs"]["ragexe"], (dir_ / "rag").string());
  }
  EXPECT_EQ(platform_calls(*d, "folder_dialog").back()["title"], "QUILLARC · choose the velkor28 folder");
  EXPECT_EQ(d->finish(), 0);
}

}  // namespace
}  // namespace qx
