// The machinery behind strict_json.hpp: the SAX-driven reader (frames, slots
// and one codec per supported type) and the writers' templates. Everything
// here is detail; include records/strict_json.hpp, which includes this file
// after declaring the public surface.
//
// Reading: nlohmann's SAX parser calls the router in strict_json.cpp, which
// keeps a stack of open frames (records, lists, maps, kept values). Each
// value goes to a Slot: a pointer to its target and the operations of the
// target's type, so a record's members are filled in place, without an
// intermediate document. Field tables are turned into per-type arrays once.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/strict_json.hpp"

namespace qx::json {

namespace detail {

// Matches the exact type: a const std::optional or a reference to one counts as false, so code
// that starts from a member expression strips those with remove_cvref_t first.
template <class X>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};

// ---- Reader --------------------------------------------------------------

struct Scalar {
  // Tells which one of the values below is set; the others keep their defaults.
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String } type;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string* s = nullptr;  // owned by the parser for the event's duration
};

std::string describe(const Scalar& value);
// A string 12 offered to a u64 member gives: invalid type: string "12", expected u64.
inline std::string type_error(const Scalar& got, std::string_view want) {
  return "invalid type: " + describe(got) + ", expected " + std::string(want);
}

class Frame;

// Where the next value goes: a target and the operations for its type.
struct SlotOps {
  // The contract of all three: on failure write error and return false or null. A frame returned
  // by the open functions refers to target, so target must stay in place until that frame has
  // ended.
  bool (*scalar)(void* target, const Scalar& value, std::string& error);
  std::unique_ptr<Frame> (*open_object)(void* target, std::string& error);
  std::unique_ptr<Frame> (*open_array)(void* target, std::string& error);
};
struct Slot {
  void* target = nullptr;
  const SlotOps* ops = nullptr;
};

// One open object or array.
class Frame {
 public:
  virtual ~Frame() = default;
  // Call order for an object: key, next_slot, the value itself, and so on for further pairs, then
  // end. An array gets next_slot before each element and no key. A frame may therefore prepare the
  // slot in key and hand it out in next_slot.
  virtual bool key(std::string& name, std::string& error);  // objects only
  virtual bool next_slot(Slot& slot, std::string& error) = 0;
  virtual bool end(std::string& error) = 0;
};

extern const SlotOps kSkipOps;

// A member of an unsupported type meets this undefined primary template and stops the build. A
// codec supplies kExpected, scalar, open_object and open_array, the names that ops_for and the
// error texts rely on.
template <class X>
struct Codec;  // defined below for each supported type

// Builds one table per type. The lambdas cast the untyped target back to X, so a table may be
// paired only with a pointer to that same X; slot_for keeps the two together.
template <class X>
const SlotOps& ops_for() {
  static const SlotOps ops{
      [](void* t, const Scalar& v, std::string& e) { return Codec<X>::scalar(*static_cast<X*>(t), v, e); },
      [](void* t, std::string& e) { return Codec<X>::open_object(*static_cast<X*>(t), e); },
      [](void* t, std::string& e) { return Codec<X>::open_array(*static_cast<X*>(t), e); }};
  return ops;
}

template <class X>
Slot slot_for(X& target) {
  return Slot{&target, &ops_for<X>()};
}

// Refusal shared by the codecs that take no object or no array: the null result makes Router::push
// report failure, with the text already in e.
struct NoContainer {
  template <class X>
  static std::unique_ptr<Frame> open_object(X&, std::string& e) {
    e = "invalid type: map, expected " + std::string(Codec<X>::kExpected);
    return nullptr;
  }
  template <class X>
  static std::unique_ptr<Frame> open_array(X&, std::string& e) {
    e = "invalid type: sequence, expected " + std::string(Codec<X>::kExpected);
    return nullptr;
  }
};

