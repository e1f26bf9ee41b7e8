// The build catalog and the changelogs through the headless driver, from
// publisher-built nginx mirrors: the signed catalog answered as published or
// refused with the last mirror's text, the changelog taken from the first
// mirror that serves an array.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mirror_session.hpp"
#include "support/faulty_server.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::get_file;
using test::MirrorSession;
using test::NginxServer;
using test::put_file;

// The `note` part is there for fidelity: nested values, a fraction, a null and a letter outside
// ASCII must all come back unchanged.
const json kCatalog = {
    {"clients",
     {{{"date", "2026-11-02"}, {"name", "Quill 7"}, {"channel", "client"}, {"status", "available"}},
      {{"date", "2026-12-24"}, {"name", "Quill 8"}, {"channel", "client"}, {"status", "soon"}}}},
    {"ragexes", {{{"date", "2026-10-01"}, {"name", "Ragexe 2026"}, {"channel", "ragexe"}}}},
    {"note", {{"z", 1}, {"a", {1.5, nullptr, "é"}}}},
};

class DocumentsTest : public ::testing::Test {
 protected:
  // exe_ is initialised from dir_, which works because dir_ is declared first; members are built
  // in declaration order, whatever the initialiser list says.
  DocumentsTest() : exe_(test::install_driver(dir_ / "bin")) {}

  // Mirror `name` with the signed catalog published.
  fs::path catalog_mirror(const std::string& name) {
    // The returned folder is a complete, valid mirror. Tests that need a bad one spoil a single
    // file in it afterwards, so the refusal can be traced to that one change.
    fs::path root = dir_ / name;
    test::publish_recipe(json{{"catalog", kCatalog}}, dir_ / "pub", root);
    return root;
  }
  std::unique_ptr<MirrorSession> session(const std::vector<std::string>& bases) {
    return std::make_unique<MirrorSession>(exe_, dir_ / "xdg", bases);
  }

  test::GateDir dir_;
  fs::path exe_;
};

// The mirror listed first replays an older signed catalog: the newer one
// the next mirror offers is the answer, and one catalog is fetched for each
// distinct signature.
TEST_F(DocumentsTest, AReplayedOlderCatalogDoesNotHideANewerOne) {
  json older = kCatalog;
  older["version"] = "7";
  json newer = kCatalog;
  newer["version"] = "8";
  // Each version is published from a working folder of its own into its own mirror, so both
  // signatures are valid and the version is what sets the two catalogs apart.
  test::publish_recipe(json{{"catalog", older}}, dir_ / "pub-old", dir_ / "old");
  test::publish_recipe(json{{"catalog", newer}}, dir_ / "pub-new", dir_ / "new");
  NginxServer nginx({dir_ / "old", dir_ / "new"}, dir_ / "nginx");
  auto driver = session(nginx.bases());
  json answer = driver->call("fetch_catalog");
  EXPECT_EQ(answer["ok"], newer) << answer;
  EXPECT_EQ(driver->finish(), 0);
}

TEST_F(DocumentsTest, CatalogIsTheFirstVerifiedMirrorsDocument) {
  fs::path empty = dir_ / "empty";  // answers 404
  fs::create_directories(empty);
  fs::path tampered = catalog_mirror("tampered");
  std::string sig = get_file(tampered / "catalog.json.sig");
  // Swapping one hex digit for another keeps the length and the alphabet, so the signature still
  // decodes and fails at the verification itself.
  sig[0] = sig[0] == '0' ? '1' : '0';
  put_file(tampered / "catalog.json.sig", sig);
  fs::path good = catalog_mirror("good");
  NginxServer nginx({empty, tampered, good}, dir_ / "nginx");
  auto driver = session(nginx.bases());
  json answer = driver->call("fetch_catalog");
  EXPECT_EQ(answer["ok"], kCatalog) << answer;
  // Passed on as parsed, keys sorted.
  EXPECT_NE(driver->lines().back().dump().find(R"("note":{"a":[1.5,null,"é"],"z":1})"), std::string::npos);
  EXPECT_EQ(driver->finish(), 0);
}

