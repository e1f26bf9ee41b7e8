// Strict JSON records: one set of reading rules for every file and record the
// program reads, driven by a declarative field table per record type and fed
// by nlohmann's SAX parser (no intermediate document).
//
// Reading rules:
// - keys matched exactly and in any order; unknown keys skipped (and may repeat);
//   a known key twice, a missing required key or a wrong type is an error;
// - an absent optional key keeps the member's default initializer;
// - null is accepted only by std::optional members;
// - every record is also accepted as an array of its values in declared order
//   (trailing optional values may be left out; extra values are an error);
// - unsigned integers only from JSON unsigned integers: -0, 1.0, 1e3, "12" and
//   2^64 all fail; a repeated key in a free object (std::map) is an error too;
// - values nest at most 128 deep, unknown ones included;
// - only white space may follow the top-level value; a byte-order mark fails.
//
// Declaring a record:
//   struct CacheEntry {
//     std::uint64_t size = 0;
//     std::optional<std::string> note;
//     static constexpr auto json_fields() {
//       return std::make_tuple(json::req("size", &CacheEntry::size),
//                              json::opt("note", &CacheEntry::note));
//     }
//   };
//   Result<CacheEntry> entry = json::read<CacheEntry>(text);
//   std::string out = json::write_pretty(entry);   // declared key order
//
// Member types: bool, std::string, unsigned and signed integers (u8 to u64,
// i32, i64), double, named enumerations, records, std::optional, std::vector
// (std::vector<bool> too), std::map<std::string, X> and json::Ordered.
// A value type of its own reads through its own specialization of
// detail::Codec and writes as what a free function `json_written_form(value)`
// (found by argument-dependent lookup) returns, say a std::string
// (records/digest_text.hpp).
//
// Enumerations read from and written as strings declare their names with a
// free function found by argument-dependent lookup:
//   constexpr auto json_enum_names(FileClass) {
//     return std::array{std::pair{std::string_view("managed"), FileClass::Managed}, ...};
//   }
//
// An enumeration that also takes the one-key object form {"name": null} (the
// name selects the value; the value must be null) opts in with
//   constexpr bool json_enum_unit_objects(FileClass) { return true; }
//
// A member of type json::Ordered keeps any JSON value as read: it is opaque,
// so a key repeated inside it is no error (the last value stays, in the place
// of the first); std::optional<json::Ordered> reads null as none.
//
// Errors are EngineError of kind Json with serde-like texts, the first one met:
//   "missing field `size`", "duplicate field `size`" (records);
//   "duplicate key `k`" (maps);
//   "invalid type: {got}, expected {want}", where {got} is null, boolean
//     `true`, integer `5`, floating point `1.0`, string "12", map or sequence,
//     and {want} u64 .. u8, i64, i32, f64, a boolean, a string, a sequence,
//     a map, a known variant name, unit, or what the record is called ("a
//     record", or its `static constexpr std::string_view json_expected`);
//   "invalid value: integer `4294967296`, expected u32";
//   "unknown variant `blue`";
//   "invalid length 0, expected map with a single key" (and length 2);
//   "invalid length 8, expected fewer elements in sequence" (array form too
//     long); "invalid length 1, expected more elements in sequence" (too
//     short), or "invalid length 1, expected {json_expected} with 7 elements";
//   "recursion limit exceeded"; "byte-order mark at the start of the text";
//   nlohmann's syntax texts without their tag ("parse error at line 1,
//     column 5: syntax error while parsing ...").
// No text says where in the document the fault sits; a type error does not
// name its key.
//
// Every call here is safe from any thread; calls share only immutable tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace qx::json {

// ---- Field table ---------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,     // absent key is an error (std::optional members are never required)
  Optional,     // absent key keeps the default; written always
  OmitIfEmpty,  // like Optional; a std::optional that holds nothing is not written
};

template <class T, class M>
struct FieldDef {
  std::string_view key;
  M T::*member;
  Presence presence;
};

template <class T, class M>
constexpr FieldDef<T, M> req(std::string_view key, M T::*member) {
  return {key, member, Presence::Required};
}
template <class T, class M>
constexpr FieldDef<T, M> opt(std::string_view key, M T::*member) {
  return {key, member, Presence::Optional};
}
template <class T, class M>
constexpr FieldDef<T, M> opt_omit(std::string_view key, M T::*member) {
  return {key, member, Presence::OmitIfEmpty};
}

template <class T>
concept Record = requires { T::json_fields(); };

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) { json_enum_names(e); };

template <class E>
concept UnitObjectEnum = NamedEnum<E> && requires(E e) { json_enum_unit_objects(e); };

// Any JSON value, key order kept.
using Ordered = nlohmann::ordered_json;

// ---- Reading -------------------------------------------------------------

// Reads one value of type X (a record, or any supported value type) from
// text. Fails with kind Json and one of the texts above.
template <class X>
Result<X> read(std::string_view text);

// The value read from `text` (a file's contents, say); a default X when there
// is no text or it does not read. For records where a bad file counts as an
// empty one.
template <class X>
X read_or_default(const Result<std::string>& text);

// ---- Writing -------------------------------------------------------------

// The document of `value`: records as objects in declared key order
// (OmitIfEmpty members left out when empty), enumerations by name.
template <class X>
Ordered to_json(const X& value);

// Pretty form: two-space indent, no final newline. Invalid UTF-8 is replaced.
std::string dump_pretty(const Ordered& value);
// Compact form, no final newline.
std::string dump_compact(const Ordered& value);

// dump_pretty(to_json(value)).
template <class X>
std::string write_pretty(const X& value);

// Exactly dump_compact(to_json(value)), written without building the document
// first: a large map (the hash cache) takes a fraction of the time and
// memory. `expected_bytes` reserves room up front, sparing a large text its
// regrowth.
template <class X>
std::string write_compact(const X& value, std::size_t expected_bytes = 0);

}  // namespace qx::json

#include "records/strict_json_machinery.hpp"
