// Feeds arbitrary bytes as one command line, the way the driver and the
// page's bridge take a call: the line read as a free document by the strict
// rules, the call's shape checked, arguments of every kind decoded from it,
// and the answer line written. Must refuse or answer, never crash or hang,
// whatever the nesting.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/command_args.hpp"
#include "records/free_json.hpp"

namespace {

// One argument of every kind a command declares.
struct EveryKind {
  std::string text;
  std::optional<std::string> maybe_text;
  bool flag = false;
  std::optional<bool> maybe_flag;
  std::optional<std::uint64_t> count;
  static constexpr auto arg_fields() {
    return std::make_tuple(qx::arg("maybeText", &EveryKind::maybe_text), qx::arg("maybeFlag", &EveryKind::maybe_flag),
                           qx::arg("count", &EveryKind::count), qx::arg("flag", &EveryKind::flag),
                           qx::arg("text", &EveryKind::text));
  }
};

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto read = qx::json::read_free(line);
  if (!read) {
    (void)dump(nlohmann::json{{"id", nullptr}, {"err", "bad request: " + read.error().text()}});
    return 0;
  }
  const nlohmann::json& call = *read;
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) return 0;
  const nlohmann::json id = call.contains("id") ? call["id"] : nlohmann::json(nullptr);
  const nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();
  EveryKind decoded;
  std::optional<std::string> refusal = qx::decode_args(call["cmd"].get<std::string>(), args, decoded);
  nlohmann::json answer = {{"id", id}};
  if (refusal) {
    answer["err"] = *refusal;
  } else {
    answer["ok"] = {{"text", decoded.text}, {"count", decoded.count.value_or(0)}};
  }
  (void)dump(answer);
  return 0;
}