// Codec<X> derives from this and is still incomplete at that point. Naming Codec<X>::kExpected
// through NoContainer works because member function bodies are instantiated later, when they are
// used.
template <class X>
struct ScalarCodec {
  static std::unique_ptr<Frame> open_object(X& t, std::string& e) { return NoContainer::open_object(t, e); }
  static std::unique_ptr<Frame> open_array(X& t, std::string& e) { return NoContainer::open_array(t, e); }
};

template <>
struct Codec<bool> : ScalarCodec<bool> {
  static constexpr std::string_view kExpected = "a boolean";
  static bool scalar(bool& t, const Scalar& v, std::string& e) {
    // The comma form used throughout the codecs: store the error text, then return false.
    if (v.type != Scalar::Type::Bool) return e = type_error(v, kExpected), false;
    t = v.b;
    return true;
  }
};

template <>
struct Codec<std::string> : ScalarCodec<std::string> {
  static constexpr std::string_view kExpected = "a string";
  static bool scalar(std::string& t, const Scalar& v, std::string& e) {
    if (v.type != Scalar::Type::String) return e = type_error(v, kExpected), false;
    // Copied, not moved: the parser's buffer has grown by doubling while it
    // read, so taking it would keep up to twice the room in every string;
    // the parser also goes on reusing it.
    t.assign(*v.s);
    return true;
  }
};

template <class U>
  requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
struct UnsignedCodec : ScalarCodec<U> {
  static constexpr std::string_view kExpected =
      sizeof(U) == 8 ? "u64" : sizeof(U) == 4 ? "u32" : sizeof(U) == 2 ? "u16" : "u8";
  static bool scalar(U& t, const Scalar& v, std::string& e) {
    // -1 arrives as Signed and is a type error, while 300 for a u8 has the right kind and fails
    // the range test: invalid value: integer `300`, expected u8. The test must come before the
    // cast, which would turn 300 into 44.
    if (v.type == Scalar::Type::Unsigned) {
      if (v.u > std::numeric_limits<U>::max()) {
        e = "invalid value: integer `" + std::to_string(v.u) + "`, expected " + std::string(kExpected);
        return false;
      }
      t = static_cast<U>(v.u);
      return true;
    }
    e = type_error(v, kExpected);
    return false;
  }
};
// Codecs are found by exact type: an unsigned type that is distinct from these four, even one of
// equal width, has none.
template <> struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t> {};
template <> struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t> {};
template <> struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t> {};
template <> struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t> {};

template <>
struct Codec<std::int64_t> : ScalarCodec<std::int64_t> {
  static constexpr std::string_view kExpected = "i64";
  static bool scalar(std::int64_t& t, const Scalar& v, std::string& e) {
    if (v.type == Scalar::Type::Signed) return t = v.i, true;
    // Non-negative integers arrive as Unsigned, so they must be taken here too:
    // 9223372036854775807 fits, 9223372036854775808 is refused instead of wrapping to a negative
    // number.
    if (v.type == Scalar::Type::Unsigned && v.u <= static_cast<std::uint64_t>(INT64_MAX)) {
      t = static_cast<std::int64_t>(v.u);
      return true;
    }
    e = type_error(v, kExpected);
    return false;
  }
};

template <>
struct Codec<std::int32_t> : ScalarCodec<std::int32_t> {
  static constexpr std::string_view kExpected = "i32";
  static bool scalar(std::int32_t& t, const Scalar& v, std::string& e) {
    std::int64_t wide = 0;
    // The i64 codec does the kind check and the range is narrowed afterwards. Its error text would
    // say i64, so it is overwritten; 3000000000 gives: invalid type: integer `3000000000`,
    // expected i32.
    if (!Codec<std::int64_t>::scalar(wide, v, e) || wide < INT32_MIN || wide > INT32_MAX) {
      e = type_error(v, kExpected);
      return false;
    }
    t = static_cast<std::int32_t>(wide);
    return true;
  }
};

