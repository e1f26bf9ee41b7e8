/*
 * Turns a message into a ShellCall, or into a finished answer text that the caller can send as it
 * stands. The checks go from sender to syntax to shape, and the first failure ends the reading.
 */
#include "shell_call.hpp"

#include "app_origin.hpp"
#include "records/free_json.hpp"

namespace qx::desktop {

std::string refusal_text(const nlohmann::json& id, std::string_view text) {
  const nlohmann::json out = {{"id", id}, {"err", text}};
  // Sorted keys put "err" ahead of "id"; the shell world's script recognises a refusal by that
  // beginning.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

tl::expected<ShellCall, std::string> read_shell_call(std::string_view text, std::string_view document_uri) {
  if (!on_app_origin(document_uri)) return tl::unexpected(refusal_text(nullptr, "refused: not the application page"));
  Result<nlohmann::json> read = json::read_free(text);
  if (!read) return tl::unexpected(refusal_text(nullptr, "bad call: " + read.error().text()));
  nlohmann::json& call = *read;
  if (!call.is_object()) return tl::unexpected(refusal_text(nullptr, "bad call"));
  ShellCall out;
  // Taken before kind and cmd are checked, so that their refusal can name the call; without an id
  // it stays null.
  if (auto id = call.find("id"); id != call.end()) out.id = std::move(*id);
  auto kind = call.find("kind");
  auto cmd = call.find("cmd");
  if (kind == call.end() || !kind->is_string() || cmd == call.end() || !cmd->is_string()) {
    return tl::unexpected(refusal_text(out.id, "bad call"));
  }
  out.kind = kind->get<std::string>();
  out.cmd = cmd->get<std::string>();
  auto args = call.find("args");
  // Any JSON type passes as args, null included; its shape is not checked here.
  out.args = args != call.end() ? std::move(*args) : nlohmann::json::object();
  return out;
}

}  // namespace qx::desktop
