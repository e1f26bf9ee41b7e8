// quillarc's command line: what it takes, and the real program answering
// --help, --version and an unknown option without a display.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "command_line.hpp"

namespace qx::desktop {
namespace {

using Action = CommandLine::Action;

// Drives read_command_line directly, with no process started: a row gives the argv, whether the
// test flags are on, and the result wanted. The same flag appears with the hooks on and off, so
// "--main-key" is an unknown option in one row and lacks its value in another.
TEST(CommandLineTest, ReadsWhatTheProgramTakesAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> argv;
    bool test_hooks;
    Action want;
    // What is left once the test flags and their values are taken out: "q --main-key ab postupdate
    // --old /x/q.old" leaves "q postupdate --old /x/q.old".
    std::vector<std::string> args;  // the program's own, when it runs
    std::string problem;
  };
  const Case cases[] = {
      {{"q"}, false, Action::run, {"q"}, ""},
      {{"q", "--help"}, false, Action::help, {}, ""},
      {{"q", "-h"}, false, Action::help, {}, ""},
      {{"q", "--version"}, false, Action::version, {}, ""},
      {{"q", "--frobnicate"}, false, Action::refuse, {}, "unknown option '--frobnicate'"},
      {{"q", "stray"}, false, Action::refuse, {}, "unexpected argument 'stray'"},
      // The test flags exist in test builds only.
      {{"q", "--automation"}, false, Action::refuse, {}, "unknown option '--automation'"},
      {{"q", "--main-key", "ab"}, false, Action::refuse, {}, "unknown option '--main-key'"},
      {{"q", "--automation", "--main-key", "ab", "--translation-key", "cd"}, true, Action::run, {"q"}, ""},
      {{"q", "--main-key"}, true, Action::refuse, {}, "--main-key needs a value"},
      // A self-update starts the new build so, with or without the test flags.
      {{"q", "postupdate", "--old", "/x/quillarc.old", "--ready-fd", "3"}, false, Action::run,
       {"q", "postupdate", "--old", "/x/quillarc.old", "--ready-fd", "3"}, ""},
      {{"q", "--main-key", "ab", "postupdate", "--old", "/x/q.old"}, true, Action::run, {"q", "postupdate", "--old", "/x/q.old"}, ""},
      {{"q", "postupdate", "--old"}, false, Action::refuse, {}, "--old needs a value"},
      {{"q", "--old", "/x/q.old"}, false, Action::refuse, {}, "unknown option '--old'"},
      {{"q", "postupdate", "postupdate"}, false, Action::refuse, {}, "unexpected argument 'postupdate'"},
  };
  for (const Case& c : cases) {
    // The checks below don't print the row, so the trace puts its argv into any failure.
    SCOPED_TRACE(testing::PrintToString(c.argv));
    CommandLine line = read_command_line(c.argv, c.test_hooks);
    EXPECT_EQ(line.action, c.want);
    EXPECT_EQ(line.problem, c.problem);
    // The rows that don't run leave args empty as a filler, not as an expectation, so they are not
    // compared.
    if (c.want == Action::run) {
      EXPECT_EQ(line.args, c.args);
    }
  }
  // The table never looks at the values the flags carry. This call does, and gives the flags in
  // another order, with --automation last.
  CommandLine keys = read_command_line({"q", "--main-key", "ab", "--translation-key", "cd", "--automation"}, true);
  EXPECT_EQ(keys.main_key, "ab");
  EXPECT_EQ(keys.translation_key, "cd");
  EXPECT_TRUE(keys.automation);
}

struct Outcome {
  // Stays -1 unless the command exited normally, so it can't be mistaken for one of the exit codes
  // the tests expect.
  int status = -1;
  std::string out, err;
};

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the built quillarc with `args` and no display at all.
Outcome run_without_display(const std::string& args) {
  // A folder of its own per run: ctest runs these tests side by side.
  std::string pattern = (std::filesystem::path(testing::TempDir()) / "quillarc-command-line-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the path may be taken from pattern
  // only after this call.
  const char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr) << pattern;
  const std::filesystem::path dir = pattern;
  // The shell sees the paths in single quotes but args bare, so it splits "--main-key 00
  // --automation" into three words, and an empty args adds none. Both display variables are unset,
  // since either could lead to a display, and the configuration folder is the run's own.
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME='" + dir.string() + "' '" +
                              (std::filesystem::path(QX_BINARY_DIR) / "quillarc").string() + "' " + args + " >'" +
                              (dir / "out").string() + "' 2>'" + (dir / "err").string() + "' </dev/null";
  Outcome outcome;
  const int raw = std::system(command.c_str());
  // std::system returns a wait status and not the exit code: on Linux an exit with 2 arrives as
  // 512.
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  outcome.out = read_all(dir / "out");
  outcome.err = read_all(dir / "err");
  // The captured output lives in this folder, so it goes only after both files have been read.
  std::filesystem::remove_all(dir);
  return outcome;
}

TEST(CommandLineTest, TheProgramAnswersHelpAndVersionWithoutADisplay) {
  Outcome help = run_without_display("--help");
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Usage: quillarc [--help] [--version]\n")) << help.out;
  // Holds only when the binary was built with the test hooks.
  EXPECT_NE(help.out.find("--main-key HEX"), std::string::npos) << "a test build names its test flags";
  EXPECT_EQ(help.err, "");

  Outcome version = run_without_display("--version");
  EXPECT_EQ(version.status, 0) << version.err;
  // Compared whole, so one extra line or word on stdout fails it.
  EXPECT_EQ(version.out, std::string("quillarc ") + build_config::kAppVersion + "\n");
  EXPECT_EQ(version.err, "");
}

// A refusal writes to stderr and leaves stdout empty, so a script reading the output never takes
// the usage for an answer.
TEST(CommandLineTest, TheProgramRefusesAnUnknownOptionWithTheUsageAndStatusTwo) {
  Outcome unknown = run_without_display("--frobnicate");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(unknown.err.starts_with("quillarc: unknown option '--frobnicate'\nUsage: quillarc")) << unknown.err;

  // This message, and not "unknown option", also shows that the built program knows the test
  // flags.
  Outcome lacking = run_without_display("--main-key");
  EXPECT_EQ(lacking.status, 2);
  EXPECT_TRUE(lacking.err.starts_with("quillarc: --main-key needs a value\n")) << lacking.err;

  // What the program takes gets as far as the display, which is missing here.
  for (const std::string args : {"", "--main-key 00 --automation", "postupdate --old /nowhere/quillarc.old"}) {
    Outcome start = run_without_display(args);
    // A refused command line would end with 2, so 101 proves that the arguments were accepted and
    // the start went on to the display.
    EXPECT_EQ(start.status, 101) << args << ": " << start.err;
    EXPECT_EQ(start.err, "error while running quillarc: cannot open the display\n") << args;
  }
}

}  // namespace
}  // namespace qx::desktop