template <>
struct Codec<double> : ScalarCodec<double> {
  static constexpr std::string_view kExpected = "f64";
  static bool scalar(double& t, const Scalar& v, std::string& e) {
    switch (v.type) {
      case Scalar::Type::Float: t = v.f; return true;
      // Whole numbers are accepted for a double, so 5 reads as 5.0. Beyond 2^53 the conversion may
      // round: 9007199254740993 becomes 9007199254740992.
      case Scalar::Type::Unsigned: t = static_cast<double>(v.u); return true;
      case Scalar::Type::Signed: t = static_cast<double>(v.i); return true;
      default: e = type_error(v, kExpected); return false;
    }
  }
};

// The value of a unit variant's object form: null and nothing else.
struct UnitValue {};
// Objects and arrays are refused through ScalarCodec, so {"name": {}} fails with: invalid type:
// map, expected unit.
template <>
struct Codec<UnitValue> : ScalarCodec<UnitValue> {
  static constexpr std::string_view kExpected = "unit";
  static bool scalar(UnitValue&, const Scalar& v, std::string& e) {
    if (v.type != Scalar::Type::Null) return e = type_error(v, kExpected), false;
    return true;
  }
};

template <NamedEnum E>
bool enum_from_name(E& t, const std::string& name, std::string& e) {
  // E{} only selects the json_enum_names overload; its value is not used. The names are compared
  // exactly and in order. Two names may map to one value when reading; the writers then use the
  // first of them. An unknown name leaves t unchanged.
  for (const auto& [known, value] : json_enum_names(E{})) {
    if (name == known) return t = value, true;
  }
  e = "unknown variant `" + name + "`";
  return false;
}

// {"name": null}: exactly one key, a known name, with a null value.
template <NamedEnum E>
class UnitObjectFrame final : public Frame {
 public:
  explicit UnitObjectFrame(E& target) : target_(target) {}
  bool key(std::string& name, std::string& e) override {
    // A second key fails here, before its value is looked at, even when it repeats the first.
    if (keyed_) return e = "invalid length 2, expected map with a single key", false;
    keyed_ = true;
    // The target is set by the key alone; the null is checked afterwards through unit_. A bad
    // value therefore fails the read with the target already changed.
    return enum_from_name(target_, name, e);
  }
  bool next_slot(Slot& slot, std::string&) override {
    slot = slot_for(unit_);
    return true;
  }
  bool end(std::string& e) override {
    if (!keyed_) return e = "invalid length 0, expected map with a single key", false;
    return true;
  }

 private:
  E& target_;
  UnitValue unit_;
  bool keyed_ = false;
};

template <NamedEnum E>
struct Codec<E> : ScalarCodec<E> {
  static constexpr std::string_view kExpected = "a known variant name";
  static bool scalar(E& t, const Scalar& v, std::string& e) {
    if (v.type != Scalar::Type::String) return e = type_error(v, kExpected), false;
    return enum_from_name(t, *v.s, e);
  }
  static std::unique_ptr<Frame> open_object(E& t, std::string& e) {
    // Without the opt-in an object is refused like any other wrong type, and UnitObjectFrame is
    // not instantiated for E.
    if constexpr (UnitObjectEnum<E>) {
      return std::make_unique<UnitObjectFrame<E>>(t);
    } else {
      return NoContainer::open_object(t, e);
    }
  }
};

// Sets a JSON value of nlohmann's kind J (kept or free) from one scalar.
template <class J>
void assign_scalar(J& target, const Scalar& value) {
  switch (value.type) {
    case Scalar::Type::Null: target = nullptr; break;
    case Scalar::Type::Bool: target = value.b; break;
    case Scalar::Type::Unsigned: target = value.u; break;
    case Scalar::Type::Signed: target = value.i; break;
    case Scalar::Type::Float: target = value.f; break;
    // Moved, unlike in the std::string codec: nlohmann lets a handler take the string. This is why
    // Scalar holds a non-const pointer, and value.s must not be read again afterwards.
    case Scalar::Type::String: target = std::move(*value.s); break;
  }
}

