#include "net/manifest.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/faulty_server.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/signing.hpp"

namespace qx {
namespace {

using test::Fault;
using test::FaultyServer;
using ::testing::HasSubstr;

std::string v1_manifest(const std::string& version) {
  return fmt::format(
      R"({{"schema": 1, "product": "client", "title": "Client", "version": "{}",
 "segment_size": 1048576, "totals": {{"files": 0, "bytes": 0}}, "files": []}})",
      version);
}

std::string translation_manifest(const std::string& loose_path) {
  return fmt::format(
      R"({{"schema": 2, "product": "translation-prere", "title": "T", "version": "2.0",
 "channel": "translation-prere", "segment_size": 1048576, "artifacts": [],
 "loose": [{{"path": "{}", "size": 1, "sha256": "{}"}}]}})",
      loose_path, std::string(64, 'a'));
}

// A mirror tree with one product's manifest and its signature.
void publish(const std::filesystem::path& root, const std::string& product, const std::string& manifest,
             const std::string& signature) {
  test::put_file(root / product / "manifest.json", manifest);
  test::put_file(root / product / "manifest.json.sig", signature);
}

MirrorSet probed(const std::vector<std::string>& bases) {
  MirrorSet set = make_mirrors(bases);
  for (std::size_t i = 0; i < set.size(); ++i) {
    set[i]->up = true;
    set[i]->latency_ms = 10 * (i + 1);  // set order is the fetch order
  }
  return set;
}

class ManifestFetchTest : public ::testing::Test {
 protected:
  test::GateDir dir_;
  KeyRing keys_ = test::test_key_ring();
  test::TestKey main_ = test::test_key(1);
  test::TestKey translation_ = test::test_key(2);
};

TEST_F(ManifestFetchTest, BadSignatureOnTheFirstMirrorFallsToTheSecond) {
  const std::string good = v1_manifest("1.2.0");
  publish(dir_ / "a", "client", good, test::sign_hex(test::test_key(9), good));
  // Extra white space around the signature and a trailing newline in the body
  // are part of what is served and signed.
  const std::string exact = good + "\n";
  publish(dir_ / "b", "client", exact, "  " + test::sign_hex(main_, exact) + "\n");
  test::NginxServer nginx({dir_ / "a", dir_ / "b"}, dir_ / "nginx");
  Result<FetchedManifest> got = fetch_manifest(http_client(), probed(nginx.bases()), "client", keys_);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->bytes, exact);
  ASSERT_EQ(got->manifest.index(), 0u);
  EXPECT_EQ(manifest_version(got->manifest), "1.2.0");
}

// A mirror that drips the manifest fails at the floor (kind Stalled) and
// sits out the transfers; the other one's manifest wins.
TEST_F(ManifestFetchTest, ManifestBelowTheFloorFailsThatMirrorAndTheNextAnswers) {
  const std::string good = v1_manifest("1.2.0");
  FaultyServer dripping(Fault::Dribble), healthy;
  dripping.set_dribble_rate(1, 100);
  for (FaultyServer* server : {&dripping, &healthy}) {
    server->put("/client/manifest.json", good);
    server->put("/client/manifest.json.sig", test::sign_hex(main_, good));
  }
  Timings timings;
  timings.document_floor_window = std::chrono::milliseconds(1'000);
  MirrorSet mirrors = probed({dripping.base(), healthy.base()});
  // A grace long enough to hear every mirror out.
  Result<FetchedManifest> got =
      fetch_manifest(http_client(timings), mirrors, "client", keys_, std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->bytes, good);
  EXPECT_TRUE(mirrors[0]->benched());
  EXPECT_FALSE(mirrors[1]->benched());

  Result<FetchedManifest> alone = fetch_manifest(http_client(timings), probed({dripping.base()}), "client", keys_);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind(), ErrorKind::Stalled);
  // The signature comes first, and is dripped too.
  EXPECT_THAT(alone.error().display(), HasSubstr("/client/manifest.json.sig: "));
  EXPECT_THAT(alone.error().display(), HasSubstr("floor is 4 kB/s"));
}

