/*
 * Turns input lines into calls on the application core and prints answers and events as JSON
 * lines. The reader loop sends names that start with two underscores to the driver's own meta
 * commands and the rest to invoke_handler. Both answer through one Output, whose lock keeps lines
 * whole when tasks answer from other threads. Events are recorded as they are printed, and a wait
 * scans that record from a position taken before its task starts, so an event emitted in between
 * is still found.
 */
#include "driver.hpp"

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "base/util.hpp"
#include "records/free_json.hpp"

namespace qx::headless {

namespace {

// Indent -1 keeps the value on one line, as the protocol needs. Invalid UTF-8 comes out as U+FFFD,
// where the default handler would throw.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A subset test: {"a":1} matches {"a":1,"b":2}, but a nested object must be equal as a whole. A
// match that is no object accepts any payload.
bool payload_matches(const nlohmann::json& payload, const nlohmann::json& match) {
  if (!match.is_object()) return true;
  if (!payload.is_object()) return match.empty();
  for (const auto& [key, value] : match.items()) {
    auto it = payload.find(key);
    if (it == payload.end() || *it != value) return false;
  }
  return true;
}

}  // namespace

void Output::line(const std::string& text) {
  std::lock_guard lock(mu_);
  out_ << text << '\n';
  out_.flush();
}

void Output::json_line(const nlohmann::json& value) { line(dump(value)); }

void Output::answer(const nlohmann::json& id, const Answer& answer) {
  if (const auto* refusal = std::get_if<Refusal>(&answer)) return error(id, refusal->text);
  nlohmann::json ok;
  if (const auto* bytes = std::get_if<RawBytes>(&answer)) {
    ok = {{"bytes", bytes->data.size()}, {"sha256", sha256_hex(bytes->data)}};
  } else {
    ok = std::get<nlohmann::json>(answer);
  }
  line(fmt::format("{{\"id\":{},\"ok\":{}}}", dump(id), dump(ok)));
}

void Output::error(const nlohmann::json& id, std::string_view text) {
  // Put together as text, the id stays first; a json object sorts its keys and would print err
  // before it.
  line(fmt::format("{{\"id\":{},\"err\":{}}}", dump(id), dump(nlohmann::json(text))));
}

// Takes the event lock and then, inside line, the output lock. Output never calls back into the
// events, so the two cannot deadlock.
void RecordingEvents::emit(std::string_view event, const nlohmann::json& payload) {
  {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
    // Printed under the same lock so that the printed order is the recorded one.
    out_.line(fmt::format("{{\"event\":{},\"payload\":{}}}", dump(nlohmann::json(event)), dump(payload)));
  }
  // Waits for different events may be pending together, so all of them wake and look.
  cv_.notify_all();
}

// An index stays good while the vector grows, since events are only ever appended.
std::size_t RecordingEvents::mark() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::optional<nlohmann::json> RecordingEvents::wait_for(std::size_t from, std::string_view event,
                                                        const nlohmann::json& match,
                                                        std::chrono::milliseconds timeout,
                                                        std::stop_token stop) {
  std::unique_lock lock(mu_);
  std::size_t next = from;
  // Fixed once, so events that do not match cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; next < events_.size(); ++next) {
      const auto& [name, payload] = events_[next];
      if (name == event && payload_matches(payload, match)) {
        // Copied while the lock is held, as a later emit may move the vector's storage.
        return nlohmann::json{{"event", name}, {"payload", payload}};
      }
    }
    const std::size_t seen = next;
    // The lock is given up during the sleep and held again after it. False means the deadline or a
    // stop came with nothing new; otherwise the scan goes on at next, so no event is looked at
    // twice.
    if (!cv_.wait_until(lock, stop, deadline, [&] { return events_.size() > seen; })) return std::nullopt;
  }
}

namespace {

// __wait answers from a task so that the reader goes on with the next lines.
void start_wait(App& app, Output& out, RecordingEvents& events, const nlohmann::json& id,
                const nlohmann::json& args) {
  std::size_t from = events.mark();
  std::string event = args.is_object() && args.contains("event") && args["event"].is_string()
                          ? args["event"].get<std::string>()
                          : std::string();
  nlohmann::json match = args.is_object() && args.contains("match") ? args["match"] : nlohmann::json::object();
  std::uint64_t timeout_ms = 10'000;
  // A negative, fractional or non-number timeout_ms is ignored and the default stays.
  if (args.is_object() && args.contains("timeout_ms") && args["timeout_ms"].is_number_unsigned()) {
    timeout_ms = args["timeout_ms"].get<std::uint64_t>();
  }
  // The request's values are copied because the reader moves on to other lines. out and events are
  // references and must outlive the App's tasks; main.cpp declares both before the App.
  Status started = app.tasks().spawn([&out, &events, id, from, event, match, timeout_ms](std::stop_token stop) {
    auto found = events.wait_for(from, event, match, std::chrono::milliseconds(timeout_ms), stop);
    if (found) {
      out.answer(id, *found);
    } else {
      out.error(id, "timeout");
    }
  });
  // When the spawn fails no task will answer, so the request gets its error here.
  if (!started) out.error(id, started.error().display());
}

void handle_meta(std::string_view cmd, App& app, Output& out, RecordingEvents& events,
                 RecordingPlatform& platform, const nlohmann::json& id, const nlohmann::json& args) {
  if (cmd == "__wait") return start_wait(app, out, events, id, args);
  if (cmd == "__pick") {
    if (!args.is_object() || !args.contains("path") || !(args["path"].is_string() || args["path"].is_null())) {
      return out.error(id, "__pick needs {\"path\": <folder or null>}");
    }
    const auto& path = args["path"];
    platform.queue_folder_answer(path.is_null() ? std::nullopt
                                                : std::optional<std::filesystem::path>(path.get<std::string>()));
    return out.answer(id, nlohmann::json(nullptr));
  }
  if (cmd == "__focus") {
    if (!args.is_object() || !args.contains("focused") || !args["focused"].is_boolean()) {
      return out.error(id, "__focus needs {\"focused\": <boolean>}");
    }
    platform.set_focused(args["focused"].get<bool>());
    return out.answer(id, nlohmann::json(nullptr));
  }
  out.error(id, fmt::format("unknown meta command {}", cmd));
}

}  // namespace

void run_loop(std::istream& in, App& app, Output& out, RecordingEvents& events, RecordingPlatform& platform) {
  std::string text;
  while (std::getline(in, text)) {
    // Blank lines, a lone "\r" included, get no answer at all.
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    // The strict reader bounds the nesting: nothing deeper is ever copied.
    Result<nlohmann::json> read = json::read_free(text);
    if (!read) {
      // The id could not be read, so the error carries null; the loop goes on with the next line.
      out.error(nullptr, "bad request: " + read.error().text());
      continue;
    }
    nlohmann::json& request = *read;
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      out.error(nullptr, "bad request: expected {\"id\": N, \"cmd\": \"<name>\", \"args\": {...}}");
      continue;
    }
    nlohmann::json id = request.contains("id") ? request["id"] : nlohmann::json(nullptr);
    std::string cmd = request["cmd"].get<std::string>();
    nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
    if (cmd.starts_with("__")) {
      handle_meta(cmd, app, out, events, platform, id, args);
      continue;
    }
    // The id is copied into the callback because an asynchronous command may answer after this
    // iteration has ended.
    bool handled = invoke_handler(app, cmd, args, [&out, id](Answer answer) { out.answer(id, answer); });
    if (!handled) out.error(id, unknown_command_text(cmd));
  }
}

}  // namespace qx::headless
