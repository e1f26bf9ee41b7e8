// What a command body gives back: one answer per call, a JSON value, raw
// bytes or the command's refusal, and the callback that takes it. Shared by
// every command body, the jobs that answer their own start and the
// dispatcher that routes the calls.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace qx {

// A command's English refusal, shown and logged by the page unchanged.
struct Refusal {
  std::string text;
  bool operator==(const Refusal&) const = default;
};
// Raw bytes handed to the page as they are.
struct RawBytes {
  std::string data;
  bool operator==(const RawBytes&) const = default;
};
// A JSON value (free objects keep their keys in ascending byte order), raw
// bytes, or a refusal.
using Answer = std::variant<nlohmann::json, RawBytes, Refusal>;

// Takes the one answer of a call. Called exactly once, on the dispatching
// thread for sync commands and on the task's thread for async ones.
using Responder = std::function<void(Answer)>;

}  // namespace qx