TEST_F(ManifestFetchTest, EveryMirrorBadGivesTheLastSignatureFailure) {
  const std::string body = v1_manifest("1.2.0");
  FaultyServer a(Fault::BadSignature), b(Fault::BadSignature);
  for (FaultyServer* s : {&a, &b}) {
    s->put("/client/manifest.json", body);
    s->put("/client/manifest.json.sig", test::sign_hex(main_, body));
  }
  Result<FetchedManifest> got = fetch_manifest(http_client(), probed({a.base(), b.base()}), "client", keys_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "signature: manifest signature verification FAILED");
  EXPECT_EQ(a.requests(), 2u);
  EXPECT_EQ(b.requests(), 2u);
}

TEST_F(ManifestFetchTest, LastMirrorsErrorWins) {
  const std::string body = v1_manifest("1.2.0");
  FaultyServer bad_sig(Fault::BadSignature);
  bad_sig.put("/client/manifest.json", body);
  bad_sig.put("/client/manifest.json.sig", test::sign_hex(main_, body));
  FaultyServer busy(Fault::Status503);
  Result<FetchedManifest> got =
      fetch_manifest(http_client(), probed({bad_sig.base(), busy.base()}), "client", keys_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Http);
  EXPECT_THAT(got.error().text(), HasSubstr(busy.base() + "/client/manifest.json"));

  // Nothing reachable at all: the error names the last mirror asked.
  int gone1 = 0, gone2 = 0;
  { FaultyServer x, y; gone1 = x.port(); gone2 = y.port(); }
  MirrorSet down = make_mirrors({fmt::format("http://127.0.0.1:{}", gone1), fmt::format("http://127.0.0.1:{}", gone2)});
  down[0]->latency_ms = 5;  // every mirror is tried, measured ones first
  got = fetch_manifest(http_client(), down, "client", keys_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Http);
  EXPECT_THAT(got.error().text(), HasSubstr(fmt::format("127.0.0.1:{}", gone2)));
}

TEST_F(ManifestFetchTest, OnlyUsableMirrorsAreAskedWhenThereAreAny) {
  const std::string body = v1_manifest("1.2.0");
  FaultyServer down, good;
  good.put("/client/manifest.json", body);
  good.put("/client/manifest.json.sig", test::sign_hex(main_, body));
  MirrorSet set = probed({down.base(), good.base()});
  set[0]->up = false;
  ASSERT_TRUE(fetch_manifest(http_client(), set, "client", keys_));
  EXPECT_EQ(down.requests(), 0u);
  // The fetch changes nothing on the mirrors.
  EXPECT_EQ(set[1]->failures.load(), 0u);
  EXPECT_EQ(set[1]->latency_ms.load(), 20u);
}

TEST_F(ManifestFetchTest, NoMirrorsAndBadProductKeys) {
  Result<FetchedManifest> got = fetch_manifest(http_client(), {}, "client", keys_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::other("no mirrors available"));
  for (const char* key : {"", ".", "..", "../client", "a/b", "cli ent", "x%2F"}) {
    got = fetch_manifest(http_client(), probed({"http://127.0.0.1:9"}), key, keys_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EngineError::other(fmt::format("invalid product key: {}", key)));
  }
  EXPECT_TRUE(check_product_key("translation-prere"));
  EXPECT_TRUE(check_product_key("Client_2.x"));
}