// The slot of the next child of a JSON object (under `key`) or array.
template <class J>
Slot child_slot(J& target, const std::string& key) {
  // The parent grows only after this child is complete, so the reference
  // handed out stays valid while the child is read.
  if (target.is_object()) return slot_for(target[key]);
  // The null is a placeholder that the child's codec overwrites once the value arrives.
  target.push_back(nullptr);
  return slot_for(target.back());
}

// Any JSON value, kept as read (key order included).
class ValueFrame final : public Frame {
 public:
  explicit ValueFrame(nlohmann::ordered_json& target) : target_(target) {}
  bool key(std::string& name, std::string& e) override;
  bool next_slot(Slot& slot, std::string& e) override;
  bool end(std::string&) override { return true; }

 private:
  nlohmann::ordered_json& target_;
  std::string pending_key_;
};

template <>
struct Codec<nlohmann::ordered_json> {
  static constexpr std::string_view kExpected = "any value";
  static bool scalar(nlohmann::ordered_json& t, const Scalar& v, std::string&) {
    assign_scalar(t, v);
    return true;
  }
  static std::unique_ptr<Frame> open_object(nlohmann::ordered_json& t, std::string&) {
    // The kind must be set before the frame runs: child_slot looks at it to choose between filling
    // a key and appending. It also makes an empty {} stay an object and not a null.
    t = nlohmann::ordered_json::object();
    return std::make_unique<ValueFrame>(t);
  }
  static std::unique_ptr<Frame> open_array(nlohmann::ordered_json& t, std::string&) {
    t = nlohmann::ordered_json::array();
    return std::make_unique<ValueFrame>(t);
  }
};

template <class X>
struct Codec<std::optional<X>> {
  // Errors name the inner type, so a string given to an optional u64 is reported as expected u64.
  static constexpr std::string_view kExpected = Codec<X>::kExpected;
  static bool scalar(std::optional<X>& t, const Scalar& v, std::string& e) {
    // Null is caught before the inner codec sees it. An optional Ordered thus reads null as none,
    // while a null deeper inside the kept value stays a JSON null.
    if (v.type == Scalar::Type::Null) return t.reset(), true;
    return Codec<X>::scalar(t.emplace(), v, e);
  }
  static std::unique_ptr<Frame> open_object(std::optional<X>& t, std::string& e) {
    // emplace builds a fresh default value first, because the inner codec and its frame need an
    // object to fill; the frame then points into the optional's own storage.
    return Codec<X>::open_object(t.emplace(), e);
  }
  static std::unique_ptr<Frame> open_array(std::optional<X>& t, std::string& e) {
    return Codec<X>::open_array(t.emplace(), e);
  }
};

// Spare room a list read into a vector may keep without being shrunk.
inline constexpr std::size_t kSpareItemsKept = 1024;

template <class X, class A>
class VectorFrame final : public Frame {
 public:
  explicit VectorFrame(std::vector<X, A>& target) : target_(target) {}
  bool next_slot(Slot& slot, std::string&) override {
    // Growing the vector may move its earlier elements, but those are complete by now and no open
    // slot points at them. The new element stays in place until the next call, which comes only
    // after it has been read.
    slot = slot_for(target_.emplace_back());
    return true;
  }
  // A long list (a manifest's files) keeps no room it grew beyond its items.
  bool end(std::string&) override {
    // With capacity 8192 and 5000 items, 3192 places are spare and the list is shrunk; with 1024
    // and 1000 the 24 spare ones stay. Shrinking may move the elements, so it has to wait until
    // the list has ended.
    if (target_.capacity() - target_.size() > kSpareItemsKept) target_.shrink_to_fit();
    return true;
  }

 private:
  std::vector<X, A>& target_;
};

