// Decoding a command's arguments from the call's JSON object into a struct
// that declares them, the same way for every command.
//
// An argument struct names its keys and members; the member's type is the
// argument's kind:
//   std::string                 text (required: absent or null is refused)
//   std::optional<std::string>  optional text (absent and null alike)
//   bool                        boolean (required)
//   std::optional<bool>         optional boolean
//   std::optional<std::uint64_t> optional unsigned integer: a JSON integer
//                               from 0 to 2^64-1; a negative number or one
//                               with a fraction or exponent is refused
//   struct SetPausedArgs {
//     std::string product;
//     bool paused = false;
//     static constexpr auto arg_fields() {
//       return std::make_tuple(arg("product", &SetPausedArgs::product),
//                              arg("paused", &SetPausedArgs::paused));
//     }
//   };
// Keys are matched exactly; keys a command does not declare are ignored.
// Arguments are decoded in declared order and the first failure is reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qx {

template <class T, class M>
struct ArgDef {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr ArgDef<T, M> arg(std::string_view key, M T::*member) {
  return {key, member};
}

// A command without arguments.
struct NoArgs {
  static constexpr auto arg_fields() { return std::tuple<>{}; }
};

// A command whose one argument is a product key.
struct ProductArgs {
  std::string product;
  static constexpr auto arg_fields() { return std::make_tuple(arg("product", &ProductArgs::product)); }
};

namespace detail {

std::string_view json_type_name(const nlohmann::json& value);

// Each returns an empty text on success, else why the value was refused.
std::string decode_arg(const nlohmann::json* value, std::string& out);
std::string decode_arg(const nlohmann::json* value, std::optional<std::string>& out);
std::string decode_arg(const nlohmann::json* value, bool& out);
std::string decode_arg(const nlohmann::json* value, std::optional<bool>& out);
std::string decode_arg(const nlohmann::json* value, std::optional<std::uint64_t>& out);

inline const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace detail

// The refusal for an argument that could not be decoded.
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason);

// Decodes `args` (any JSON value; a non-object counts as having no keys) into
// T. Gives the refusal text, or nothing on success.
template <class T>
std::optional<std::string> decode_args(std::string_view command, const nlohmann::json& args, T& out) {
  std::optional<std::string> refusal;
  std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] auto one = [&](const auto& def) {
          if (refusal) return;
          std::string reason = detail::decode_arg(detail::find_arg(args, def.key), out.*(def.member));
          if (!reason.empty()) refusal = invalid_arg_text(command, def.key, reason);
        };
        (one(field), ...);
      },
      T::arg_fields());
  return refusal;
}

}  // namespace qx