// The product a signed manifest declares names the payload folder of every
// later URL: a hostile one is that mirror's failure, found before any payload.
TEST_F(ManifestFetchTest, SignedManifestWithAnUnsafeProductIsRefused) {
  for (const char* product : {"../evil", "a/b", "..", ".", ""}) {
    SCOPED_TRACE(product);
    for (const std::string& body :
         {fmt::format(R"({{"schema":1,"product":"{}","title":"T","version":"1","segment_size":4,)"
                      R"("totals":{{"files":0,"bytes":0}},"files":[]}})",
                      product),
          fmt::format(R"({{"schema":2,"product":"{}","title":"T","version":"1","segment_size":4,"artifacts":[]}})",
                      product)}) {
      FaultyServer hostile;
      hostile.put("/client/manifest.json", body);
      hostile.put("/client/manifest.json.sig", test::sign_hex(main_, body));
      Result<FetchedManifest> got = fetch_manifest(http_client(), probed({hostile.base()}), "client", keys_);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), EngineError::other(fmt::format("invalid product key: {}", product)));
      EXPECT_EQ(hostile.requests(), 2u);  // the manifest and its signature, nothing more

      // Like any failing mirror, it does not stop the fetch from a good one.
      const std::string good = v1_manifest("1.0");
      FaultyServer honest;
      honest.put("/client/manifest.json", good);
      honest.put("/client/manifest.json.sig", test::sign_hex(main_, good));
      got = fetch_manifest(http_client(), probed({hostile.base(), honest.base()}), "client", keys_);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->bytes, good);
    }
  }
}

TEST_F(ManifestFetchTest, OversizeManifestFailsAtTheCap) {
  // nginx announces the length: refused before the body is read.
  test::put_file(dir_ / "www/client/manifest.json.sig", std::string(128, '0'));
  test::put_file(dir_ / "www/client/manifest.json", "");
  std::filesystem::resize_file(dir_ / "www/client/manifest.json", 70ull << 20);  // sparse
  test::NginxServer nginx({dir_ / "www"}, dir_ / "nginx");
  Result<FetchedManifest> got = fetch_manifest(http_client(), probed(nginx.bases()), "client", keys_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::other(nginx.base(0) + "/client/manifest.json: response larger than 67108864 bytes"));

  // A body without a length is cut off once it passes the cap.
  FaultyServer endless(Fault::NoLength);
  endless.put_generated("/client/manifest.json", 70ull << 20);
  endless.put("/client/manifest.json.sig", std::string(128, '0'));
  got = fetch_manifest(http_client(), probed({endless.base()}), "client", keys_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::other(endless.base() + "/client/manifest.json: response larger than 67108864 bytes"));

  // An oversize signature likewise.
  FaultyServer big_sig;
  const std::string body = v1_manifest("1.0");
  big_sig.put("/client/manifest.json", body);
  big_sig.put("/client/manifest.json.sig", std::string(4097, 'a'));
  got = fetch_manifest(http_client(), probed({big_sig.base()}), "client", keys_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::other(big_sig.base() + "/client/manifest.json.sig: response larger than 4096 bytes"));
}

// Mirrors a release apart, the lagging one ranked first: the newest signed
// release is taken whatever the floor, and the lagging mirror is named as
// behind it. With only the lagging one, its release is given for the caller
// to refuse.
TEST_F(ManifestFetchTest, TheNewestSignedReleaseWinsAndTheMirrorsBehindItAreMarked) {
  const std::string old_body = v1_manifest("1.1.9");
  const std::string new_body = v1_manifest("1.2.0");
  publish(dir_ / "old", "client", old_body, test::sign_hex(main_, old_body));
  publish(dir_ / "new", "client", new_body, test::sign_hex(main_, new_body));
  test::NginxServer nginx({dir_ / "old", dir_ / "new"}, dir_ / "nginx");
  for (const std::optional<std::string>& floor :
       {std::optional<std::string>(), std::optional<std::string>("1.1.9"), std::optional<std::string>("1.2.0")}) {
    SCOPED_TRACE(floor.value_or("no floor"));
    const MirrorSet set = probed(nginx.bases());
    Result<FetchedManifest> got = fetch_manifest(http_client(), set, "client", keys_, floor);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->bytes, new_body);
    EXPECT_EQ(got->behind, MirrorSet{set[0]});
    EXPECT_TRUE(got->every_mirror_answered);
    EXPECT_FALSE(set[0]->behind.load()) << "the records are only read";
  }

  Result<FetchedManifest> got = fetch_manifest(http_client(), probed({nginx.base(0)}), "client", keys_, "1.2.0");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->bytes, old_body);
  EXPECT_EQ(got->behind, MirrorSet{});
}

