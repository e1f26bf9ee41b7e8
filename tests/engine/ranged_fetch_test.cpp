/*
 * Drives fetch_range, which streams one byte range of a payload file into a staging file, against
 * a real nginx and a server that misbehaves on request. Two tables first check the pure helpers:
 * how a path becomes a URL, and when a transfer counts as too slow. The fixture then holds one
 * staging file and one progress object for the whole test, while its fetch helper makes a new
 * mirror for each call. Failure cases share one rule: the byte count returns to what it was before
 * the call.
 */
#include "net/ranged_fetch.hpp"

#include <chrono>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "support/faulty_server.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "base/util.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::FaultyServer;
using ::testing::MatchesRegex;

// Encoding works on bytes, with upper-case hex: the two UTF-8 bytes of the accented letter become
// %C3%A9. A percent sign is encoded too, so a path that is already encoded would be encoded twice.
// Empty pieces and a closing slash survive.
TEST(PayloadUrlTest, EncodesEachPieceAndKeepsSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"data/My File#1.txt", "B/client/payload/data/My%20File%231.txt"},
      {"caf\xc3\xa9.txt", "B/client/payload/caf%C3%A9.txt"},
      {"a+b&c=d@e!$'()*,;:[\\]_~-.txt", "B/client/payload/a+b&c=d@e!$'()*,;:[\\]_~-.txt"},
      {"a/b/", "B/client/payload/a/b/"},
      {"a//b", "B/client/payload/a//b"},
      {"100%?\"<>^`{|}", "B/client/payload/100%25%3F%22%3C%3E%5E%60%7B%7C%7D"},
      {"tab\there\x7f", "B/client/payload/tab%09here%7F"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(payload_url("B", "client", path), url) << path;
}

