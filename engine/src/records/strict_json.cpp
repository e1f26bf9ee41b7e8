/*
 * Feeds nlohmann's SAX events into typed targets and turns finished documents back into text.
 * parse_into gives a Router the root slot; for a value the Router asks the innermost open frame
 * for a slot, then hands over the scalar or pushes the frame that the slot's operations open, and
 * the closing bracket ends and pops that frame. Codecs, frames and Router share one error string:
 * a step that fails writes it and returns false, which stops the parse. An empty text from
 * parse_into means success.
 */
#include "records/strict_json.hpp"

#include <algorithm>

namespace qx::json {
namespace detail {

std::string describe(const Scalar& value) {
  switch (value.type) {
    case Scalar::Type::Null: return "null";
    case Scalar::Type::Bool: return std::string("boolean `") + (value.b ? "true" : "false") + "`";
    case Scalar::Type::Unsigned: return "integer `" + std::to_string(value.u) + "`";
    case Scalar::Type::Signed: return "integer `" + std::to_string(value.i) + "`";
    // The library prints 1.0 as 1.0, where std::to_string would give 1.000000.
    case Scalar::Type::Float: return "floating point `" + nlohmann::json(value.f).dump() + "`";
    case Scalar::Type::String: return "string " + nlohmann::json(*value.s).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace);
  }
  return "value";
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

bool ValueFrame::key(std::string& name, std::string&) {
  // A kept value is opaque: a repeated key is no fault of the record around
  // it. As nlohmann reads one, the last value wins in the first one's place.
  pending_key_ = std::move(name);
  return true;
}

bool ValueFrame::next_slot(Slot& slot, std::string&) {
  slot = child_slot(target_, pending_key_);
  return true;
}

bool Frame::key(std::string&, std::string& error) {
  error = "unexpected key";
  return false;
}

namespace {

// Accepts and drops anything: unknown keys and their values.
class SkipFrame final : public Frame {
 public:
  bool key(std::string&, std::string&) override { return true; }
  bool next_slot(Slot& slot, std::string&) override {
    // No function in kSkipOps touches its target, so null will do. A nested container gets a
    // SkipFrame of its own and so still counts towards the depth limit.
    slot = Slot{nullptr, &kSkipOps};
    return true;
  }
  bool end(std::string&) override { return true; }
};

}  // namespace

const SlotOps kSkipOps{
    [](void*, const Scalar&, std::string&) { return true; },
    [](void*, std::string&) -> std::unique_ptr<Frame> { return std::make_unique<SkipFrame>(); },
    [](void*, std::string&) -> std::unique_ptr<Frame> { return std::make_unique<SkipFrame>(); }};

namespace {

// SAX handler: routes every event to the slot that the open frames name.
class Router {
 public:
  explicit Router(Slot root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() { return scalar(Scalar{Scalar::Type::Null}); }
  bool boolean(bool v) {
    Scalar s{Scalar::Type::Bool};
    s.b = v;
    return scalar(s);
  }
  // nlohmann sends integers with a minus sign here, -0 included, so unsigned members refuse -0
  // while i64 reads it as 0.
  bool number_integer(std::int64_t v) {
    Scalar s{Scalar::Type::Signed};
    s.i = v;
    return scalar(s);
  }
  bool number_unsigned(std::uint64_t v) {
    Scalar s{Scalar::Type::Unsigned};
    s.u = v;
    return scalar(s);
  }
  // An integer beyond 64 bits, such as 2^64, arrives here as a double and is then refused by the
  // integer codecs.
  bool number_float(double v, const std::string&) {
    Scalar s{Scalar::Type::Float};
    s.f = v;
    return scalar(s);
  }
  bool string(std::string& v) {
    Scalar s{Scalar::Type::String};
    s.s = &v;
    return scalar(s);
  }
  bool binary(nlohmann::json::binary_t&) { return fail_with("unexpected binary value"); }

  bool start_object(std::size_t) {
    Slot slot;
    if (!take_slot(slot)) return false;
    return push(slot.ops->open_object(slot.target, error_));
  }
  bool start_array(std::size_t) {
    Slot slot;
    if (!take_slot(slot)) return false;
    return push(slot.ops->open_array(slot.target, error_));
  }
  // The stack is not empty here: a key follows a start_object that either pushed a frame or
  // stopped the parse.
  bool key(std::string& name) { return frames_.back()->key(name, error_); }
  bool end_object() { return pop(); }
  bool end_array() { return pop(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    if (error_.empty()) error_ = syntax_text(ex.what());
    return false;
  }

 private:
  // nlohmann's texts begin "[json.exception.parse_error.101] parse error at ...".
  static std::string syntax_text(std::string_view what) {
    const std::size_t close = what.find("] ");
    return std::string(close == std::string_view::npos ? what : what.substr(close + 2));
  }

  bool fail_with(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // An empty stack means the top level, both before the root value and after it; root_taken_ tells
  // the two apart.
  bool take_slot(Slot& slot) {
    if (frames_.empty()) {
      if (root_taken_) return fail_with("trailing characters");
      root_taken_ = true;
      slot = root_;
      return true;
    }
    return frames_.back()->next_slot(slot, error_);
  }

  bool scalar(const Scalar& value) {
    Slot slot;
    if (!take_slot(slot)) return false;
    return slot.ops->scalar(slot.target, value, error_);
  }

  // A null frame means the codec refused the container and has set error_. With 128 frames open
  // the next container fails; scalars take no frame, so they may still sit inside the 128th.
  bool push(std::unique_ptr<Frame> frame) {
    if (!frame) return false;
    // No record of ours nests deeply; a deep value is hostile or broken.
    if (frames_.size() >= kMaxDepth) return fail_with("recursion limit exceeded");
    frames_.push_back(std::move(frame));
    return true;
  }

  // end runs before the frame is dropped, since it checks what the frame has seen, such as
  // required fields.
  bool pop() {
    const bool ok = frames_.back()->end(error_);
    frames_.pop_back();
    return ok;
  }

  static constexpr std::size_t kMaxDepth = 128;

  Slot root_;
  bool root_taken_ = false;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::string error_;
};

}  // namespace

std::string parse_into(std::string_view text, Slot root) {
  // nlohmann skips a UTF-8 byte-order mark; our files never carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return "byte-order mark at the start of the text";
  Router router(root);
  bool ok = false;
  try {
    // The final true is strict mode: without it "{} x" would read as {}.
    ok = nlohmann::json::sax_parse(text, &router, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return ex.what();
  }
  if (ok) return {};
  // Empty means success to the caller, so a failure that left no text needs one.
  return router.error().empty() ? "invalid JSON" : router.error();
}

}  // namespace detail

std::string dump_pretty(const Ordered& value) {
  // nlohmann's default handler throws on invalid UTF-8; replace writes U+FFFD instead.
  return value.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

std::string dump_compact(const Ordered& value) {
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

namespace detail {

void append_string(std::string& out, std::string_view text) {
  // Printable ASCII without quote or backslash is written as it is; anything
  // else goes through the library's escaping and UTF-8 repair.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    // Bytes from 0x80 up fail one of the first two tests whether char is signed (negative) or
    // unsigned (above 0x7F).
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    out += dump_compact(Ordered(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace detail

}  // namespace qx::json
