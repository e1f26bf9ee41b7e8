// The pieces of the headless driver: one serialized output stream of JSON
// lines, the event sink that prints and remembers events, and the reader
// loop that turns input lines into calls. See main.cpp for the protocol.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <istream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "wiring/dispatcher.hpp"
#include "core/events.hpp"
#include "platform/recording_platform.hpp"

namespace qx::headless {

// Writes whole lines, one at a time, flushed. Safe from any thread.
class Output {
 public:
  explicit Output(std::ostream& out) : out_(out) {}
  void line(const std::string& text);
  void json_line(const nlohmann::json& value);
  // {"id": <id>, "ok": <answer>} or {"id": <id>, "err": "<text>"}; raw bytes
  // as {"bytes": <length>, "sha256": "<hex>"}.
  void answer(const nlohmann::json& id, const Answer& answer);
  void error(const nlohmann::json& id, std::string_view text);

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// Prints every event and keeps it for __wait. Safe from any thread.
class RecordingEvents final : public EventSink {
 public:
  explicit RecordingEvents(Output& out) : out_(out) {}
  void emit(std::string_view event, const nlohmann::json& payload) override;

  // The number of events so far: the start of a wait.
  std::size_t mark() const;
  // The first event at index >= from named `event` whose payload holds every
  // key of `match` with an equal value; nothing when none came in time or
  // `stop` was requested first.
  std::optional<nlohmann::json> wait_for(std::size_t from, std::string_view event, const nlohmann::json& match,
                                         std::chrono::milliseconds timeout, std::stop_token stop = {});

 private:
  Output& out_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Reads calls until the end of `in`. The end of input is the window's close:
// the caller's App then tells every task and job to stop and waits for them.
void run_loop(std::istream& in, App& app, Output& out, RecordingEvents& events, RecordingPlatform& platform);

}  // namespace qx::headless
