/*
 * Turns one JSON value into one typed member of an argument struct. decode_args looks the key up,
 * and the member's type picks the decode_arg overload; its returned text is the verdict, with
 * empty meaning success. A refusal is then wrapped by invalid_arg_text with the command and key.
 * Required and optional overloads differ only in how they treat an absent value.
 */
#include "core/command_args.hpp"

namespace qx {

namespace detail {

// These words end up in refusal texts. The JSON reader stores 5 as unsigned and -5 as signed, so
// they are named "unsigned integer" and "integer".
std::string_view json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::number_unsigned: return "unsigned integer";
    case nlohmann::json::value_t::number_integer: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point number";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    default: return "value";
  }
}

namespace {

// find_arg gives a null pointer for a key that is not there; an explicit JSON null is treated the
// same way.
bool absent(const nlohmann::json* value) { return value == nullptr || value->is_null(); }

std::string wrong_type(const nlohmann::json& value, std::string_view want) {
  return fmt::format("invalid type: {}, expected {}", json_type_name(value), want);
}

constexpr std::string_view kMissing = "missing required key";

}  // namespace

std::string decode_arg(const nlohmann::json* value, std::string& out) {
  if (absent(value)) return std::string(kMissing);
  if (!value->is_string()) return wrong_type(*value, "a string");
  out = value->get<std::string>();
  return {};
}

std::string decode_arg(const nlohmann::json* value, std::optional<std::string>& out) {
  // The comma runs reset() first and then returns the empty success text, so a default or earlier
  // value in the member does not survive an absent argument.
  if (absent(value)) return out.reset(), std::string();
  if (!value->is_string()) return wrong_type(*value, "a string");
  out = value->get<std::string>();
  return {};
}

std::string decode_arg(const nlohmann::json* value, bool& out) {
  if (absent(value)) return std::string(kMissing);
  if (!value->is_boolean()) return wrong_type(*value, "a boolean");
  out = value->get<bool>();
  return {};
}

std::string decode_arg(const nlohmann::json* value, std::optional<bool>& out) {
  if (absent(value)) return out.reset(), std::string();
  if (!value->is_boolean()) return wrong_type(*value, "a boolean");
  out = value->get<bool>();
  return {};
}

std::string decode_arg(const nlohmann::json* value, std::optional<std::uint64_t>& out) {
  if (absent(value)) return out.reset(), std::string();
  // Fractions, exponents and values past 2^64-1 are floating point numbers
  // to the JSON reader; a negative integer is signed.
  if (value->is_number_unsigned()) {
    out = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    // A JSON value built in code from a signed int can hold 5 as a signed integer, so the sign is
    // tested before the cast. -1 fails that test and gives "invalid type: integer, expected an
    // unsigned integer"; casting it would have given 2^64-1.
    out = static_cast<std::uint64_t>(value->get<std::int64_t>());
  } else {
    return wrong_type(*value, "an unsigned integer");
  }
  return {};
}

}  // namespace detail

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace qx
