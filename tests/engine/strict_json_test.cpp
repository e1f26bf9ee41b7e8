/*
 * Drives the JSON reader and writer through small records whose json_fields lists tell both how to
 * map keys to members. The reading tests parse text into a record and check its values or, for
 * refused input, the error kind and exact message, so a reworded message fails here. The writing
 * tests pin literal output and compare the direct writer with the route through a document. No
 * state is shared, so the tests can run in any order.
 */
#include "records/strict_json.hpp"

#include <gtest/gtest.h>

namespace qx {
namespace {

enum class Color { Red, Green };
// The unnamed parameter only selects the overload for this enum. The table serves both directions:
// "green" reads as Color::Green, and Color::Red is written as "red".
constexpr auto json_enum_names(Color) {
  return std::array{std::pair{std::string_view("red"), Color::Red},
                    std::pair{std::string_view("green"), Color::Green}};
}

struct Inner {
  std::string path;
  std::uint64_t size = 0;
  // The order matters beyond output: a record may also arrive as an array matched by position, so
  // ["b",6] gives path "b" and size 6.
  static constexpr auto json_fields() {
    return std::make_tuple(json::req("path", &Inner::path), json::req("size", &Inner::size));
  }
};

struct Outer {
  std::uint32_t schema = 0;
  std::string name;
  std::string extract_to = ".";
  std::optional<std::string> channel;
  Color color = Color::Red;
  std::vector<Inner> files;
  std::map<std::string, std::uint64_t> sizes;
  // Reordering these entries changes both the written key order and the meaning of the array form.
  // A field declared with opt keeps its member initializer when the key is absent, which is how
  // extract_to stays ".".
  static constexpr auto json_fields() {
    return std::make_tuple(json::req("schema", &Outer::schema), json::req("name", &Outer::name),
                           json::opt("extract_to", &Outer::extract_to), json::opt_omit("channel", &Outer::channel),
                           json::opt("color", &Outer::color), json::opt("files", &Outer::files),
                           json::opt("sizes", &Outer::sizes));
  }
};

TEST(StrictJsonTest, ReadsRecordsInAnyKeyOrderWithDefaults) {
  // The key "zzz" matches no field and appears twice with different types: unknown keys are
  // skipped and their repeats are not duplicates, unlike a repeated "name".
  auto r = json::read<Outer>(R"({"name":"n","zzz":[1,{"a":2}],"schema":2,"zzz":3,
      "files":[{"size":5,"path":"a"},["b",6]],"color":"green","channel":null})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->schema, 2u);
  EXPECT_EQ(r->extract_to, ".");
  EXPECT_FALSE(r->channel);
  EXPECT_EQ(r->color, Color::Green);
  ASSERT_EQ(r->files.size(), 2u);
  EXPECT_EQ(r->files[1].path, "b");
  EXPECT_EQ(r->files[1].size, 6u);
}

TEST(StrictJsonTest, RefusesWhatTheRulesRefuseWithTheirText) {
  struct Refusal {
    std::string input;
    std::string error;
  };
  // Numbers are judged by how they parse: 4294967296 is 2^32, still an integer but one past the
  // u32 range, so it is an invalid value, while 2^64 no longer fits 64 bits, becomes floating
  // point and is an invalid type. Outer has seven fields, so eight array elements are one too
  // many. The byte-order mark case needs an ordinary literal because raw strings leave \x escapes
  // unprocessed.
  const std::vector<Refusal> cases = {
      {R"({"schema":1,"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a"})", "missing field `schema`"},
      {R"({"schema":-0,"name":"a"})", "invalid type: integer `0`, expected u32"},  // -0 is not unsigned
      {R"({"schema":1.0,"name":"a"})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"schema":1e3,"name":"a"})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"schema":"12","name":"a"})", "invalid type: string \"12\", expected u32"},
      {R"({"schema":18446744073709551616,"name":"a"})",  // 2^64
       "invalid type: floating point `1.8446744073709552e+19`, expected u32"},
      {R"({"schema":4294967296,"name":"a"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema":1,"name":null})", "invalid type: null, expected a string"},  // null where not optional
      {R"({"schema":1,"name":"a","extract_to":null})", "invalid type: null, expected a string"},
      {R"({"schema":1,"name":"a"} x)",  // trailing text
       "parse error at line 1, column 25: syntax error while parsing value - invalid literal; last read: "
       "'\"a\"} x'; expected end of input"},
      {"\xEF\xBB\xBF{\"schema\":1,\"name\":\"a\"}", "byte-order mark at the start of the text"},
      {R"({"schema":1,"name":"a","color":"blue"})", "unknown variant `blue`"},
      {R"({"schema":1,"name":"a","color":1})", "invalid type: integer `1`, expected a known variant name"},
      {R"({"schema":1,"name":"a","sizes":{"x":1,"x":2}})", "duplicate key `x`"},
      {R"({"schema":1,"name":"a","sizes":[]})", "invalid type: sequence, expected a map"},
      {R"({"schema":1,"name":"a","files":{}})", "invalid type: map, expected a sequence"},
      {R"({"schema":1,"name":"a","files":[true]})", "invalid type: boolean `true`, expected a record"},
      {R"({"schema":1,"name":"a","files":[{"path":"p"}]})", "missing field `size`"},
      {R"([1,"a",".",null,"red",[],{},7])",  // array form, one too many
       "invalid length 8, expected fewer elements in sequence"},
      {R"([1])", "invalid length 1, expected more elements in sequence"},  // array form, required missing
      {R"({"schema":1,"name":"a")",  // truncated
       "parse error at line 1, column 23: syntax error while parsing object - unexpected end of input; expected '}'"},
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
           "'{', or a literal"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = json::read<Outer>(c.input);
    // A case that is unexpectedly accepted ends the whole test here, since there would be no error
    // to inspect below.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Json);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(StrictJsonTest, RefusesDeeplyNestedUnknownValues) {
  // The brackets balance, so depth alone is the reason for refusal. As "x" is no field of Outer,
  // this shows that the limit also covers values that are merely skipped.
  const std::string deep = R"({"schema":1,"name":"a","x":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  auto r = json::read<Outer>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Json);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded");
}

