/*
 * Holds the command table and carries a call from its name to its answer. invoke_handler gives the
 * table to route_call, which finds the row and runs its body through run_guarded, either on the
 * calling thread or in a task spawned from app.tasks(). Bad arguments, a throwing body and a task
 * that cannot start are all answered with a Refusal; an unknown name is reported by the return
 * value instead.
 */
#include "wiring/dispatcher.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/internal_error.hpp"
#include "commands/commands_app.hpp"
#include "commands/commands_documents.hpp"
#include "commands/commands_jobs.hpp"
#include "commands/commands_lang.hpp"
#include "commands/commands_quill.hpp"
#include "commands/commands_settings.hpp"
#include "commands/commands_system.hpp"
#include "gates/gate_commands.hpp"
#include "jobs/instance_list.hpp"
#include "jobs/lang_job.hpp"
#include "jobs/realm_backdrop.hpp"
#include "jobs/self_update_job.hpp"
#include "jobs/status_job.hpp"
#include "jobs/sync_job.hpp"
#include "jobs/verify_job.hpp"

namespace qx {

const std::vector<CommandDef>& command_table() {
  // Built on the first call and kept at the same address afterwards, so a task may hold a pointer
  // to a row while it runs.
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
      command("list_instances", RunsOn::Async, list_instances_command),
      command("pick_dir", RunsOn::Async, pick_dir_command),
      command("open_folder", RunsOn::Sync, open_folder_command),
      command("open_url", RunsOn::Sync, open_url_command),
      command("check_runtimes", RunsOn::Sync, check_runtimes_command),
      command("start_verify", RunsOn::Async, start_verify_command),
      command("lang_install", RunsOn::Async, lang_install_command),
      command("lang_status", RunsOn::Async, lang_status_command),
      command("lang_skip", RunsOn::Sync, lang_skip_command),
      command("lang_installed_local", RunsOn::Sync, lang_installed_local_command),
      command("self_update_start", RunsOn::Async, self_update_start_command),
      command("switch_update_channel", RunsOn::Async, switch_update_channel_command),
      command("fetch_catalog", RunsOn::Async, fetch_catalog_command),
      command("fetch_changelog", RunsOn::Async, fetch_changelog_command),
      command("realm_loop_data", RunsOn::Sync, realm_loop_data_command),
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
    // The first match wins, so a second row with the same name would never be reached. The pointer
    // leads into the table and holds only while the vector is neither changed nor destroyed.
    if (def.name == name) return &def;
  }
  return nullptr;
}

// A sync call leaves out the token and gets an empty one, on which stop_requested() is always
// false.
Answer run_guarded(const CommandDef& def, App& app, const nlohmann::json& args, std::stop_token stop = {}) {
  try {
    // Arguments are decoded inside run, so an exception thrown while decoding is caught here as
    // well.
    return def.run(app, args, std::move(stop));
  } catch (...) {
    return Refusal{internal_error(std::current_exception()).display()};
  }
}

}  // namespace

bool invoke_handler(App& app, std::string_view name, const nlohmann::json& args, Responder respond) {
  return route_call(command_table(), app, name, args, std::move(respond));
}

bool route_call(const std::vector<CommandDef>& table, App& app, std::string_view name, const nlohmann::json& args,
                Responder respond) {
  const CommandDef* def = find_command(table, name);
  if (def == nullptr) return false;
  if (def->runs == RunsOn::Sync) {
    // The body runs on the calling thread, which can dispatch nothing else until it has finished
    // and been answered.
    respond(run_guarded(*def, app, args));
    return true;
  }
  // The responder may only be called once; keep it shared so that a failed
  // start can still answer.
  auto shared_respond = std::make_shared<Responder>(std::move(respond));
  // args is copied because the caller's reference may be gone by the time the task runs. def and
  // app are not copied: the table and the App must outlive the task, which also binds callers that
  // pass a table of their own.
  Status started = app.tasks().spawn([def, &app, args, shared_respond](std::stop_token stop) {
    (*shared_respond)(run_guarded(*def, app, args, std::move(stop)));
  });
  // The result is still true after a failed start: the name was known, and the refusal is its
  // answer.
  if (!started) (*shared_respond)(Refusal{started.error().display()});
  return true;
}

}  // namespace qx