template <class X, class A>
struct Codec<std::vector<X, A>> {
  static constexpr std::string_view kExpected = "a sequence";
  static bool scalar(std::vector<X, A>&, const Scalar& v, std::string& e) {
    e = type_error(v, kExpected);
    return false;
  }
  static std::unique_ptr<Frame> open_object(std::vector<X, A>& t, std::string& e) {
    return NoContainer::open_object(t, e);
  }
  static std::unique_ptr<Frame> open_array(std::vector<X, A>& t, std::string&) {
    // A list in the text replaces what a default initializer put there; without this the items
    // would be appended to it.
    t.clear();
    return std::make_unique<VectorFrame<X, A>>(t);
  }
};

// std::vector<bool> hands out no bool&, so each element is pushed as it is read.
inline const SlotOps& push_bool_ops() {
  // The target of these operations is the whole vector, not one element, so a refused value adds
  // nothing to it.
  static const SlotOps ops{
      [](void* t, const Scalar& v, std::string& e) {
        if (v.type != Scalar::Type::Bool) return e = type_error(v, Codec<bool>::kExpected), false;
        static_cast<std::vector<bool>*>(t)->push_back(v.b);
        return true;
      },
      [](void*, std::string& e) -> std::unique_ptr<Frame> {
        e = "invalid type: map, expected " + std::string(Codec<bool>::kExpected);
        return nullptr;
      },
      [](void*, std::string& e) -> std::unique_ptr<Frame> {
        e = "invalid type: sequence, expected " + std::string(Codec<bool>::kExpected);
        return nullptr;
      }};
  return ops;
}

class BoolVectorFrame final : public Frame {
 public:
  explicit BoolVectorFrame(std::vector<bool>& target) : target_(target) {}
  bool next_slot(Slot& slot, std::string&) override {
    // The same slot serves every element, since the scalar operation does the appending itself.
    slot = Slot{&target_, &push_bool_ops()};
    return true;
  }
  bool end(std::string&) override { return true; }

 private:
  std::vector<bool>& target_;
};

// This full specialization is chosen over the general vector codec, whose slot needs a real
// reference to the new element.
template <>
struct Codec<std::vector<bool>> {
  static constexpr std::string_view kExpected = "a sequence";
  static bool scalar(std::vector<bool>&, const Scalar& v, std::string& e) {
    e = type_error(v, kExpected);
    return false;
  }
  static std::unique_ptr<Frame> open_object(std::vector<bool>& t, std::string& e) {
    return NoContainer::open_object(t, e);
  }
  static std::unique_ptr<Frame> open_array(std::vector<bool>& t, std::string&) {
    t.clear();
    return std::make_unique<BoolVectorFrame>(t);
  }
};

template <class Map>
class MapFrame final : public Frame {
 public:
  explicit MapFrame(Map& target) : target_(target) {}
  bool key(std::string& name, std::string& e) override {
    // Files we wrote list their keys in order; the end hint makes each
    // insertion constant time then, and costs nothing otherwise.
    const std::size_t before = target_.size();
    // The hinted form returns just an iterator, not whether it inserted, so the size is compared
    // before and after. What counts as the same key is decided by the map's Compare, and the error
    // names the key already stored.
    auto it = target_.try_emplace(target_.end(), name);  // copied for the reason strings are
    if (target_.size() == before) return e = "duplicate key `" + it->first + "`", false;
    // A map's nodes do not move when others are added, so this pointer holds while the value,
    // however deep, is read.
    current_ = &it->second;
    return true;
  }
  bool next_slot(Slot& slot, std::string&) override {
    slot = slot_for(*current_);
    return true;
  }
  bool end(std::string&) override { return true; }

 private:
  Map& target_;
  typename Map::mapped_type* current_ = nullptr;
};

template <class X, class Compare>
struct Codec<std::map<std::string, X, Compare>> {
  using Map = std::map<std::string, X, Compare>;
  static constexpr std::string_view kExpected = "a map";
  static bool scalar(Map&, const Scalar& v, std::string& e) {
    e = type_error(v, kExpected);
    return false;
  }
  static std::unique_ptr<Frame> open_object(Map& t, std::string&) {
    // Needed for more than tidiness: an entry left from a default initializer would make the same
    // key in the text fail as a duplicate.
    t.clear();
    return std::make_unique<MapFrame<Map>>(t);
  }
  static std::unique_ptr<Frame> open_array(Map& t, std::string& e) { return NoContainer::open_array(t, e); }
};