std::size_t gets_of(const FaultyServer& server, const std::string& path) {
  const auto heads = server.heads();
  return static_cast<std::size_t>(std::count_if(heads.begin(), heads.end(), [&](const std::string& head) {
    return head.starts_with("GET " + path + " ");
  }));
}

// Three mirrors agree on one release; a fourth, slower than the grace, has
// the next one. Every signature is heard, each distinct one costs one
// manifest, and the slow mirror's newer release wins; the others are behind.
TEST_F(ManifestFetchTest, EverySignatureIsHeardAndEachDistinctOneCostsOneManifest) {
  const std::string current = v1_manifest("1.2.0");
  const std::string next = v1_manifest("1.3.0");
  FaultyServer a, b, c, slow;
  for (FaultyServer* server : {&a, &b, &c}) {
    server->put("/client/manifest.json", current);
    server->put("/client/manifest.json.sig", test::sign_hex(main_, current));
  }
  slow.put("/client/manifest.json", next);
  slow.put("/client/manifest.json.sig", test::sign_hex(main_, next));
  slow.set_answer_delay(600);
  const MirrorSet set = probed({a.base(), b.base(), c.base(), slow.base()});
  Result<FetchedManifest> got =
      fetch_manifest(http_client(), set, "client", keys_, std::nullopt, std::chrono::milliseconds(200));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->bytes, next);
  EXPECT_TRUE(got->every_mirror_answered);
  EXPECT_EQ(got->behind, (MirrorSet{set[0], set[1], set[2]}));
  std::size_t current_manifests = 0;
  for (const FaultyServer* server : {&a, &b, &c}) {
    EXPECT_EQ(gets_of(*server, "/client/manifest.json.sig"), 1u);
    current_manifests += gets_of(*server, "/client/manifest.json");
  }
  EXPECT_EQ(current_manifests, 1u) << "one manifest for the three that agree";
  EXPECT_EQ(gets_of(slow, "/client/manifest.json"), 1u);
  EXPECT_EQ(a.requests() + b.requests() + c.requests() + slow.requests(), 6u);
  for (const MirrorPtr& mirror : set) EXPECT_TRUE(mirror->up.load()) << mirror->base;
}

// The mirror ranked first drips the manifest (its signature is small enough
// to come in time): its fetch is cut at the grace, the next mirror of the
// same signature gives the manifest, and the run remembers the dripping one.
// The next fetch of the run asks it for no manifest (its signature is asked,
// but not waited for); a fetch of another run asks it first again.
TEST_F(ManifestFetchTest, AMirrorCutAtTheGraceIsRememberedAndNotAskedForTheManifestAgain) {
  // A long title makes the manifest far larger than what drips in the grace.
  const std::string body = fmt::format(
      R"({{"schema": 1, "product": "client", "title": "{}", "version": "1.2.0",
 "segment_size": 1048576, "totals": {{"files": 0, "bytes": 0}}, "files": []}})",
      std::string(20'000, 't'));
  FaultyServer dripping(Fault::Dribble), healthy;
  dripping.set_dribble_rate(200, 100);
  for (FaultyServer* server : {&dripping, &healthy}) {
    server->put("/client/manifest.json", body);
    server->put("/client/manifest.json.sig", test::sign_hex(main_, body));
  }
  MirrorMemory run;
  const auto fetch = [&] {
    MirrorSet set = probed({dripping.base(), healthy.base()});
    MirrorSet shared = make_mirrors({dripping.base(), healthy.base()}, &run);
    for (std::size_t i = 0; i < set.size(); ++i) {
      shared[i]->up = true;
      shared[i]->latency_ms = set[i]->latency_ms.load();
    }
    Result<FetchedManifest> got =
        fetch_manifest(http_client(), shared, "client", keys_, std::nullopt, std::chrono::milliseconds(300));
    EXPECT_TRUE(got) << got.error().display();
    if (got) {
      EXPECT_EQ(got->bytes, body);
    }
    return shared;
  };

  MirrorSet first = fetch();
  EXPECT_EQ(gets_of(dripping, "/client/manifest.json"), 1u);
  EXPECT_EQ(first[0]->lapse->load(), Lapse::Document);
  EXPECT_TRUE(first[0]->benched());
  EXPECT_FALSE(first[1]->lapsed());

  MirrorSet second = fetch();
  EXPECT_EQ(gets_of(dripping, "/client/manifest.json"), 1u) << "no second manifest request";
  EXPECT_TRUE(second[0]->lapsed()) << "still remembered: it gave no manifest in time";

  // Without the run's memory the dripping mirror is asked first again.
  MirrorSet fresh = probed({dripping.base(), healthy.base()});
  ASSERT_TRUE(fetch_manifest(http_client(), fresh, "client", keys_, std::nullopt, std::chrono::milliseconds(300)));
  EXPECT_EQ(gets_of(dripping, "/client/manifest.json"), 2u);
}

