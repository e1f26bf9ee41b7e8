// Reading one message of the page's bridge: who sent it first, then what it
// says. Nothing of a message from a document off the application origin is
// read; a message is read by the strict reading rules (nesting bounded, no
// repeated key), so no value deeper than their limit ever reaches the core.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace qx::desktop {

// A call as the page's interface sends it: {"id", "kind", "cmd", "args"}.
struct ShellCall {
  nlohmann::json id;
  std::string kind;  // "invoke" or "window"
  std::string cmd;
  nlohmann::json args;  // an empty object when the message has none
};

// The refusal of a message (an answer text, {"id", "err"}), or its call.
// Refusals: "refused: not the application page" (id null: the message is
// not read), "bad call: {the reader's text}" (id null: it did not read),
// "bad call" (the id when it has one).
tl::expected<ShellCall, std::string> read_shell_call(std::string_view text, std::string_view document_uri);

// {"id": id, "err": text}.
std::string refusal_text(const nlohmann::json& id, std::string_view text);

}  // namespace qx::desktop