TEST(StrictJsonTest, AcceptsArrayFormAndTrailingWhiteSpace) {
  // Two elements suffice because the five fields after name are optional.
  auto r = json::read<Outer>("[3, \"x\"] \n\t ");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->schema, 3u);
  EXPECT_EQ(r->name, "x");
}

TEST(StrictJsonTest, WritesDeclaredOrderPrettyAndCompact) {
  // The unset channel is left out of the output altogether, whereas the empty sizes map and the
  // default color are still written.
  Outer o;
  o.schema = 2;
  o.name = "n";
  o.files.push_back({"p", 1});
  EXPECT_EQ(json::write_compact(o),
            R"({"schema":2,"name":"n","extract_to":".","color":"red","files":[{"path":"p","size":1}],"sizes":{}})");
  EXPECT_EQ(json::write_pretty(Inner{"p", 1}), "{\n  \"path\": \"p\",\n  \"size\": 1\n}");
}

// Gathers the value kinds the writers must agree on. The two optionals are declared through opt
// and opt_omit, so both treatments of an empty one are compared, and std::vector<bool> yields
// proxy objects instead of plain bool references.
struct Everything {
  std::string text;
  std::int32_t small = 0;
  std::int64_t negative = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<Color> shade;
  std::optional<std::string> note;
  std::vector<bool> bits;
  std::map<std::string, Inner> by_name;
  std::vector<std::optional<std::uint64_t>> maybe;
  json::Ordered raw;
  static constexpr auto json_fields() {
    return std::make_tuple(json::req("text", &Everything::text), json::req("small", &Everything::small),
                           json::req("negative", &Everything::negative), json::req("ratio", &Everything::ratio),
                           json::req("flag", &Everything::flag), json::opt("shade", &Everything::shade),
                           json::opt_omit("note", &Everything::note), json::req("bits", &Everything::bits),
                           json::req("by_name", &Everything::by_name), json::req("maybe", &Everything::maybe),
                           json::req("raw", &Everything::raw));
  }
};

// The compact writer streams; its bytes must stay those of the document
// writer for every kind of value, escapes and broken UTF-8 included.
TEST(StrictJsonTest, CompactWriterMatchesTheDocumentWriter) {
  const std::vector<std::string> texts{"",         "plain/path.dat", "quote\"and\\slash", "tab\tnew\nline\x01",
                                       "del\x7f",   "caf\xc3\xa9",     "broken\xff\xfe utf-8", "emoji \xf0\x9f\x8e\xae"};
  for (const std::string& text : texts) {
    Everything e;
    e.text = text;
    e.small = -7;
    // The smallest 64-bit value has no positive counterpart, so a writer that simply negated it
    // would overflow.
    e.negative = INT64_MIN;
    e.ratio = 0.1;
    e.flag = true;
    e.shade = text.empty() ? std::nullopt : std::optional(Color::Green);
    // Even byte lengths set the note and odd ones leave it out. The empty text has length 0, so
    // its note is present but empty while its shade is absent.
    if (text.size() % 2 == 0) e.note = text;
    e.bits = {true, false, true};
    // The text also serves as a map key and a nested value, so escaping is compared in all three
    // places. The size is 2^64 - 1, which a signed conversion would turn into -1.
    e.by_name[text] = Inner{text, 18446744073709551615ull};
    e.by_name["b"] = Inner{"c", 0};
    e.maybe = {std::nullopt, 3};
    e.raw = json::Ordered::parse(R"({"z":[1.5,null,{"a":"x"}],"a":-1})");
    EXPECT_EQ(json::write_compact(e), json::dump_compact(json::to_json(e))) << text;
  }
}

}  // namespace
}  // namespace qx
