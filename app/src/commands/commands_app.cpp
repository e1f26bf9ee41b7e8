/*
 * Answers two calls about the program itself: its version, and a line for its log.
 */
#include "commands/commands_app.hpp"

#include "core/app.hpp"

namespace qx {

Answer app_version_command(App&, const NoArgs&) { return nlohmann::json(kAppVersion); }

Answer append_log_command(App& app, const AppendLogArgs& args) {
  app.log().append_line(args.line);
  return nlohmann::json(nullptr);
}

}  // namespace qx
