/*
 * Routes a named call from the page to its command body and delivers the answer. The table ties
 * each name to a body and to the way it runs; invoke_handler passes that table to route_call,
 * which looks the name up. Sync commands run and answer before route_call returns, while async
 * ones run in a spawned task that answers later. Both go through run_guarded, so an exception
 * becomes a refusal.
 */
#include "commands/dispatcher.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/internal_error.hpp"
#include "commands/commands_app.hpp"
#include "commands/commands_jobs.hpp"
#include "commands/commands_quill.hpp"
#include "commands/commands_settings.hpp"
#include "gates/gate_commands.hpp"
#include "jobs/status_job.hpp"
#include "jobs/sync_job.hpp"

namespace qx {

// Built on the first call and kept until the program ends, so pointers to its entries stay valid
// inside running tasks.
const std::vector<CommandDef>& command_table() {
  static const std::vector<CommandDef> table = {
      command("app_version", RunsOn::Sync, app_version_command),
      command("get_settings", RunsOn::Sync, get_settings_command),
      command("set_settings", RunsOn::Sync, set_settings_command),
      command("reset_all", RunsOn::Sync, reset_all_command),
      command("append_log", RunsOn::Sync, append_log_command),
      command("set_paused", RunsOn::Sync, set_paused_command),
      command("cancel_job", RunsOn::Sync, cancel_job_command),
      command("set_mirror_excluded", RunsOn::Sync, set_mirror_excluded_command),
      command("create_instance", RunsOn::Async, create_instance_command),
      command("adopt_folder", RunsOn::Async, adopt_folder_command),
      command("set_active_instance", RunsOn::Sync, set_active_instance_command),
      command("remove_instance", RunsOn::Sync, remove_instance_command),
      command("delete_instance_files", RunsOn::Async, delete_instance_files_command),
      command("status", RunsOn::Async, status_command),
      command("start_sync", RunsOn::Async, start_sync_command),
      command("quill_status", RunsOn::Async, quill_status_command),
      command("quill_skip", RunsOn::Sync, quill_skip_command),
      command("quill_install", RunsOn::Async, quill_install_command),
  };
  return table;
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("command {} not found", name);
}

namespace {

const CommandDef* find_command(const std::vector<CommandDef>& table, std::string_view name) {
  for (const auto& def : table) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Catches everything a body throws, so the caller still receives an Answer to pass on, and an
// exception from an async body does not leave its task through here.
Answer run_guarded(const CommandDef& def, App& app, const nlohmann::json& args) {
  try {
    return def.run(app, args);
  } catch (...) {
    return Refusal{internal_error(std::current_exception()).display()};
  }
}

}  // namespace

bool invoke_handler(App& app, std::string_view name, const nlohmann::json& args, Responder respond) {
  return route_call(command_table(), app, name, args, std::move(respond));
}

// Returns false only for an unknown name, and then `respond` has not been called, so the caller
// must answer itself. True means the call was taken on, even if its answer is a refusal.
bool route_call(const std::vector<CommandDef>& table, App& app, std::string_view name, const nlohmann::json& args,
                Responder respond) {
  const CommandDef* def = find_command(table, name);
  if (def == nullptr) return false;
  if (def->runs == RunsOn::Sync) {
    respond(run_guarded(*def, app, args));
    return true;
  }
  // The responder may only be called once; keep it shared so that a failed
  // start can still answer.
  auto shared_respond = std::make_shared<Responder>(std::move(respond));
  // `args` is copied because the caller's value may be gone when the task runs. `def` and `app`
  // are not copied, so the table and the App must outlive the task.
  Status started = app.tasks().spawn([def, &app, args, shared_respond](std::stop_token) {
    (*shared_respond)(run_guarded(*def, app, args));
  });
  if (!started) (*shared_respond)(Refusal{started.error().display()});
  return true;
}

}  // namespace qx
