// Bodies of the commands about the program itself: its version and the log.
#pragma once

#include <string>
#include <tuple>

#include "core/command_args.hpp"
#include "core/answer.hpp"

namespace qx {

class App;

// app_version: the program's version as a string (kAppVersion).
Answer app_version_command(App& app, const NoArgs& args);

struct AppendLogArgs {
  std::string line;
  static constexpr auto arg_fields() { return std::make_tuple(arg("line", &AppendLogArgs::line)); }
};
// append_log: appends the line to the log file; answers null, always.
Answer append_log_command(App& app, const AppendLogArgs& args);

}  // namespace qx
