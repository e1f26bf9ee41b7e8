// Where the native side's events go: the page in the window shell, printed
// lines in the headless driver, a list in tests.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace qx {

// Implementations are safe from any thread and never fail the caller: an
// event that cannot be delivered is dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace qx
