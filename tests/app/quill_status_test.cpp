/*
 * Covers how the newest patcher commit is read, compared and cached, how the marker of an
 * installed patcher is parsed, and how these combine into one status reply. A host answer becomes
 * a CommitInfo, the later date wins, and the cache holds the result with its time. The status sets
 * that commit against the marker in the tool's folder and the commit the user skipped. Times are
 * passed in as values, so no test has to wait for the cache to age.
 */
#include "jobs/quill_status.hpp"

#include <gtest/gtest.h>

#include "support/gate_fixture.hpp"

namespace qx {
namespace {

using test::put_file;

// Only the sha and the presence of "commit" are required. A date or message of the wrong type is
// dropped, but a bad sha refuses the whole answer.
TEST(QuillStatusTest, CommitAnswersAreReadByTheirFirstElement) {
  struct Case {
    const char* body;
    std::optional<CommitInfo> want;
  };
  // The short form is the first seven characters, or the whole sha if it is shorter:
  // 0123456789abcdef gives 0123456 and abc stays abc. The message ends at its first line break,
  // with the carriage return cut as well. A sha with path or query characters is refused, and so
  // are a bare object and a cut-off body.
  const Case cases[] = {
      {R"([{"sha": "0123456789abcdef", "commit": {"committer": {"date": "2024-03-01T10:00:00Z"},
           "message": "Fix the loader\r\n\r\nDetails"}}])",
       CommitInfo{"0123456789abcdef", "0123456", "2024-03-01T10:00:00Z", "Fix the loader"}},
      {R"([{"sha": "abc", "commit": {"message": "\nbody only"}}, {"sha": "zzz"}])", CommitInfo{"abc", "abc", "", ""}},
      {R"([{"sha": "abc", "commit": {"committer": {}, "message": "one line"}}])",
       CommitInfo{"abc", "abc", "", "one line"}},
      {R"([{"sha": "abc", "commit": 5}])", CommitInfo{"abc", "abc", "", ""}},
      {R"([{"sha": "abc", "commit": {"committer": {"date": 7}, "message": ["x"]}}])", CommitInfo{"abc", "abc", "", ""}},
      {R"([{"sha": 12, "commit": {}}])", std::nullopt},
      {R"([{"sha": "abc"}])", std::nullopt},
      {R"([{"sha": "../../evil", "commit": {}}])", std::nullopt},
      {R"([{"sha": "abc?x=1", "commit": {}}])", std::nullopt},
      {R"([{"sha": "..", "commit": {}}])", std::nullopt},
      {R"([{"sha": "", "commit": {}}])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"sha": "abc", "commit": {}})", std::nullopt},
      {R"({"message": "API rate limit exceeded"})", std::nullopt},
      {R"([{"sha": "abc", "commit": {})", std::nullopt},
      {R"(["abc"])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commit_from_answer(c.body), c.want) << c.body;
  }
}

TEST(QuillStatusTest, LaterArrivalReplacesOnlyWithAByteWiseGreaterDate) {
  // Sha, short form and message are the same on both sides, so the date alone decides.
  auto at = [](const char* date) { return CommitInfo{"s", "s", date, ""}; };
  EXPECT_TRUE(replaces_commit(at("2024-03-01T10:00:00Z"), at("2024-03-02T09:00:00Z")));
  EXPECT_FALSE(replaces_commit(at("2024-03-02T09:00:00Z"), at("2024-03-01T10:00:00Z")));
  EXPECT_FALSE(replaces_commit(at("2024-03-01T10:00:00Z"), at("2024-03-01T10:00:00Z"))) << "equal keeps the first";
  EXPECT_TRUE(replaces_commit(at("2024-03-01"), at("2024-03-01T00:00:00Z"))) << "a prefix is smaller";
  EXPECT_TRUE(replaces_commit(at(""), at("2024")));
  // 0x7F against 0xC3: where char is signed, 0xC3 would be negative and compare as the smaller,
  // turning the result round.
  EXPECT_TRUE(replaces_commit(at("2024-\x7f"), at("2024-\xc3\xa9"))) << "bytes compare unsigned";
}

