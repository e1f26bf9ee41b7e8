// End-to-end checks of the application core through the headless driver, in
// a temporary settings folder.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/headless_process.hpp"
#include "core/app.hpp"
#include "support/gate_fixture.hpp"

namespace qx {
namespace {

using nlohmann::json;
using test::GateDir;
using test::get_file;
using test::HeadlessProcess;
using test::put_file;

// The exact bytes config.json holds after a set_settings call in a fresh folder that sends only
// workers 0: a fixed key order that is not alphabetical, two-space indent, null for values never
// set, {} for empty maps and no line break at the end. The 1 for workers is that 0 raised to the
// lowest count. It is compared as a string, so a new key, another order or other spacing in the
// saved form has to be matched here.
constexpr std::string_view kDefaultForm =
    "{\n"
    "  \"install_dirs\": {},\n"
    "  \"workers\": 1,\n"
    "  \"time_format\": null,\n"
    "  \"skin\": null,\n"
    "  \"quill_skip\": null,\n"
    "  \"lang_skip\": null,\n"
    "  \"lang_skip_prere\": null,\n"
    "  \"update_channel\": null,\n"
    "  \"lang_skip_gate\": {}\n"
    "}";

// GoogleTest builds a new fixture for each test, so settings never leak from one test to the next.
// Drivers started one after another inside a test share dir_, and that is how the tests see what
// an earlier run left on disk.
class HeadlessTest : public ::testing::Test {
 protected:
  HeadlessTest() : exe_(test::install_driver(dir_ / "bin")) {}

  // The mirror address is a loopback port that refuses connections, so start-up does not depend on
  // the network. XDG_CONFIG_HOME moves the settings under dir_, and settings_dir() has to follow
  // it.
  std::unique_ptr<HeadlessProcess> start(const std::vector<std::string>& args = {}) {
    return std::make_unique<HeadlessProcess>(
        exe_, args, std::vector<std::string>{"XDG_CONFIG_HOME=" + (dir_ / "xdg").string(),
                                             "QUILLARC_MIRRORS=http://127.0.0.1:9/a"});
  }
  std::filesystem::path settings_dir() const { return dir_ / "xdg" / "Quillarc"; }
  std::filesystem::path config() const { return settings_dir() / "config.json"; }