// The runtime view of one declared field.
template <class T>
struct FieldSlot {
  std::string_view key;
  Presence presence;
  // True when the member is a std::optional. Such a field may be absent even when it was declared
  // with req.
  bool nullable;
  // Turns a record into the slot of this one member; the member's type survives only inside the
  // function.
  Slot (*slot)(T& record);
};

// Turns the tuple of differently typed FieldDefs into an array of one type that can be searched in
// a loop. The lambdas capture nothing and look their field up again through I, which lets them
// become plain function pointers.
template <Record T, std::size_t... I>
constexpr auto make_field_slots(std::index_sequence<I...>) {
  return std::array<FieldSlot<T>, sizeof...(I)>{FieldSlot<T>{
      std::get<I>(T::json_fields()).key, std::get<I>(T::json_fields()).presence,
      is_optional<std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(T::json_fields()).member))>>::value,
      [](T& record) { return slot_for(record.*(std::get<I>(T::json_fields()).member)); }}...};
}

template <Record T>
const auto& field_slots() {
  // Built on first use for each T; the language guarantees a single initialization even when
  // several threads arrive together.
  static const auto slots = make_field_slots<T>(
      std::make_index_sequence<std::tuple_size_v<decltype(T::json_fields())>>{});
  return slots;
}

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

// What a record is called in reading errors: "a record", or the record's own
// `static constexpr std::string_view json_expected` ("struct LauncherInfo").
template <Record T>
constexpr std::string_view record_expected() {
  if constexpr (requires { T::json_expected; }) {
    return T::json_expected;
  } else {
    return "a record";
  }
}

template <Record T>
class RecordFrame final : public Frame {
 public:
  RecordFrame(T& target, bool as_array) : target_(target), as_array_(as_array) {
    // seen_ holds one bit per field in 64 bits; a 65th field would shift out of range.
    static_assert(std::tuple_size_v<decltype(T::json_fields())> <= 64, "too many fields");
  }

  bool key(std::string& name, std::string& e) override {
    const auto& fields = field_slots<T>();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != name) continue;
      // For fields id, name, path the key "name" is i = 1 and sets the bit of value 2; a second
      // "name" finds that bit set and fails before its value is read.
      if (seen_ & (std::uint64_t{1} << i)) return e = duplicate_field(name), false;
      seen_ |= std::uint64_t{1} << i;
      pending_ = fields[i].slot(target_);
      return true;
    }
    // seen_ is left alone, so an unknown key may be repeated. pending_ must still be replaced, or
    // the unknown value would land in the member of the key before it.
    pending_ = Slot{nullptr, &kSkipOps};
    return true;
  }

  bool next_slot(Slot& slot, std::string& e) override {
    if (!as_array_) {
      slot = pending_;
      return true;
    }
    const auto& fields = field_slots<T>();
    // For a record of three fields the fourth value finds index_ at 3 and fails with: invalid
    // length 4, expected fewer elements in sequence.
    if (index_ >= fields.size()) {
      e = "invalid length " + std::to_string(index_ + 1) + ", expected fewer elements in sequence";
      return false;
    }
    // Marking the field here lets end run the same check for both forms. index_ moves on in the
    // next statement, so the bit has to be set first.
    seen_ |= std::uint64_t{1} << index_;
    slot = fields[index_++].slot(target_);
    return true;
  }

  bool end(std::string& e) override {
    const auto& fields = field_slots<T>();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Reports the first missing field in declared order. The array ["a","b"] for three required
      // fields leaves bits 0 and 1 set and index_ at 2, so field 2 fails with: invalid length 2,
      // expected more elements in sequence. Members that are std::optional pass whatever their
      // presence.
      if (fields[i].presence == Presence::Required && !fields[i].nullable &&
          !(seen_ & (std::uint64_t{1} << i))) {
        e = !as_array_ ? missing_field(fields[i].key)
            : requires { T::json_expected; }
                ? "invalid length " + std::to_string(index_) + ", expected " + std::string(record_expected<T>()) +
                      " with " + std::to_string(fields.size()) + " elements"
                : "invalid length " + std::to_string(index_) + ", expected more elements in sequence";
        return false;
      }
    }
    return true;
  }

 private:
  T& target_;
  bool as_array_;
  std::uint64_t seen_ = 0;
  std::size_t index_ = 0;
  Slot pending_;
};

