// The command dispatcher: the one table of the commands the page may call,
// with their arguments and whether they run inline (sync) or as a task
// (async), and the routing of one call.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/answer.hpp"
#include "core/command_args.hpp"

namespace qx {

class App;

enum class RunsOn : std::uint8_t { Sync, Async };

struct CommandDef {
  std::string_view name;
  RunsOn runs;
  // Decodes the arguments (refusing as the shell does) and runs the body;
  // the stop token is the task's (an async command's body stops its network
  // requests with it when the program ends).
  std::function<Answer(App&, const nlohmann::json& args, std::stop_token stop)> run;
};

// A table row: the command's name, where it runs, and its body, whose
// argument struct (command_args.hpp) declares the keys and kinds.
template <class Args>
CommandDef command(std::string_view name, RunsOn runs, Answer (*body)(App&, const Args&)) {
  return CommandDef{name, runs, [name, body](App& app, const nlohmann::json& args, std::stop_token) -> Answer {
                      Args decoded{};
                      if (auto refusal = decode_args(name, args, decoded)) return Refusal{std::move(*refusal)};
                      return body(app, decoded);
                    }};
}

// The same for a body that takes its task's stop token.
template <class Args>
CommandDef command(std::string_view name, RunsOn runs, Answer (*body)(App&, const Args&, std::stop_token)) {
  return CommandDef{name, runs, [name, body](App& app, const nlohmann::json& args, std::stop_token stop) -> Answer {
                      Args decoded{};
                      if (auto refusal = decode_args(name, args, decoded)) return Refusal{std::move(*refusal)};
                      return body(app, decoded, std::move(stop));
                    }};
}

// Every command, in one table.
const std::vector<CommandDef>& command_table();

// The shell's refusal for a name that is not a command (the driver prints it).
std::string unknown_command_text(std::string_view name);

// Routes one call: finds the command by its exact name (case-sensitive) and
// gives false when there is none (no body runs, `respond` is not called).
// A sync command is decoded and run now and answered before this returns; an
// async one is started as a task of app.tasks() and answered from there,
// while this returns at once. A body that throws is answered with
// "internal error: ...". Called by the thread that dispatches commands.
bool invoke_handler(App& app, std::string_view name, const nlohmann::json& args, Responder respond);

// The same routing over any table (invoke_handler uses command_table()).
bool route_call(const std::vector<CommandDef>& table, App& app, std::string_view name, const nlohmann::json& args,
                Responder respond);

}  // namespace qx