  // dir_ must stay declared before exe_: members are initialised in declaration order, and the
  // initialiser of exe_ builds its path from dir_.
  GateDir dir_;
  std::filesystem::path exe_;
};

TEST_F(HeadlessTest, AppVersionAnswersAndNamesAreCaseSensitive) {
  auto driver = start();
  EXPECT_EQ(driver->call(1, "app_version"), (json{{"id", 1}, {"ok", kAppVersion}}));
  // Differs from the known command by its capital A alone; the error gives the name back as it was
  // sent.
  json unknown = driver->call(2, "App_version");
  ASSERT_TRUE(unknown.contains("err")) << unknown;
  EXPECT_EQ(unknown["err"], "command App_version not found");
  EXPECT_EQ(driver->finish(), 0);
}

TEST_F(HeadlessTest, SetSettingsWritesTheExactFormAndRefusesBadWorkers) {
  auto driver = start();
  // Zero is a valid number for workers and is stored as 1, unlike the values below, which are
  // refused with an error.
  EXPECT_EQ(driver->call(1, "set_settings", {{"workers", 0}}), (json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(get_file(config()), kDefaultForm);

  // A fraction, a negative number, a number as text and a boolean: none is converted or clamped,
  // and each error has to name the field.
  for (const json& bad : {json(4.5), json(-1), json("4"), json(true)}) {
    json answer = driver->call(2, "set_settings", {{"workers", bad}});
    ASSERT_TRUE(answer.contains("err")) << bad;
    EXPECT_NE(answer["err"].get<std::string>().find("workers"), std::string::npos) << answer;
  }
  EXPECT_EQ(get_file(config()), kDefaultForm) << "a refused call stores nothing";

  json settings = driver->call(3, "get_settings");
  // The file still holds null for time_format, skin and update_channel; the answer fills in their
  // defaults, while workers is the stored 1. Comparing parsed objects says nothing about key
  // order, so the raw line is searched as well.
  EXPECT_EQ(settings["ok"],
            (json{{"workers", 1}, {"time_format", "12h"}, {"skin", "realm"}, {"update_channel", "stable"}}));
  // Free objects go out with their keys in ascending order.
  EXPECT_NE(driver->raw_lines().back().find(
                R"({"skin":"realm","time_format":"12h","update_channel":"stable","workers":1})"),
            std::string::npos)
      << driver->raw_lines().back();
  EXPECT_EQ(driver->finish(), 0);
}

TEST_F(HeadlessTest, UnreadableSettingsGiveDefaultsAndStayUntouched) {
  // Used only in its truncated form. Cutting 7 characters takes off "beta" with its quotes and the
  // closing brace, so the text ends after "update_channel": and is no longer JSON.
  const std::string valid =
      R"({"install_dirs": {"ragexe": "/x"}, "workers": 4, "skin": "cosmic", "update_channel": "beta"})";
  // Each text must give the full defaults. The truncated one shows that nothing is salvaged from
  // text that does not parse: its skin "cosmic" comes back as "realm". 4.0 counts as wrong
  // although its value is whole, because it is written as a fraction.
  const std::vector<std::string> cases = {
      R"({"install_dirs": {}, "workers": 4, "workers": 12})",   // repeated key
      R"({"workers": [4], "skin": null})",                       // no install_dirs
      valid.substr(0, valid.size() - 7),                          // truncated
      R"({"install_dirs": {}, "workers": 4.0})",
      R"({"install_dirs": {}, "workers": -1})",
      R"({"install_dirs": {}, "skin": 3})",
      R"({"install_dirs": {"a": 1}})",
  };
  for (const auto& text : cases) {
    put_file(config(), text);
    auto driver = start();
    json answer = driver->call(1, "get_settings");
    EXPECT_EQ(answer["ok"],
              (json{{"workers", 8}, {"time_format", "12h"}, {"skin", "realm"}, {"update_channel", "stable"}}))
        << text;
    EXPECT_EQ(driver->finish(), 0);
    // Neither the start, nor get_settings, nor the shutdown may write the file; the bytes stay
    // until something is saved.
    EXPECT_EQ(get_file(config()), text);
  }
  // The same file, complete, is read as it stands (workers unclamped).
  put_file(config(), R"({"install_dirs": {}, "workers": 40, "skin": "odd", "unknown": [1, {"x": 2}]})");
  auto driver = start();
  json answer = driver->call(1, "get_settings");
  // Reading is more lenient than set_settings: 40 workers and the skin "odd" pass through
  // unchanged, and the unknown key with its nested value does not spoil the rest.
  EXPECT_EQ(answer["ok"], (json{{"workers", 40}, {"time_format", "12h"}, {"skin", "odd"}, {"update_channel", "stable"}}));
  EXPECT_EQ(driver->finish(), 0);
}

// One wrong-typed value costs only itself: the player's folders, channel
// and skips survive the next save, and the old bytes are kept once as
// "config.json.bad".
TEST_F(HeadlessTest, SettingsThatDoNotReadWholeKeepWhatReadsAndAreKeptAsBad) {
  // The values that must survive in every case. They are spliced into the damaged texts and
  // compared with the saved file at the end, so a key added here is tested on both sides.
  const json kept = {{"install_dirs", {{"ragexe", "/games/ro"}, {"velkor28", "/games/q"}}},
                     {"quill_skip", "0123456789abcdef0123456789abcdef01234567"},
                     {"lang_skip_prere", "7"},
                     {"update_channel", "beta"},
                     {"lang_skip_gate", {{"ab12cd34:translation", "3"}}}};
  struct Case {
    std::string name;
    std::string text;
    json settings;  // get_settings
  };
  // Strips the outer braces, so that {"a":1} becomes "a":1 and more members can be added as text.
  // The damaged files are put together by hand because a json object cannot hold the same key
  // twice.
  const std::string body = kept.dump().substr(1, kept.dump().size() - 2);
  json others = kept;
  // The wrong-typed folder case writes its own install_dirs; leaving the key in here would repeat
  // it and test something else.
  others.erase("install_dirs");
  const std::string rest = others.dump().substr(1, others.dump().size() - 2);
  // Only the damaged value falls back. Workers as text gives 8 while the skin stays "cosmic"; a
  // repeated skin gives "realm", neither of its two values, while workers stays 4; a folder of the
  // wrong type drops that one entry.
  const std::vector<Case> cases = {
      {"workers as text", "{" + body + R"(, "workers": "4", "skin": "cosmic"})",
       {{"workers", 8}, {"time_format", "12h"}, {"skin", "cosmic"}, {"update_channel", "beta"}}},
      {"a repeated key", "{" + body + R"(, "skin": "cosmic", "skin": "minimal-dark", "workers": 4})",
       {{"workers", 4}, {"time_format", "12h"}, {"skin", "realm"}, {"update_channel", "beta"}}},
      {"a wrong-typed folder",
       R"({"install_dirs": {"client": 5, "ragexe": "/games/ro", "velkor28": "/games/q"}, )" + rest + "}",
       {{"workers", 8}, {"time_format", "12h"}, {"skin", "realm"}, {"update_channel", "beta"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the config.json.bad of the case before, which would otherwise stand in for this
    // case's copy.
    std::filesystem::remove_all(settings_dir());
    put_file(config(), c.text);
    auto driver = start();
    EXPECT_EQ(driver->call(1, "get_settings")["ok"], c.settings);
    // Two saves on purpose. The first sets the damaged file aside and writes a good one; if the
    // second did the same, config.json.bad would hold that good file and the comparison below
    // would fail.
    EXPECT_EQ(driver->call(2, "set_settings", {{"timeFormat", "24h"}})["ok"], nullptr);
    EXPECT_EQ(driver->call(3, "set_settings", {{"timeFormat", "12h"}})["ok"], nullptr);
    EXPECT_EQ(driver->finish(), 0);
    EXPECT_EQ(get_file(settings_dir() / "config.json.bad"), c.text) << "kept once, before the first save";
    json saved = json::parse(get_file(config()));
    // install_dirs is compared whole, so in the folder case the entry "client" must be gone from
    // the saved file too.
    for (const auto& [key, value] : kept.items()) EXPECT_EQ(saved[key], value) << key;
    EXPECT_EQ(saved["time_format"], "12h");
  }
}

// Settings and gate list files that are no regular files, or too large, read
// as unreadable: the start neither waits on a pipe nor reads a device without
// end. The first save keeps the thing aside as "<file>.bad".
TEST_F(HeadlessTest, StateFilesThatAreNoFilesOrTooLargeDoNotHoldUpTheStart) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    // Tells whether the thing kept as ".bad" must still be a link, which shows that the link
    // itself was moved and not its target copied.
    bool is_link = false;
  };
  const std::vector<Case> cases = {
      {"a pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
       true},
      {"too large", [](const std::filesystem::path& p) {
         // Valid JSON with the required install_dirs, padded with 17 MiB of spaces (17 << 20 =
         // 17,825,792 bytes), so size is the only reason left to treat it as unreadable.
         put_file(p, R"({"install_dirs": {}, "pad": ")" + std::string(17u << 20, ' ') + "\"}");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(settings_dir());
    std::filesystem::create_directories(settings_dir());
    c.make(config());
    // The gate list gets the same treatment as the settings, so both files are met in one start.
    c.make(settings_dir() / "instances.json");
    auto driver = start();
    EXPECT_EQ(driver->call(1, "get_settings")["ok"],
              (json{{"workers", 8}, {"time_format", "12h"}, {"skin", "realm"}, {"update_channel", "stable"}}));
    EXPECT_EQ(driver->call(2, "list_instances")["ok"]["instances"], json::array());
    // Each file is set aside by its own first save: this call writes config.json, and
    // create_instance further down writes instances.json.
    EXPECT_EQ(driver->call(3, "set_settings", {{"workers", 3}})["ok"], nullptr);
    std::filesystem::create_directories(dir_ / "gate");
    // create_instance is sent with a name and no path, so the folder has to be supplied by this
    // call beforehand.
    EXPECT_EQ(driver->call(4, "__pick", {{"path", (dir_ / "gate").string()}})["ok"], nullptr);
    EXPECT_EQ(driver->call(5, "create_instance", {{"name", "Main"}})["ok"]["name"], "Main");
    EXPECT_EQ(driver->finish(), 0);
    for (const std::string name : {"config.json", "instances.json"}) {
      const auto bad = settings_dir() / (name + ".bad");
      // symlink_status looks at the name itself. Plain status would follow the link to /dev/zero
      // and could not tell a kept link from its target.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(settings_dir() / name))) << name;
      EXPECT_EQ(std::filesystem::is_symlink(std::filesystem::symlink_status(bad)), c.is_link) << name;
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(bad))) << name;
    }
    EXPECT_EQ(json::parse(get_file(config()))["workers"], 3);
    EXPECT_EQ(json::parse(get_file(settings_dir() / "instances.json"))["instances"].size(), 1u);
  }
}

TEST_F(HeadlessTest, LogRotatesPastTheLimitAndFlattensLineBreaks) {
  auto driver = start();
  // With its line break each such line takes 1001 bytes in the log. 262 of them make 262,262
  // bytes, just past the limit of 262,144, so 300 lines are enough for one rotation.
  const std::string line(1000, 'x');
  int id = 0;
  for (int i = 0; i < 300; ++i) ASSERT_EQ(driver->call(++id, "append_log", {{"line", line}})["ok"], nullptr);
  // Each of the two break bytes turns into a space, which gives "a  b" and a line break: 5 bytes.
  ASSERT_EQ(driver->call(++id, "append_log", {{"line", "a\r\nb"}})["ok"], nullptr);
  EXPECT_EQ(driver->finish(), 0);

  // The log lies beside the executable.
  auto log = exe_.parent_path() / "quillarc.log";
  auto old = exe_.parent_path() / "quillarc.log.old";
  ASSERT_TRUE(std::filesystem::exists(old));
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_GT(std::filesystem::file_size(old), 262'144u);
  // The realm backdrop task of start-up logs one line of its own, at a time
  // of its own.
  auto without_realm_line = [](const std::string& text) {
    // Goes line by line, each with its line break; a last line without one runs to the end of the
    // text. The start-up line has to be taken out because it may land in either file and would
    // upset the byte counts below.
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      // 20 is the length of the prefix, including its last space; a change to that text needs a
      // change here.
      if (text.compare(at, 20, "realm backdrop loop ") != 0) kept.append(text, at, end - at);
      at = end;
    }
    return kept;
  };
  std::string current = without_realm_line(get_file(log));
  // What remains is a whole number of 1001-byte lines plus the 5 bytes of the short one, so no
  // line was cut and nothing such as a time is put before the text.
  EXPECT_EQ(current.size() % 1001, 5u);
  EXPECT_TRUE(current.ends_with("\na  b\n") || current == "a  b\n") << current.substr(current.size() - 20);
  // Both files together hold 300 * 1001 + 5 = 300,305 bytes: the rotation neither lost nor doubled
  // a line.
  EXPECT_EQ(without_realm_line(get_file(old)).size() + current.size(), 300u * 1001 + 5);
}

// What the page appends reaches the log as printable text: its control bytes
// are shown by their value, its UTF-8 text stays.
TEST_F(HeadlessTest, AppendedLineReachesTheLogAsPrintableText) {
  auto driver = start();
  // The NUL is added as a single char, because a string built from a literal would end at it.
  const std::string line = std::string("\x1b[2Jcleared\x07 nul:") + '\0' + " \xc3\xa9t\xc3\xa9";
  EXPECT_EQ(driver->call(1, "append_log", {{"line", line}})["ok"], nullptr);
  EXPECT_EQ(driver->finish(), 0);
  const std::string log = get_file(exe_.parent_path() / "quillarc.log");
  // The doubled backslashes stand for text: the log holds the four characters \x1b, not the escape
  // byte. The UTF-8 bytes above 0x7f must come through unchanged.
  EXPECT_NE(log.find("\\x1b[2Jcleared\\x07 nul:\\x00 \xc3\xa9t\xc3\xa9\n"), std::string::npos) << log;
  EXPECT_EQ(log.find_first_of(std::string("\x1b\x07") + '\0'), std::string::npos) << log;
}

// A log name that is not a file of the log's own (a link to an outside file,
// a second name of one, a pipe), beside the executable or in the settings
// folder, is replaced by a fresh log: the outside file keeps its bytes and
// every call still answers.
TEST_F(HeadlessTest, LogNameThatIsNotALoneRegularFileIsReplaced) {
  enum class Plant { Link, HardLink, Pipe };
  struct Case {
    const char* name;
    Plant plant;
    bool in_settings_folder;
  };
  const Case cases[] = {
      {"link beside the executable", Plant::Link, false},
      {"link in the settings folder", Plant::Link, true},
      {"hard link beside the executable", Plant::HardLink, false},
      {"pipe beside the executable", Plant::Pipe, false},
      {"pipe in the settings folder", Plant::Pipe, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all and not remove, as an earlier case may have left a folder with content under this
    // name.
    std::filesystem::remove_all(exe_.parent_path() / "quillarc.log");
    std::filesystem::remove_all(settings_dir());
    std::filesystem::create_directories(settings_dir());
    // The folder holds another one, so it cannot be taken away by a plain remove or by renaming a
    // file over it.
    if (c.in_settings_folder) {
      // A folder in the log's place beside the executable sends it on.
      std::filesystem::create_directories(exe_.parent_path() / "quillarc.log" / "x");
    }
    const auto log = (c.in_settings_folder ? settings_dir() : exe_.parent_path()) / "quillarc.log";
    const auto outside = dir_ / "outside.txt";
    put_file(outside, "outside\n");
    if (c.plant == Plant::Link) std::filesystem::create_symlink(outside, log);
    // Works only within one file system, which holds here because both names lie under dir_.
    if (c.plant == Plant::HardLink) std::filesystem::create_hard_link(outside, log);
    if (c.plant == Plant::Pipe) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
    }

    auto driver = start();
    // Opening a pipe for writing waits until somebody reads from it. Nobody does here, so an
    // answer to this call and the next shows that the log never got stuck on it.
    EXPECT_EQ(driver->call(1, "append_log", {{"line", "first line"}})["ok"], nullptr);
    EXPECT_EQ(driver->call(2, "app_version")["ok"], kAppVersion);
    EXPECT_EQ(driver->finish(), 0);
    EXPECT_EQ(get_file(outside), "outside\n");
    const auto status = std::filesystem::symlink_status(log);
    ASSERT_TRUE(std::filesystem::is_regular_file(status));
    // One link means the log is no longer a second name of the outside file; the type check alone
    // would accept a hard link.
    EXPECT_EQ(std::filesystem::hard_link_count(log), 1u);
    EXPECT_NE(get_file(log).find("first line\n"), std::string::npos) << get_file(log);
  }
}

TEST_F(HeadlessTest, ResetAllForgetsGatesAndKeepsTheChannel) {
  // Sets values on both sides of the line: folders, workers, time format and lang_skip are to be
  // cleared, while the channel and the per-gate skips are to stay.
  put_file(config(), R"({"install_dirs": {"ragexe": "/g"}, "workers": 4, "time_format": "24h",
                        "update_channel": "beta", "lang_skip": "2", "lang_skip_gate": {"ab12cd34:translation": "3"}})");
  std::filesystem::create_directories(dir_ / "g1");
  std::filesystem::create_directories(dir_ / "g2");
  put_file(settings_dir() / "instances.json",
           json{{"active", "00000002"},
                {"instances",
                 {{{"id", "00000001"}, {"name", "A"}, {"path", (dir_ / "g1").string()}},
                  {{"id", "00000002"}, {"name", "B"}, {"path", (dir_ / "g2").string()}}}}}
               .dump());
  auto driver = start();
  // The count is of gates forgotten by this very call, so a repeated reset succeeds and answers 0.
  EXPECT_EQ(driver->call(1, "reset_all")["ok"], (json{{"forgot_gates", 2}}));
  EXPECT_EQ(driver->call(2, "reset_all")["ok"], (json{{"forgot_gates", 0}}));
  EXPECT_EQ(driver->call(3, "get_settings")["ok"],
            (json{{"workers", 8}, {"time_format", "12h"}, {"skin", "realm"}, {"update_channel", "beta"}}));
  EXPECT_EQ(driver->finish(), 0);

  json registry = json::parse(get_file(settings_dir() / "instances.json"));
  EXPECT_EQ(registry["active"], nullptr);
  EXPECT_EQ(registry["instances"], json::array());
  json cfg = json::parse(get_file(config()));
  EXPECT_EQ(cfg["install_dirs"], json::object());
  // The reset stores null and not the default number; the 8 in the answer above is filled in on
  // reading.
  EXPECT_EQ(cfg["workers"], nullptr);
  EXPECT_EQ(cfg["lang_skip"], nullptr);
  EXPECT_EQ(cfg["update_channel"], "beta");
  EXPECT_EQ(cfg["lang_skip_gate"], (json{{"ab12cd34:translation", "3"}}));
}

TEST_F(HeadlessTest, JobCommandsWithoutAJobAnswerNullAndCheckTheirArguments) {
  auto driver = start();
  // With no job running these calls are quietly accepted, so the page need not know whether a job
  // has just ended.
  EXPECT_EQ(driver->call(1, "cancel_job", {{"product", "client"}})["ok"], nullptr);
  EXPECT_EQ(driver->call(2, "set_paused", {{"product", "client"}, {"paused", true}})["ok"], nullptr);
  EXPECT_EQ(driver->call(3, "set_mirror_excluded", {{"host", "127.0.0.1:9"}, {"excluded", true}})["ok"], nullptr);
  // Arguments are checked even when there is no job to act on. Text and null are not taken for a
  // boolean, keys are case-sensitive, so "Product" counts as missing, and append_log insists on
  // its line.
  EXPECT_TRUE(driver->call(4, "set_paused", {{"product", "client"}, {"paused", "true"}}).contains("err"));
  EXPECT_TRUE(driver->call(5, "set_paused", {{"product", "client"}, {"paused", nullptr}}).contains("err"));
  EXPECT_TRUE(driver->call(6, "cancel_job", {{"Product", "client"}}).contains("err"));
  EXPECT_TRUE(driver->call(7, "append_log", json::object()).contains("err"));
  EXPECT_EQ(driver->finish(), 0);
}

TEST_F(HeadlessTest, MetaCommandsAnswer) {
  auto driver = start();
  // No such event comes, so the wait ends after its 50 ms with an error answer under its own id.
  EXPECT_EQ(driver->call(1, "__wait", {{"event", "qx://phase"}, {"match", {{"product", "client"}}}, {"timeout_ms", 50}}),
            (json{{"id", 1}, {"err", "timeout"}}));
  EXPECT_EQ(driver->call(2, "__pick", {{"path", "/tmp/x"}})["ok"], nullptr);
  EXPECT_EQ(driver->call(3, "__pick", {{"path", nullptr}})["ok"], nullptr);
  EXPECT_EQ(driver->call(4, "__focus", {{"focused", true}})["ok"], nullptr);
  // Sent raw, past call(), so the answer has to be fetched with next(). Its id is null because
  // none could be read from the line.
  driver->send_line("not json");
  auto bad = driver->next();
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["id"], nullptr);
  EXPECT_TRUE(bad->contains("err"));
  EXPECT_EQ(driver->finish(), 0);
}

TEST_F(HeadlessTest, StartSeedsTheGateMainFromTheClientFolder) {
  auto gate = dir_ / "client";
  // An installed client is set up by this file and by the "client" folder in the settings. No gate
  // list exists yet, so the start has to write it.
  put_file(gate / ".quillarc" / "installed.json", "{}");
  put_file(config(), json{{"install_dirs", {{"client", gate.string()}}}}.dump());
  auto driver = start();
  EXPECT_EQ(driver->call(1, "app_version")["ok"], kAppVersion);
  EXPECT_EQ(driver->finish(), 0);
  json registry = json::parse(get_file(settings_dir() / "instances.json"));
  ASSERT_EQ(registry["instances"].size(), 1u) << registry;
  EXPECT_EQ(registry["instances"][0]["name"], "Main");
  EXPECT_EQ(registry["instances"][0]["path"], gate.string());
  // The id is made at run time, so the active gate is compared with the entry and not with a fixed
  // value.
  EXPECT_EQ(registry["active"], registry["instances"][0]["id"]);
  EXPECT_TRUE(std::filesystem::exists(gate / ".quillarc" / "instance.json"));
}

// The cleanup after a self-update deletes only this executable's own
// "<exe>.old"; a leftover that is no other build goes at every start.
TEST_F(HeadlessTest, PostUpdateCleanupDeletesOnlyTheOwnOldCopy) {
  // Three targets: the executable's own leftover, the same file name in another folder, and
  // another name in the same folder. Only the first may go, so neither the name nor the folder is
  // enough alone.
  auto own_old = exe_.parent_path() / "quillarc-headless.old";
  auto other = dir_ / "other" / "quillarc-headless.old";
  auto stranger = exe_.parent_path() / "notes.txt";
  put_file(other, "keep");
  put_file(stranger, "keep");

  for (const auto& target : {other, stranger}) {
    auto driver = start({"postupdate", "--old", target.string()});
    EXPECT_EQ(driver->call(1, "app_version")["ok"], kAppVersion);
    // The cleanup may still be running after the first answer; without this pause the check that
    // the file stays could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(driver->finish(), 0);
    EXPECT_EQ(get_file(target), "keep") << target;
  }

  put_file(own_old, "old build");
  {
    auto driver = start({"postupdate", "--old", own_old.string()});
    // Here the file must vanish, so the test polls and goes on as soon as it has, with 5 seconds
    // as the upper bound.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::filesystem::exists(own_old) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(std::filesystem::exists(own_old));
    EXPECT_EQ(driver->finish(), 0);
  }

  // A leftover that is no other build (a second name of this one, a link)
  // goes at a start that is not a self-update's.
  for (const bool link : {false, true}) {
    // The link points at notes.txt, whose content is checked below: removing the leftover must not
    // touch its target. In the other case the file is a second name of the running executable.
    if (link) {
      std::filesystem::create_symlink(stranger, own_old);
    } else {
      std::filesystem::create_hard_link(exe_, own_old);
    }
    auto driver = start();
    EXPECT_EQ(driver->call(1, "app_version")["ok"], kAppVersion);
    // No polling here, unlike above: on an ordinary start the removal has to be done by the time
    // the first answer arrives.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(own_old)))
        << "removed before the first command is read";
    EXPECT_EQ(driver->finish(), 0);
    EXPECT_EQ(get_file(stranger), "keep");
  }

  // A folder of that name stays, and start-up goes on.
  std::filesystem::create_directories(own_old);
  {
    auto driver = start();
    EXPECT_EQ(driver->call(1, "app_version")["ok"], kAppVersion);
    EXPECT_EQ(driver->finish(), 0);
  }
  // The folder is empty, so a plain remove call would have deleted it; its survival shows that
  // folders are left out on purpose.
  EXPECT_TRUE(std::filesystem::is_directory(own_old));
}

}  // namespace
}  // namespace qx