template <Record T>
struct Codec<T> {
  static constexpr std::string_view kExpected = record_expected<T>();
  static bool scalar(T&, const Scalar& v, std::string& e) {
    e = type_error(v, kExpected);
    return false;
  }
  // The target is not reset: a key absent from the text leaves what the member held, which in a
  // freshly built record is its default initializer.
  static std::unique_ptr<Frame> open_object(T& t, std::string&) {
    return std::make_unique<RecordFrame<T>>(t, false);
  }
  static std::unique_ptr<Frame> open_array(T& t, std::string&) {
    return std::make_unique<RecordFrame<T>>(t, true);
  }
};

// Runs the SAX parser over `text` into `root`; returns the error text or empty.
std::string parse_into(std::string_view text, Slot root);

}  // namespace detail

template <class X>
Result<X> read(std::string_view text) {
  X value{};
  // The slot points at the local value, which the parser fills directly. A failed parse may leave
  // it half filled, so it is dropped and only the error goes back.
  std::string error = detail::parse_into(text, detail::slot_for(value));
  if (!error.empty()) return fail(EngineError::json(std::move(error)));
  return value;
}

template <class X>
X read_or_default(const Result<std::string>& text) {
  if (!text) return X{};
  auto value = read<X>(*text);
  if (!value) return X{};
  return std::move(*value);
}

// ---- Writer --------------------------------------------------------------

namespace detail {

template <Record T, std::size_t... I>
Ordered record_to_json(const T& record, std::index_sequence<I...>) {
  Ordered out = Ordered::object();
  constexpr auto fields = T::json_fields();
  auto put = [&](const auto& field) {
    const auto& member = record.*(field.member);
    if constexpr (is_optional<std::remove_cvref_t<decltype(member)>>::value) {
      // Leaves the field out altogether. With the other two presences an empty optional goes on to
      // to_json and is written as null.
      if (field.presence == Presence::OmitIfEmpty && !member.has_value()) return;
    }
    // The ordered document appends a new key at its end, so the declared order becomes the written
    // order.
    out[std::string(field.key)] = to_json(member);
  };
  (put(std::get<I>(fields)), ...);
  return out;
}

}  // namespace detail

template <class X>
Ordered to_json(const X& value) {
  // The order of these branches matters. Ordered has begin() and would also fit the container
  // tests further down, and a type with json_written_form has to be caught before its own
  // structure is looked at.
  if constexpr (std::is_same_v<X, Ordered>) {
    return value;
  } else if constexpr (requires { json_written_form(value); }) {
    return to_json(json_written_form(value));
  } else if constexpr (Record<X>) {
    return detail::record_to_json(value, std::make_index_sequence<std::tuple_size_v<decltype(X::json_fields())>>{});
  } else if constexpr (NamedEnum<X>) {
    for (const auto& [name, v] : json_enum_names(X{})) {
      if (v == value) return Ordered(std::string(name));
    }
    // A value that json_enum_names does not list is written as null.
    return Ordered();
  } else if constexpr (detail::is_optional<X>::value) {
    return value.has_value() ? to_json(*value) : Ordered();
  } else if constexpr (requires { value.begin()->first; value.begin()->second; }) {
    // Map keys are unique already: append to the ordered map's vector
    // directly, since its operator[] searches linearly (quadratic for large
    // maps such as a 100,000-entry hash cache).
    Ordered out = Ordered::object();
    auto& entries = static_cast<Ordered::object_t::Container&>(out.get_ref<Ordered::object_t&>());
    entries.reserve(value.size());
    for (const auto& [k, v] : value) entries.emplace_back(k, to_json(v));
    // Strings have begin() as well; the test for string_view in the next branch keeps them from
    // being written as arrays of characters.
    return out;
  } else if constexpr (requires { value.begin(); } && !std::is_convertible_v<X, std::string_view>) {
    Ordered out = Ordered::array();
    for (const auto& item : value) out.push_back(to_json(item));
    return out;
  } else {
    return Ordered(value);
  }
}

