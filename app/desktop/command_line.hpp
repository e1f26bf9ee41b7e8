// quillarc's command line, read before the display is opened: --help and
// --version answer without a window, and anything the program does not take
// is refused with the usage (status 2), as a Linux program does.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qx::desktop {

// What the command line asks for.
struct CommandLine {
  enum class Action { run, help, version, refuse };
  Action action = Action::run;
  std::vector<std::string> args;  // the program's own, element 0 its path
  // Test builds only: keys to trust instead of the build's, and automation.
  std::optional<std::string> main_key;
  std::optional<std::string> translation_key;
  bool automation = false;
  std::string problem;  // why it was refused
};

// `test_hooks`: the build takes the test flags (--main-key, --translation-key,
// --automation). The program's own arguments are "postupdate" in position 1
// (after the test flags are taken out) followed by "--old PATH" and
// "--ready-fd N", as a self-update starts the new build.
CommandLine read_command_line(const std::vector<std::string>& argv, bool test_hooks);

std::string usage_text(bool test_hooks);
std::string version_text();

// Prints what the command line asks for when it is not a start (help and
// version on standard output, a refusal and the usage on standard error) and
// gives the exit status; nullopt when the program should start.
std::optional<int> answer_without_window(const CommandLine& line, bool test_hooks);

}  // namespace qx::desktop