// A mirror whose signature never comes is given up at the document floor
// once; the next fetch of the run does not wait for it.
TEST_F(ManifestFetchTest, ASilentMirrorCostsOneFetchItsWaitAndIsThenCutWithTheOthers) {
  const std::string body = v1_manifest("1.2.0");
  FaultyServer silent(Fault::HeadersThenSilence), healthy;
  for (FaultyServer* server : {&silent, &healthy}) {
    server->put("/client/manifest.json", body);
    server->put("/client/manifest.json.sig", test::sign_hex(main_, body));
  }
  Timings timings;
  timings.document_floor_window = std::chrono::milliseconds(1'000);
  MirrorMemory run;
  MirrorSet first = make_mirrors({silent.base(), healthy.base()}, &run);
  for (const MirrorPtr& m : first) m->up = true;
  Result<FetchedManifest> got = fetch_manifest(http_client(timings), first, "client", keys_);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(first[0]->lapse->load(), Lapse::Small);
  EXPECT_FALSE(first[0]->up.load()) << "not heard: never shown up and current";
  EXPECT_FALSE(got->every_mirror_answered);

  // Waited for, the silent mirror would now hold the fetch past the test's
  // own time limit; not waited for, the fetch ends with the healthy answers.
  timings.document_floor_window = std::chrono::milliseconds(900'000);
  timings.read_idle_timeout = std::chrono::milliseconds(900'000);
  MirrorSet second = make_mirrors({silent.base(), healthy.base()}, &run);
  for (const MirrorPtr& m : second) m->up = true;
  got = fetch_manifest(http_client(timings), second, "client", keys_);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->bytes, body);
  EXPECT_FALSE(second[0]->up.load());
  EXPECT_TRUE(second[0]->lapsed());
}

TEST_F(ManifestFetchTest, TranslationChannelsUseTheirKeyAndScope) {
  const std::string in_scope = translation_manifest("data/texts/ui.txt");
  const std::string out_of_scope = translation_manifest("bin/evil.dll");
  FaultyServer a, b, c;
  // Signed with the main key: refused on a translation channel.
  a.put("/translation-prere/manifest.json", in_scope);
  a.put("/translation-prere/manifest.json.sig", test::sign_hex(main_, in_scope));
  b.put("/translation-prere/manifest.json", in_scope);
  b.put("/translation-prere/manifest.json.sig", test::sign_hex(translation_, in_scope));
  c.put("/translation-prere/manifest.json", out_of_scope);
  c.put("/translation-prere/manifest.json.sig", test::sign_hex(translation_, out_of_scope));

  Result<FetchedManifest> got = fetch_manifest(http_client(), probed({a.base(), b.base()}), "translation-prere", keys_);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->bytes, in_scope);

  got = fetch_manifest(http_client(), probed({c.base()}), "translation-prere", keys_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Signature);
  EXPECT_THAT(got.error().text(), HasSubstr("translation manifest is out of scope: loose file \"bin/evil.dll\""));
}

}  // namespace
}  // namespace qx
