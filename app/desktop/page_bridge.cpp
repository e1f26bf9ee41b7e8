/*
 * Carries calls from the page to the command dispatcher or the window, and events back, all as
 * JSON text. Window operations are answered on the spot; a command gets a responder that may run
 * on another thread and posts its answer to the main loop. Queued answers and events hold the
 * shared flag rather than the bridge, so they can still run, and do nothing, after the bridge is
 * gone.
 */
#include "page_bridge.hpp"

#include <glib.h>

#include "app_origin.hpp"
#include "wiring/dispatcher.hpp"
#include "core/app.hpp"
#include "main_thread.hpp"
#include "shell_call.hpp"

namespace qx::desktop {

namespace {

std::string dump(const nlohmann::json& value) {
  // Invalid UTF-8 becomes the replacement character; the library's default handling would throw
  // instead.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string base64(const std::string& data) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

}  // namespace

// Raw bytes "hi" for call 7 give {"bytes":"aGk=","id":7}: the library writes object keys in sorted
// order.
std::string answer_text(const nlohmann::json& id, const Answer& answer) {
  nlohmann::json out = {{"id", id}};
  if (const auto* refusal = std::get_if<Refusal>(&answer)) {
    out["err"] = refusal->text;
  } else if (const auto* bytes = std::get_if<RawBytes>(&answer)) {
    out["bytes"] = base64(bytes->data);
  } else {
    out["ok"] = std::get<nlohmann::json>(answer);
  }
  return dump(out);
}

PageBridge::PageBridge(DesktopShell& shell) : shell_(shell) {
  shell_.set_message_handler([this](std::string text, std::string uri, std::function<void(std::string)> reply) {
    handle(std::move(text), std::move(uri), std::move(reply));
  });
}

void PageBridge::attach(App& app) { app_ = &app; }

void PageBridge::detach() {
  app_ = nullptr;
  shared_->live = false;
}

void PageBridge::handle(std::string text, std::string document_uri, std::function<void(std::string)> reply) {
  // The sender's origin is checked before anything of the message is read.
  tl::expected<ShellCall, std::string> read = read_shell_call(text, document_uri);
  if (!read) return reply(read.error());
  const nlohmann::json& id = read->id;
  auto refuse = [&](std::string_view why) { reply(answer_text(id, Refusal{std::string(why)})); };
  const std::string& kind = read->kind;
  const std::string& cmd = read->cmd;
  if (kind == "window") {
    if (cmd == "minimize") {
      shell_.minimize();
    } else if (cmd == "close") {
      // Answered before closing, while the page is still there to receive it; the return keeps the
      // shared answer below from replying twice.
      reply(answer_text(id, Answer(nlohmann::json(nullptr))));
      shell_.close();
      return;
    } else if (cmd == "startDragging") {
      shell_.start_dragging();
    } else {
      return refuse("window operation not allowed: " + cmd);
    }
    return reply(answer_text(id, Answer(nlohmann::json(nullptr))));
  }
  // app_ is null before attach and after detach, so commands are refused then while window
  // operations still work.
  if (kind != "invoke" || app_ == nullptr) return refuse("bad call");
  const nlohmann::json& args = read->args;
  // Async commands answer from their task's thread; the reply goes back
  // through the main loop, and is dropped once the program is shutting down.
  auto responder = [shared = shared_, id, reply](Answer answer) {
    // The text is built on the answering thread, leaving only the reply itself to the main loop.
    std::string text = answer_text(id, answer);
    post_to_main([shared, reply, text = std::move(text)] {
      if (shared->live) reply(text);
    });
  };
  // A false result is taken to mean that no command has this name, so the refusal is the call's
  // one reply.
  if (!invoke_handler(*app_, cmd, args, responder)) refuse(unknown_command_text(cmd));
}

void PageBridge::emit(std::string_view event, const nlohmann::json& payload) {
  if (!shared_->live) return;
  // This text is dumped a second time below, which turns it into a quoted and escaped string
  // literal for the script.
  std::string message = dump({{"event", event}, {"payload", payload}});
  // Before the page's relay exists (a load in progress) the event is dropped.
  std::string script = "window.__qxShellEvent && window.__qxShellEvent(" + dump(nlohmann::json(message)) + ");";
  run_on_main([shared = shared_, shell = &shell_, script = std::move(script)] {
    // Checked again because detach may have run since queueing; both run on the main thread, so
    // the shell is not used after detach.
    if (shared->live) shell->run_in_shell_world(script);
  });
}

}  // namespace qx::desktop
