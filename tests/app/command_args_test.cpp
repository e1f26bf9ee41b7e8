/*
 * Checks how decode_args fills a struct from a JSON object, and what its refusal says when an
 * argument does not fit. AllKinds declares the keys and the members they fill, base() supplies its
 * required keys, and the table test changes one key at a time before decoding. An empty optional
 * means the arguments were accepted; otherwise it holds the message, which names the key and the
 * command.
 */
#include "core/command_args.hpp"

#include <gtest/gtest.h>

namespace qx {
namespace {

using nlohmann::json;

struct AllKinds {
  std::string text;
  std::optional<std::string> opt_text;
  bool flag = false;
  std::optional<bool> opt_flag;
  std::optional<std::uint64_t> number;
  // The order of this tuple matters: the last test expects the first failing entry to be the one
  // reported.
  static constexpr auto arg_fields() {
    return std::make_tuple(arg("text", &AllKinds::text), arg("optText", &AllKinds::opt_text),
                           arg("flag", &AllKinds::flag), arg("optFlag", &AllKinds::opt_flag),
                           arg("number", &AllKinds::number));
  }
};

// Holds just the two required keys, so a refusal in the table can come only from the key a case
// changes.
json base() { return {{"text", "t"}, {"flag", false}}; }

struct Case {
  std::string key;
  json value;         // the value put under `key`; a discarded value removes the key
  std::string fails;  // the key named in the refusal, empty when accepted
};

TEST(CommandArgsTest, KindsAcceptAndRefuseAsDeclared) {
  // Null is itself a tested value, so a missing key needs a marker of another kind.
  const json removed = json(json::value_t::discarded);
  // Numbers must be JSON integers from 0 to 18446744073709551615. 4.0 and 1e2 are whole but parse
  // as floating point, and so does 18446744073709551616, one past the largest 64-bit value.
  const std::vector<Case> cases = {
      {"text", removed, "text"},          {"text", nullptr, "text"},
      {"text", 5, "text"},                {"text", "", ""},
      {"optText", removed, ""},           {"optText", nullptr, ""},
      {"optText", "x", ""},               {"optText", true, "optText"},
      {"flag", removed, "flag"},          {"flag", nullptr, "flag"},
      {"flag", "true", "flag"},           {"flag", 1, "flag"},
      {"flag", true, ""},                 {"optFlag", nullptr, ""},
      {"optFlag", "false", "optFlag"},    {"optFlag", false, ""},
      {"number", nullptr, ""},            {"number", 0, ""},
      {"number", json(18446744073709551615ull), ""},
      {"number", -1, "number"},           {"number", 4.5, "number"},
      {"number", 4.0, "number"},          {"number", json::parse("1e2"), "number"},
      {"number", json::parse("18446744073709551616"), "number"},
      {"number", "4", "number"},          {"number", json::array({4}), "number"},
  };
  for (const auto& c : cases) {
    json args = base();
    if (c.value.is_discarded()) {
      args.erase(c.key);
    } else {
      args[c.key] = c.value;
    }
    AllKinds out;
    auto refusal = decode_args("cmd", args, out);
    if (c.fails.empty()) {
      EXPECT_FALSE(refusal) << c.key << "=" << c.value << ": " << refusal.value_or("");
    } else {
      ASSERT_TRUE(refusal) << c.key << "=" << c.value;
      EXPECT_TRUE(refusal->starts_with("invalid args `" + c.fails + "` for command `cmd`: ")) << *refusal;
    }
  }
}

TEST(CommandArgsTest, KeysAreExactAndUnknownKeysIgnored) {
  AllKinds out;
  json args = {{"text", "t"}, {"flag", true}, {"Flag", false}, {"opttext", "lower"}, {"number", 7}, {"extra", {1}}};
  ASSERT_FALSE(decode_args("cmd", args, out));
  EXPECT_EQ(out.text, "t");
  EXPECT_TRUE(out.flag);
  EXPECT_FALSE(out.opt_text.has_value()) << "a key in other letter case is not the key";
  EXPECT_EQ(out.number, 7u);

  AllKinds missing;
  auto refusal = decode_args("cmd", json{{"TEXT", "t"}, {"flag", true}}, missing);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "invalid args `text` for command `cmd`: missing required key");
}

TEST(CommandArgsTest, FirstFailingArgumentInDeclaredOrderIsReported) {
  AllKinds out;
  // Both number and flag are wrong here; flag is declared earlier, so it is named.
  auto refusal = decode_args("cmd", json{{"number", -3}, {"flag", "no"}, {"text", "t"}}, out);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("invalid args `flag`")) << *refusal;
  // Arguments that are not an object count as no keys at all.
  NoArgs none;
  // Null passes because NoArgs requires nothing, while the array below fails for want of text and
  // flag.
  EXPECT_FALSE(decode_args("cmd", json(nullptr), none));
  EXPECT_TRUE(decode_args("cmd", json::array({"t", true}), out));
}

}  // namespace
}  // namespace qx