namespace detail {

// A JSON string exactly as dump_compact writes it.
void append_string(std::string& out, std::string_view text);

// Writes what dump_compact(to_json(value)) writes, without building the
// document first: a large map (the hash cache) is written in a fraction of
// the time and memory.
template <class X>
void append_compact(std::string& out, const X& value) {
  // The branches must give the same text as to_json followed by dump_compact, so a change to one
  // function needs its match in the other. Here strings are tested before lists, which serves the
  // same end as the exclusion in to_json.
  if constexpr (std::is_same_v<X, Ordered>) {
    out += dump_compact(value);
  } else if constexpr (requires { json_written_form(value); }) {
    append_compact(out, json_written_form(value));
  } else if constexpr (Record<X>) {
    out += '{';
    bool first = true;
    auto put = [&](const auto& field) {
      const auto& member = value.*(field.member);
      if constexpr (is_optional<std::remove_cvref_t<decltype(member)>>::value) {
        if (field.presence == Presence::OmitIfEmpty && !member.has_value()) return;
      }
      if (!first) out += ',';
      // Cleared only once a member is really written: if the first one is omitted, the second
      // still starts without a comma, giving {"b":5} and not {,"b":5}.
      first = false;
      append_string(out, field.key);
      out += ':';
      append_compact(out, member);
    };
    std::apply([&](const auto&... fields) { (put(fields), ...); }, X::json_fields());
    out += '}';
  } else if constexpr (NamedEnum<X>) {
    for (const auto& [name, v] : json_enum_names(X{})) {
      if (v == value) return append_string(out, name);
    }
    out += "null";
  } else if constexpr (is_optional<X>::value) {
    if (value.has_value()) {
      append_compact(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (requires { value.begin()->first; value.begin()->second; }) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ',';
      first = false;
      append_string(out, k);
      out += ':';
      append_compact(out, v);
    }
    out += '}';
  } else if constexpr (std::is_convertible_v<const X&, std::string_view>) {
    // Must come before the list branch, since a std::string also has begin().
    append_string(out, value);
  } else if constexpr (requires { value.begin(); }) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      // std::vector<bool> hands out proxies: write the element's own type.
      const typename X::value_type& element = item;
      append_compact(out, element);
    }
    out += ']';
  } else if constexpr (std::is_same_v<X, bool>) {
    // Must come before the integer branch: bool is an integral type, and std::to_string(true)
    // would write 1.
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<X>) {
    // std::to_string widens a u8 to int, so 65 is written as 65 and not as the letter A.
    out += std::to_string(value);
  } else {
    // Doubles land here and go through the library, which keeps the text equal to dump_compact:
    // 1.0 stays 1.0, and a NaN or infinity becomes null.
    out += dump_compact(Ordered(value));
  }
}

}  // namespace detail

template <class X>
std::string write_pretty(const X& value) {
  return dump_pretty(to_json(value));
}
template <class X>
std::string write_compact(const X& value, std::size_t expected_bytes) {
  std::string out;
  // Only a hint: 0 or a wrong guess changes the number of allocations, not the text.
  out.reserve(expected_bytes);
  detail::append_compact(out, value);
  return out;
}

}  // namespace qx::json