// A first mirror that drips the catalog at one byte a second fails at the
// fetch floor within seconds, and the next mirror's catalog is the answer,
// well before the ten-minute total time-out.
TEST_F(DocumentsTest, CatalogDrippedByTheFirstMirrorComesFromTheNextWithinAMinute) {
  fs::path good = catalog_mirror("good");
  test::FaultyServer dripping(test::Fault::Dribble);
  dripping.set_dribble_rate(1);
  // The slow server holds the same valid catalog and signature as the good one, so its speed is
  // the one thing that can make it fail.
  for (const std::string name : {"catalog.json", "catalog.json.sig"}) dripping.put("/" + name, get_file(good / name));
  NginxServer nginx({good}, dir_ / "nginx");
  auto driver = session({dripping.base(), nginx.bases().at(0)});
  const auto started = std::chrono::steady_clock::now();
  json answer = driver->call("fetch_catalog");
  EXPECT_EQ(answer["ok"], kCatalog) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // At least one request shows that the slow mirror was really tried; without this the time limit
  // could also be met by passing it over.
  EXPECT_GE(dripping.requests(), 1u);
  EXPECT_EQ(driver->finish(), 0);
}

TEST_F(DocumentsTest, CatalogRefusalCarriesTheLastMirrorsText) {
  fs::path odd = catalog_mirror("odd");
  // Three digits cannot be paired into bytes, so this signature fails while it is decoded, before
  // there is anything to verify.
  put_file(odd / "catalog.json.sig", "abc");
  fs::path flipped = catalog_mirror("flipped");
  std::string sig = get_file(flipped / "catalog.json.sig");
  // The replacement is again a hex digit, which makes this mirror fail at a later step than `odd`
  // and with a different text.
  sig[10] = sig[10] == 'a' ? 'b' : 'a';
  put_file(flipped / "catalog.json.sig", sig);
  fs::path trailing = catalog_mirror("trailing");
  put_file(trailing / "catalog.json", get_file(trailing / "catalog.json") + "x");
  // Signing again after the change gives the altered body a valid signature, so the refusal has to
  // come from the parser.
  test::run_publisher({"sign", (trailing / "catalog.json").string()});
  NginxServer nginx({odd, flipped, trailing}, dir_ / "nginx");

  struct Case {
    std::vector<std::string> bases;
    std::string refusal;
  };
  // The same two bad mirrors are asked in both orders. With base(1) first and base(0) last the
  // text is that of `odd`; turned round, it is that of `flipped`. The place in the list decides,
  // not the kind of failure.
  const std::vector<Case> cases = {
      {{nginx.base(1), nginx.base(0)}, "signature: Odd number of digits"},
      {{nginx.base(0), nginx.base(1)}, "signature: manifest signature verification FAILED"},
  };
  for (const auto& c : cases) {
    auto driver = session(c.bases);
    EXPECT_EQ(driver->call("fetch_catalog")["err"], c.refusal);
    EXPECT_EQ(driver->finish(), 0);
  }
  // A signed body with anything but white space after the value is no JSON.
  auto driver = session({nginx.base(2)});
  std::string refusal = driver->call("fetch_catalog")["err"];
  // Searching backwards from position 0 can match at the start alone, so this is a test for the
  // prefix; the rest of the parser's text is left open.
  EXPECT_EQ(refusal.rfind("parse error", 0), 0u) << refusal;
  EXPECT_EQ(driver->finish(), 0);
}