TEST(SpeedFloorTest, JudgesBetweenTwentyAndSixtySeconds) {
  const auto t0 = MonoClock::now();
  struct Case {
    std::uint64_t bytes;
    std::chrono::milliseconds at;
    bool passes;
    bool restarted;
    std::string text;
  };
  // Before 20 s there is no verdict, and past 60 s the window restarts without one, even with 0
  // bytes. In between the edge is 320,000 bytes at 20.5 s, which is 16,000 a second for 20 s: one
  // byte less fails. The rate in the text uses the exact time, 319,999 / 20.5 = 15.6 kB/s. A time
  // before the window's start passes and changes nothing.
  const Case cases[] = {
      {10, 19'999ms, true, false, ""},
      {319'999, 20'500ms, false, false, "data/x: 15.6 kB/s over 20s, floor is 16 kB/s"},
      {320'000, 20'500ms, true, true, ""},
      {0, 30'000ms, false, false, "data/x: 0.0 kB/s over 30s, floor is 16 kB/s"},
      {100'000, 45'000ms, false, false, "data/x: 2.2 kB/s over 45s, floor is 16 kB/s"},
      {0, 60'000ms, false, false, "data/x: 0.0 kB/s over 60s, floor is 16 kB/s"},
      {0, 60'001ms, true, true, ""},
      {5, -3'000ms, true, false, ""},
  };
  for (const Case& c : cases) {
    SpeedWindow window{0, t0};
    Status status = check_speed_floor(window, c.bytes, t0 + c.at, "data/x");
    EXPECT_EQ(status.has_value(), c.passes) << c.bytes << " at " << c.at.count();
    if (!status) {
      EXPECT_EQ(status.error(), EngineError::stalled(c.text));
      EXPECT_EQ(window.window_bytes, c.bytes);  // left unchanged
    }
    // The window restarts after a passed verdict or when it is too old. A pass that came too early
    // to judge keeps the old start.
    EXPECT_EQ(window.window_start == t0 + c.at, c.restarted) << c.at.count();
  }
}

// One payload file served by a test server, and a staging file to fill.
class RangedFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = test::pattern_bytes(300'000, 7);
    Result<UniqueFd> fd = open_write(dir_ / "staging.qxpart", OpenWrite::CreateTruncate);
    ASSERT_TRUE(fd);
    file_ = std::move(*fd);
  }
  std::string segment_hash(std::uint64_t offset, std::uint64_t length) const {
    return sha256_hex(std::string_view(data_).substr(offset, length));
  }
  // Fetches a range as segment 3, the number seen in the mismatch texts. An empty digest stands
  // for the right one, computed from data_. The mirror is kept in a member so that a test can read
  // its counters afterwards, and being new each time they begin at zero.
  Result<std::uint64_t> fetch(const HttpClient& client, const std::string& base, std::uint64_t offset,
                              std::uint64_t length, std::string digest = {}) {
    mirror_ = std::make_shared<Mirror>(base);
    if (digest.empty()) digest = segment_hash(offset, length);
    return fetch_range(client, *mirror_, "client", "data/file.bin", digest, offset, length, 3, file_,
                       *progress_);
  }
  std::string staged() const { return test::get_file(dir_ / "staging.qxpart"); }

  test::GateDir dir_;
  std::string data_;
  UniqueFd file_;
  MirrorPtr mirror_;
  std::shared_ptr<JobProgress> progress_ = std::make_shared<JobProgress>(300'000, 1);
};

TEST_F(RangedFetchTest, WritesTheSegmentAtItsOffsetFromNginx) {
  // Large enough for many chunks, so every piece of the stream must arrive
  // once and in order for the digest to match.
  data_ = test::pattern_bytes(6'000'000, 11);
  test::put_file(dir_ / "www/client/payload/data/file.bin", data_);
  test::NginxServer nginx({dir_ / "www"}, dir_ / "nginx");
  Result<std::uint64_t> got = fetch(transfer_client(), nginx.base(0), 1'000'000, 4'000'000);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, 4'000'000u);
  EXPECT_EQ(progress_->done_bytes.load(), 4'000'000u);
  const std::string staged = this->staged();
  // The segment is written at its own offset, so the file reaches to 1,000,000 + 4,000,000
  // although only the second part was fetched.
  ASSERT_EQ(staged.size(), 5'000'000u);
  EXPECT_TRUE(staged.substr(1'000'000) == data_.substr(1'000'000, 4'000'000));
  // HTTP ranges include their last byte, hence 4999999 and not 5000000.
  EXPECT_NE(nginx.access_log().find("\"GET /client/payload/data/file.bin HTTP/1.1\" 206 4000000 "
                                    "\"bytes=1000000-4999999\""),
            std::string::npos)
      << nginx.access_log();
  // The mirror's statistics are the caller's business.
  EXPECT_EQ(mirror_->failures.load(), 0u);
  EXPECT_EQ(mirror_->total_bytes.load(), 0u);
}

TEST_F(RangedFetchTest, RefusedAnswersLeaveNoTrace) {
  struct Case {
    Fault fault;
    std::string digest;  // empty: the right one
    ErrorKind kind;
    std::string text;    // "{port}" is replaced
  };
  // The right digest in upper case. It has to be refused, as the digests are compared as text and
  // the computed one is in lower case.
  const std::string upper = [&] {
    std::string h = segment_hash(1000, 5000);
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  const Case cases[] = {
      {Fault::IgnoreRange, "", ErrorKind::Other, "expected 206 for range, got 200 OK from 127.0.0.1:{port}"},
      {Fault::Status404, "", ErrorKind::Http, "expected 206 for range, got 404 Not Found from 127.0.0.1:{port}"},
      {Fault::OneByteTooMany, "", ErrorKind::Other, "server sent more than the requested range"},
      {Fault::CorruptBytes, "", ErrorKind::Integrity, "data/file.bin segment 3: hash/size mismatch"},
      {Fault::None, upper, ErrorKind::Integrity, "data/file.bin segment 3: hash/size mismatch"},
  };
  for (const Case& c : cases) {
    FaultyServer server(c.fault);
    server.put("/client/payload/data/file.bin", data_);
    // A count left by other work. Ending at 77 again shows that a failed fetch takes back just
    // what it added, where a reset to zero would lose the rest.
    progress_->done_bytes = 77;
    Result<std::uint64_t> got = fetch(transfer_client(), server.base(), 1000, 5000, c.digest);
    ASSERT_FALSE(got) << static_cast<int>(c.fault);
    std::string text = c.text;
    if (auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, std::to_string(server.port()));
    EXPECT_EQ(got.error(), EngineError(c.kind, text));
    // A missing file says so in a value, not only in its text.
    EXPECT_EQ(got.error().reason(), c.fault == Fault::Status404 ? "not found" : "") << text;
    EXPECT_EQ(progress_->done_bytes.load(), 77u) << text;
    EXPECT_EQ(server.ranges().at(0), "bytes=1000-5999");
    // A wrong status is refused before anything is written (these come first).
    if (c.text.starts_with("expected 206")) {
      EXPECT_EQ(staged(), "");
    }
  }
}

TEST_F(RangedFetchTest, ShortBodyIsAMismatchAtTheEnd) {
  FaultyServer server;
  server.put("/client/payload/data/file.bin", data_.substr(0, 5999));  // one byte short of the range end
  // The range needs bytes 1000 to 5999 and the file ends at 5998. No single chunk looks wrong, so
  // the gap can only show once the body has ended.
  Result<std::uint64_t> got = fetch(transfer_client(), server.base(), 1000, 5000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::integrity("data/file.bin segment 3: hash/size mismatch"));
  EXPECT_EQ(progress_->done_bytes.load(), 0u);
}

TEST_F(RangedFetchTest, SlowBodyFallsBelowTheSpeedFloor) {
  FaultyServer server(Fault::Dribble);
  server.set_dribble_rate(100);
  server.put("/client/payload/data/file.bin", data_);
  Timings timings;
  // The short minimum brings the verdict within seconds, and the dribble is slow enough that the
  // 1000 bytes are not complete by then.
  timings.speed_window_min = 1s;
  timings.speed_window_max = 10s;
  Result<std::uint64_t> got = fetch(transfer_client(timings), server.base(), 0, 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Stalled);
  EXPECT_THAT(got.error().display(),
              MatchesRegex(R"(stalled: data/file\.bin: 0\.[0-9] kB/s over [1-9]s, floor is 16 kB/s)"));
  EXPECT_EQ(progress_->done_bytes.load(), 0u);
}

TEST_F(RangedFetchTest, SilentServerTimesOutButAPausedTransferDoesNot) {
  Timings timings;
  timings.read_idle_timeout = 500ms;
  {
    FaultyServer silent(Fault::HeadersThenSilence);
    silent.put("/client/payload/data/file.bin", data_);
    Result<std::uint64_t> got = fetch(transfer_client(timings), silent.base(), 0, 1000);
    ASSERT_FALSE(got);
    // Http and not Stalled: the idle time-out ended this one, not the speed floor.
    EXPECT_EQ(got.error().kind(), ErrorKind::Http) << got.error().display();
  }
  FaultyServer slow(Fault::Dribble);
  slow.set_dribble_rate(500);
  slow.put("/client/payload/data/file.bin", data_);
  progress_->paused = true;
  std::jthread resume([&] {
    std::this_thread::sleep_for(1500ms);  // three idle time-outs long
    progress_->paused = false;
  });
  // The pause outlasts the 500 ms limit, so time spent paused must not count as a silent server.
  // The fetch has to go on after the resume and deliver the whole range.
  Result<std::uint64_t> got = fetch(transfer_client(timings), slow.base(), 0, 1000);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(staged(), data_.substr(0, 1000));
}

TEST_F(RangedFetchTest, CancelDuringATransferIsPrompt) {
  FaultyServer server(Fault::Dribble);
  server.set_dribble_rate(100);
  server.put("/client/payload/data/file.bin", data_);
  std::jthread cancel([&] {
    std::this_thread::sleep_for(1500ms);  // some bytes have been counted by now
    progress_->cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  Result<std::uint64_t> got = fetch(transfer_client(), server.base(), 0, 100'000);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "cancelled");
  // Bytes counted before the cancel are taken back, as with any other failure.
  EXPECT_EQ(progress_->done_bytes.load(), 0u);
  // Not at the next chunk a second later: the wait for data saw the flag.
  EXPECT_LT(took, 2400ms);
}

}  // namespace
}  // namespace qx