TEST(QuillStatusTest, CacheIsFreshForLessThan1800SecondsAndServesAnyAgeOnRequest) {
  QuillCommitCache cache;
  const auto t0 = QuillCommitCache::Clock::now();
  EXPECT_FALSE(cache.fresh(t0));
  EXPECT_FALSE(cache.any());
  const CommitInfo commit{"abc", "abc", "d", "m"};
  cache.store(commit, t0);
  // The limit itself is excluded: one millisecond under 1800 s is still fresh, exactly 1800 s is
  // not.
  EXPECT_EQ(cache.fresh(t0 + std::chrono::milliseconds(1'799'999)), commit);
  EXPECT_FALSE(cache.fresh(t0 + std::chrono::seconds(1800)));
  // any() ignores the age, which is what lets a status fall back on an old commit when the host
  // does not answer.
  EXPECT_EQ(cache.any(), commit);
  const CommitInfo newer{"def", "def", "e", "n"};
  // A store replaces the time along with the commit; with the old time kept, the entry would
  // already be two hours old here.
  cache.store(newer, t0 + std::chrono::hours(2));
  EXPECT_EQ(cache.fresh(t0 + std::chrono::hours(2)), newer);
}

TEST(QuillStatusTest, MarkerIsReadStrictly) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Strict about the known keys, lenient about the rest: "extra" may hold any shape, yet a second
  // "sha" is refused even with the same value. "files" has to be an object whose values are
  // strings. White space may follow the closing brace, other text may not.
  const Case cases[] = {
      {R"({"sha": "abc", "date": "d"})", true},
      {R"({"sha": "abc", "date": "d", "message": "m", "files": {"a/b.lua": "00"}, "extra": [1, {"x": 2}]})", true},
      {"{\"sha\": \"abc\", \"date\": \"d\"}\n  \t", true},
      {R"({"sha": "abc"})", false},
      {R"({"date": "d"})", false},
      {R"({"sha": "abc", "date": "d", "sha": "abc"})", false},
      {R"({"sha": "abc", "date": 5})", false},
      {R"({"sha": "abc", "date": "d", "files": {"a": 1}})", false},
      {R"({"sha": "abc", "date": "d", "files": []})", false},
      {R"({"sha": "abc", "date": "d"} x)", false},
      {R"(["abc", "d"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the marker of one case from being read in the next.
    test::GateDir dir;
    put_file(dir / ".quillarc-quill.json", c.text);
    EXPECT_EQ(read_quill_marker(dir.path()).has_value(), c.valid) << c.text;
  }
  test::GateDir empty;
  EXPECT_FALSE(read_quill_marker(empty.path()));

  test::GateDir dir;
  put_file(dir / ".quillarc-quill.json", R"({"date": "d", "sha": "abc"})");
  auto marker = read_quill_marker(dir.path());
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, (QuillState{"abc", "d", "", {}})) << "message and files default to empty";
}

TEST(QuillStatusTest, StatusWithoutFolderOrMarkerOffersNoUpdate) {
  // Nothing listens on port 9: every query gives nothing, and the cache serves.
  CodeHost host{"https://127.0.0.1:9", "https://127.0.0.1:9", "owner", {}};
  QuillCommitCache cache;
  const CommitInfo cached{"abcdef0123", "abcdef0", "2024", "cached"};
  // Stored two hours back, the commit is past its 1800 s, so the status has to ask the host first
  // and reaches the old entry only after that fails.
  cache.store(cached, QuillCommitCache::Clock::now() - std::chrono::hours(2));

  nlohmann::json none = quill_status_of(host, cache, std::nullopt, std::nullopt, false);
  EXPECT_EQ(none.dump(),
            R"({"dir":null,"installed":null,"latest":{"date":"2024","message":"cached","sha":"abcdef0123","short":"abcdef0"},"update":false})");

  test::GateDir dir;
  nlohmann::json no_marker = quill_status_of(host, cache, dir.path(), std::nullopt, false);
  EXPECT_EQ(no_marker["dir"], dir.path().string());
  EXPECT_EQ(no_marker["installed"], nullptr);
  EXPECT_EQ(no_marker["update"], false);

  put_file(dir / ".quillarc-quill.json", R"({"sha": "fedcba9876", "date": "2023"})");
  struct Case {
    std::optional<std::string> skipped;
    bool update;
  };
  // The marker's sha differs from the cached one, so an update is offered unless exactly that
  // cached sha was skipped. The comparison minds case: ABCDEF0123 does not skip abcdef0123.
  for (const Case& c : {Case{std::nullopt, true}, Case{"abcdef0123", false}, Case{"ABCDEF0123", true},
                        Case{"", true}}) {
    nlohmann::json reply = quill_status_of(host, cache, dir.path(), c.skipped, false);
    EXPECT_EQ(reply["update"], c.update) << c.skipped.value_or("(none)");
    EXPECT_EQ(reply["installed"]["short"], "fedcba9");
    EXPECT_EQ(reply["installed"]["message"], "");
  }
}

}  // namespace
}  // namespace qx