TEST_F(DocumentsTest, SignedCatalogsWithARepeatedKeyOrNestedPastTheLimitAreRefused) {
  struct Case {
    std::string what;
    std::string body;
    std::string refusal;
  };
  // All three bodies are signed, so a valid signature does not excuse them. The repeated key is
  // looked for at any depth: `z` sits two objects down. The last body opens and closes 100,000
  // arrays and must end in a refusal, not in an exhausted stack.
  const std::vector<Case> cases = {
      {"a repeated key", R"({"clients": [], "ragexes": [], "clients": [{"name": "Other"}]})",
       "duplicate key `clients`"},
      {"a key repeated deep inside", R"({"note": {"a": 1, "b": {"z": 1, "z": 2}}})", "duplicate key `z`"},
      {"nesting 100,000 deep", R"({"note": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "recursion limit exceeded"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The number keeps the rounds apart: the first uses signed1 and nginx1, the second signed2 and
    // nginx2. The catalog published here is then overwritten with the case's body and signed anew.
    fs::path root = catalog_mirror("signed" + std::to_string(++n));
    put_file(root / "catalog.json", c.body);
    test::run_publisher({"sign", (root / "catalog.json").string()});
    NginxServer nginx({root}, dir_ / ("nginx" + std::to_string(n)));
    auto driver = session(nginx.bases());
    json answer = driver->call("fetch_catalog");
    // An accepted catalog has no `err`, and value() then gives the default, so the check fails
    // with a message instead of throwing. The dump is cut to 200 characters because the deep case
    // could print a very long line.
    EXPECT_EQ(answer.value("err", ""), c.refusal) << c.what << ": " << answer.dump().substr(0, 200);
    EXPECT_EQ(driver->finish(), 0);
  }
}

TEST_F(DocumentsTest, ChangelogIsTheFirstArrayInMirrorOrder) {
  const json stable = {{{"date", "2026-12-01"}, {"chips", {"fix"}}, {"title", "Faster"}, {"body", {"<b>x</b>"}}}};
  // The empty lists are spelled json::array() because empty braces would become null in the
  // published document.
  const json beta = {{{"date", "2026-12-10"}, {"chips", json::array()}, {"title", "Beta"}, {"body", json::array()}}};
  put_file(dir_ / "m1" / "changelog.json", R"({"entries": []})");  // not an array
  put_file(dir_ / "m1" / "changelog-beta.json", "[1, 2");          // not JSON
  test::publish_recipe(json{{"changelog", stable}, {"changelog_beta", beta}}, dir_ / "pub", dir_ / "m2");
  put_file(dir_ / "m3" / "changelog.json", "[]");
  NginxServer nginx({dir_ / "m1", dir_ / "m2", dir_ / "m3"}, dir_ / "nginx");

  auto driver = session({nginx.base(0), nginx.base(1)});
  // The match is exact: `beta` alone selects the beta notes, while `Beta`, a null or a missing
  // channel gives the stable ones. In both files the first mirror has nothing usable, so all these
  // answers come from the second.
  const std::vector<std::pair<json, json>> cases = {
      {{{"channel", "beta"}}, beta},     {{{"channel", "Beta"}}, stable}, {{{"channel", "stable"}}, stable},
      {{{"channel", ""}}, stable},       {{{"channel", nullptr}}, stable}, {json::object(), stable},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(driver->call("fetch_changelog", args)["ok"], expected) << args;
  EXPECT_EQ(driver->finish(), 0);

  // For the stable notes m1 serves an object, which is passed over, and m3 an empty array, which
  // is taken. For beta m1 serves broken JSON and m3 has no file, so the failure is reported as
  // unavailable: the broken file leaves open whether notes exist.
  auto empty = session({nginx.base(0), nginx.base(2)});
  EXPECT_EQ(empty->call("fetch_changelog")["ok"], json::array()) << "an empty list is an answer";
  EXPECT_EQ(empty->call("fetch_changelog", {{"channel", "beta"}})["err"], "changelog unavailable")
      << "one mirror answered a broken file";
  EXPECT_EQ(empty->finish(), 0);

  // With m3 alone the missing beta file is the whole story, and the text changes to not published.
  auto unpublished = session({nginx.base(2)});
  EXPECT_EQ(unpublished->call("fetch_changelog", {{"channel", "beta"}})["err"], "changelog not published")
      << "every mirror answered that it holds no notes";
  EXPECT_EQ(unpublished->finish(), 0);
}

}  // namespace
}  // namespace qx
