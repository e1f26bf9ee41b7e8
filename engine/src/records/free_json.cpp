/*
 * Reads any JSON value into an nlohmann::json through the shared strict reader. The codec assigns
 * a scalar in place; for an object or array it sets an empty container and returns a FreeFrame,
 * which refuses repeated keys and hands out a slot for each child.
 */
#include "records/free_json.hpp"

#include "records/strict_json.hpp"

namespace qx::json {
namespace detail {
namespace {

// One object or array of a free document; a repeated key ends the read.
class FreeFrame final : public Frame {
 public:
  explicit FreeFrame(nlohmann::json& target) : target_(target) {}

  bool key(std::string& name, std::string& error) override {
    // Looks in the object built so far, so in {"a":1,"a":2} the second "a" ends the read before
    // its value is taken.
    if (target_.contains(name)) {
      error = "duplicate key `" + name + "`";
      return false;
    }
    pending_key_ = std::move(name);
    return true;
  }

  bool next_slot(Slot& slot, std::string&) override;
  bool end(std::string&) override { return true; }

 private:
  nlohmann::json& target_;
  std::string pending_key_;
};

}  // namespace

template <>
struct Codec<nlohmann::json> {
  static constexpr std::string_view kExpected = "any value";
  static bool scalar(nlohmann::json& t, const Scalar& v, std::string&) {
    assign_scalar(t, v);
    return true;
  }
  static std::unique_ptr<Frame> open_object(nlohmann::json& t, std::string&) {
    // Set before the frame is made: the frame keeps a reference to `t` and looks up keys in it.
    t = nlohmann::json::object();
    return std::make_unique<FreeFrame>(t);
  }
  static std::unique_ptr<Frame> open_array(nlohmann::json& t, std::string&) {
    t = nlohmann::json::array();
    return std::make_unique<FreeFrame>(t);
  }
};

namespace {

bool FreeFrame::next_slot(Slot& slot, std::string&) {
  slot = child_slot(target_, pending_key_);
  return true;
}

}  // namespace
}  // namespace detail

Result<nlohmann::json> read_free(std::string_view text) { return read<nlohmann::json>(text); }

}  // namespace qx::json
