/*
 * Reads the arguments from left to right into a CommandLine, then answers those that need no
 * window. The first help, version or refusal ends the reading, so the order of arguments decides:
 * an unknown option before --help is refused, one after it is never looked at. Test flags set
 * fields of their own, while the arguments meant for the program are collected in args.
 * answer_without_window prints the outcome and supplies the exit status, or nothing when the
 * program is to start.
 */
#include "command_line.hpp"

#include <cstddef>
#include <iostream>
#include <string_view>

#include "build_config.hpp"

namespace qx::desktop {
namespace {

// The flags of a self-update's start, each with its value.
bool postupdate_flag(std::string_view arg) { return arg == "--old" || arg == "--ready-fd"; }

// Starts from a fresh CommandLine, so whatever was read before the refusal is dropped.
CommandLine refused(std::string problem) {
  CommandLine line;
  line.action = CommandLine::Action::refuse;
  line.problem = std::move(problem);
  return line;
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& argv, bool test_hooks) {
  CommandLine line;
  bool postupdate = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Only presence is checked. In "postupdate --old --help" the text "--help" is taken as the
    // value of --old.
    const bool has_value = i + 1 < argv.size();
    if (i == 0) {
      line.args.push_back(arg);
    } else if (arg == "--help" || arg == "-h") {
      line.action = CommandLine::Action::help;
      return line;
    } else if (arg == "--version") {
      line.action = CommandLine::Action::version;
      return line;
    } else if (test_hooks && arg == "--automation") {
      // Without test_hooks this flag falls through to the unknown-option branch, as do the two key
      // flags.
      line.automation = true;
    } else if (test_hooks && (arg == "--main-key" || arg == "--translation-key")) {
      if (!has_value) return refused(arg + " needs a value");
      (arg == "--main-key" ? line.main_key : line.translation_key) = argv[++i];
    } else if (arg == "postupdate" && line.args.size() == 1) {
      // The size test admits this word only straight after the program path. Test flags are not
      // put in args, so they may precede it, but a second "postupdate" finds two elements and is
      // refused.
      postupdate = true;
      line.args.push_back(arg);
    } else if (postupdate && postupdate_flag(arg)) {
      if (!has_value) return refused(arg + " needs a value");
      line.args.push_back(arg);
      // Advancing i here consumes the value, so the loop does not judge it as an argument.
      line.args.push_back(argv[++i]);
    } else if (arg.starts_with("-")) {
      return refused("unknown option '" + arg + "'");
    } else {
      return refused("unexpected argument '" + arg + "'");
    }
  }
  return line;
}

std::string usage_text(bool test_hooks) {
  std::string text =
      "Usage: quillarc [--help] [--version]\n"
      "The QUILLARC launcher: installs the game client into gates and keeps them\n"
      "current from its signed mirrors, in a window.\n"
      "\n"
      "  --help       print this text and exit\n"
      "  --version    print the version and exit\n";
  if (test_hooks) {
    text +=
        "This test build also takes:\n"
        "  --main-key HEX, --translation-key HEX   trust these keys instead of the build's\n"
        "  --automation                            let WebKitWebDriver drive the window\n";
  }
  text +=
      "\n"
      "Environment: XDG_CONFIG_HOME (settings in $XDG_CONFIG_HOME/Quillarc),\n"
      "QUILLARC_MIRRORS (comma-separated mirror bases instead of the built-in five).\n"
      "Exit status: 0 when the window is closed, 101 when start-up fails,\n"
      "2 on a command line it does not take.\n";
  return text;
}

std::string version_text() { return std::string("quillarc ") + build_config::kAppVersion + "\n"; }

std::optional<int> answer_without_window(const CommandLine& line, bool test_hooks) {
  switch (line.action) {
    case CommandLine::Action::run:
      return std::nullopt;
    case CommandLine::Action::help:
      std::cout << usage_text(test_hooks) << std::flush;
      return 0;
    case CommandLine::Action::version:
      std::cout << version_text() << std::flush;
      return 0;
    case CommandLine::Action::refuse:
      std::cerr << "quillarc: " << line.problem << "\n" << usage_text(test_hooks) << std::flush;
      return 2;
  }
  // Reached only if action holds a value outside the enumeration, and then treated like a refusal.
  return 2;
}

}  // namespace qx::desktop
