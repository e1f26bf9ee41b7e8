/*
 * Runs the HTTP client against small in-process servers, each set to misbehave in one way, and
 * checks what the caller gets back: headers sent, redirects followed, error kinds, the body cap,
 * time-outs, the speed floor and cancelling. Most cases put a body on a FaultyServer, ask for it
 * through http_client or transfer_client, and inspect the returned Result. Cases that call
 * set_client_identity run inside in_fresh_process, because that state belongs to the process and a
 * client picks it up when it is built. Time-out cases pass shortened Timings whose figures are
 * chosen against the server's sending rate, so change the two together.
 */
#include "net/http_client.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/faulty_server.hpp"

namespace qx {
namespace {

using test::Fault;
using test::FaultyServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The idle limit lies far below the total one, so a server that goes quiet trips the idle limit
// first and the case ends in well under a second.
Timings quick_client_timings() {
  Timings t;
  t.read_idle_timeout = std::chrono::milliseconds(400);
  t.total_timeout = std::chrono::milliseconds(5000);
  return t;
}

// The head the server captured for one GET made with `client`.
std::string captured_head(const HttpClient& client) {
  // A new server for each call makes heads().at(0) the head of this request and not of an earlier
  // one.
  FaultyServer server;
  server.put("/x", "ok");
  Result<std::string> body = client.get_body(server.base() + "/x", 100);
  // A failed request returns this text in place of a head. A HasSubstr check then fails and shows
  // it, but a check that something is absent would pass, so pair such a check with one for a
  // header that must be there.
  if (!body || *body != "ok") return "request failed";
  return server.heads().at(0);
}

// The identity is process-wide and starts unset, so each case runs in a
// fresh process of its own (a re-executed test binary).
void in_fresh_process(void (*check)()) {
  // Must be set before EXPECT_EXIT, which reads the flag to decide whether to fork in place or
  // start the binary anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Expectations that fail inside `check` are recorded only in the child, so the exit code carries
  // them out: 1 after a failure, 0 otherwise, and the parent accepts only 0. The empty pattern
  // matches whatever the child printed.
  EXPECT_EXIT(
      {
        check();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpClientTest, UnsetIdentitySendsUnknownAndStable) {
  in_fresh_process([] {
    const std::string head = captured_head(http_client());
    // The parent shows the child's standard error when the exit code is wrong, so the head is
    // there to read after a failure.
    std::cerr << head;
    // The line break on both sides pins the whole line: the name starts it and nothing follows the
    // value.
    EXPECT_THAT(head, HasSubstr("\r\nX-Quillarc-Version: unknown\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nX-Quillarc-Channel: stable\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nUser-Agent: KTV-Agent/1.0\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nAccept: */*\r\n"));
  });
}

TEST(HttpClientTest, IdentityHeadersFollowTheSkipRule) {
  in_fresh_process([] {
    // `present` must occur in the head and `absent` must not; an empty `absent` means there is
    // nothing to rule out.
    struct Case {
      std::string version, channel, present, absent;
    };
    // A value with a forbidden byte drops its own header and leaves the other alone: with the line
    // feed in "1.0\n12" the version header is missing while "beta" still goes out. A tab is
    // allowed and an empty value is still sent.
    const Case cases[] = {
        {"1.0.12", "", "\r\nX-Quillarc-Version: 1.0.12\r\nX-Quillarc-Channel:", ""},
        {"1.0\n12", "beta", "\r\nX-Quillarc-Channel: beta\r\n", "X-Quillarc-Version"},
        {"1.0.12", std::string("be\x7fta"), "\r\nX-Quillarc-Version: 1.0.12\r\n", "X-Quillarc-Channel"},
        {"1.0.12", "tab\there", "\r\nX-Quillarc-Channel: tab\there\r\n", ""},
    };
    for (const Case& c : cases) {
      // Comes before the client is built, since a client made earlier would still send the
      // previous row's identity.
      set_client_identity(c.version, c.channel);
      const std::string head = captured_head(transfer_client());
      EXPECT_THAT(head, HasSubstr(c.present)) << head;
      // Every string contains the empty one, so without this guard the negated check would fail on
      // rows with no `absent` text.
      if (!c.absent.empty()) {
        EXPECT_THAT(head, Not(HasSubstr(c.absent))) << head;
      }
    }
    // The empty channel goes out as a header with an empty value.
    set_client_identity("1.0.12", "");
    const std::string head = captured_head(http_client());
    // Both spellings are an empty value in HTTP, so the space after the colon is left open.
    EXPECT_TRUE(head.find("\r\nX-Quillarc-Channel:\r\n") != std::string::npos ||
                head.find("\r\nX-Quillarc-Channel: \r\n") != std::string::npos)
        << head;
  });
}

TEST(HttpClientTest, ClientsKeepTheIdentityTheyWereBuiltWith) {
  in_fresh_process([] {
    set_client_identity("1.0.12", "stable");
    const HttpClient before = http_client();
    set_client_identity("1.0.12", "beta");
    // This request is sent after the switch to "beta", so "stable" shows the value was taken when
    // the client was built and not when it sends.
    EXPECT_THAT(captured_head(before), HasSubstr("X-Quillarc-Channel: stable\r\n"));
    EXPECT_THAT(captured_head(http_client()), HasSubstr("X-Quillarc-Channel: beta\r\n"));
  });
}

TEST(HttpClientTest, UsableHeaderValues) {
  EXPECT_TRUE(is_usable_header_value(""));
  EXPECT_TRUE(is_usable_header_value("a\tb"));
  // Bytes from 0x80 up pass, here the two UTF-8 bytes of an accented letter.
  EXPECT_TRUE(is_usable_header_value("caf\xc3\xa9"));
  // The tab, 0x09, is accepted above while its neighbours 0x08 and 0x0a are refused here. The byte
  // is appended as a char so that the NUL stays inside the string instead of ending it.
  for (const char bad : {'\0', '\x08', '\n', '\r', '\x1f', '\x7f'}) {
    EXPECT_FALSE(is_usable_header_value(std::string("a") + bad)) << int(bad);
  }
}

TEST(HttpClientTest, RedirectsAreFollowedOnlyToHttp) {
  FaultyServer target;
  target.put("/file", "landed");
  FaultyServer redirector(Fault::Redirect);
  redirector.set_redirect_target(target.base() + "/file");
  Result<std::string> body = http_client().get_body(redirector.base() + "/start", 100);
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(*body, "landed");

  // The same redirector now points at other schemes. Each must end as an Http error from get
  // itself, with no stream handed over.
  for (const char* location : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    redirector.set_redirect_target(location);
    Result<HttpStream> stream = http_client().get(redirector.base() + "/start");
    ASSERT_FALSE(stream) << location;
    EXPECT_EQ(stream.error().kind(), ErrorKind::Http) << stream.error().display();
  }
}

TEST(HttpClientTest, EndlessRedirectsStop) {
  FaultyServer loop(Fault::Redirect);
  // The server redirects to its own address, so its request count is the length of the whole
  // chain.
  loop.set_redirect_target(loop.base() + "/again");
  Result<HttpStream> stream = http_client().get(loop.base() + "/again");
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), ErrorKind::Http);
  EXPECT_EQ(loop.requests(), 11u);  // the first request and 10 redirects
}

TEST(HttpClientTest, StatusesAndReasonPhrases) {
  EXPECT_EQ(reason_phrase(206), "Partial Content");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(299), "");

  FaultyServer server(Fault::Status503);
  // get and head succeed on a 503 and hand the status to the caller; get_body turns the same
  // answer into an Http error that names the code.
  Result<HttpStream> stream = http_client().get(server.base() + "/x");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status(), 503);
  EXPECT_EQ(stream->status_text(), "503 Service Unavailable");
  EXPECT_FALSE(stream->error_for_status());

  Result<std::string> body = http_client().get_body(server.base() + "/x", 10);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), ErrorKind::Http);
  EXPECT_THAT(body.error().text(), HasSubstr("503"));

  Result<int> status = http_client().head(server.base() + "/x");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 503);
}

TEST(HttpClientTest, ConnectionRefusedIsAnHttpError) {
  // Filled inside the block and used after it: the server has to be gone before the request, or
  // the connection would not be refused.
  int port = 0;
  { FaultyServer gone; port = gone.port(); }
  Result<std::string> body = http_client().get_body(fmt::format("http://127.0.0.1:{}/x", port), 10);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), ErrorKind::Http);
  EXPECT_THAT(body.error().display(), HasSubstr(fmt::format("127.0.0.1:{}", port)));
}

TEST(HttpClientTest, BodyCapFailsAsSoonAsItIsPassed) {
  for (const Fault fault : {Fault::None, Fault::NoLength}) {
    FaultyServer server(fault);
    server.put("/body", std::string(1000, 'b'));
    const std::string url = server.base() + "/body";
    // The cap is inclusive: 1000 bytes pass a cap of 1000 and fail one of 999. Both server modes
    // must end in the same error, compared whole.
    Result<std::string> exact = http_client().get_body(url, 1000);
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(exact->size(), 1000u);
    Result<std::string> over = http_client().get_body(url, 999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), EngineError::other(url + ": response larger than 999 bytes"));
  }
}

TEST(HttpClientTest, SilenceAfterTheHeadFailsAfterTheIdleTimeout) {
  FaultyServer server(Fault::HeadersThenSilence);
  server.put("/f", std::string(100, 'f'));
  // The head does arrive, so get succeeds and the time-out shows up only in the first next_chunk.
  Result<HttpStream> stream = transfer_client(quick_client_timings()).get(server.base() + "/f");
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(stream->status(), 200);
  Result<std::string_view> chunk = stream->next_chunk();
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().kind(), ErrorKind::Http);
  EXPECT_THAT(chunk.error().text(), HasSubstr("timed out"));
  // The failure sticks.
  EXPECT_FALSE(stream->next_chunk());
}

TEST(HttpClientTest, NoAnswerAtAllFailsAfterTheIdleTimeout) {
  FaultyServer server(Fault::Silent);
  Result<HttpStream> stream = transfer_client(quick_client_timings()).get(server.base() + "/f");
  // With no head to return, the failure comes from get itself and there is no stream to read.
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), ErrorKind::Http);
}

TEST(HttpClientTest, TotalTimeoutOnlyOnTheHttpClient) {
  FaultyServer server(Fault::Dribble);
  server.set_dribble_rate(1);
  server.put("/slow", "abc");  // about 2 s to arrive
  Timings timings;
  // The idle limit exceeds the pause of about one second between bytes, so only the total limit of
  // 800 ms can end the first fetch. With the same timings the transfer client runs to the end,
  // which shows that it ignores the total limit.
  timings.read_idle_timeout = std::chrono::milliseconds(3000);
  timings.total_timeout = std::chrono::milliseconds(800);
  Result<std::string> limited = http_client(timings).get_body(server.base() + "/slow", 10);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), ErrorKind::Http);

  Result<std::string> unlimited = transfer_client(timings).get_body(server.base() + "/slow", 10);
  ASSERT_TRUE(unlimited) << unlimited.error().display();
  EXPECT_EQ(*unlimited, "abc");
}

// A whole-body fetch is held to the document floor, judged per window:
// a body that drips below it fails with kind Stalled once a window has
// passed; one that keeps above it, or ends within the first window, passes.
// Time the caller spends between chunks is not the server's slowness.
TEST(HttpClientTest, BodiesBelowTheDocumentFloorFailAsStalled) {
  FaultyServer server(Fault::Dribble);
  server.put("/doc", std::string(3'000, 'd'));
  Timings timings;
  timings.document_floor_window = std::chrono::milliseconds(1'000);
  // With a window of one second the floor is 1000 bytes per window. Ten bytes each 100 ms make 100
  // B/s and stall; 200 make 2000 B/s, so the 3000 bytes arrive in about 1.5 s.
  timings.document_floor_bytes_per_s = 1'000;
  struct Case {
    std::uint32_t bytes_per_100ms;
    bool passes;
  };
  for (const Case c : {Case{10, false}, Case{200, true}}) {
    SCOPED_TRACE(c.bytes_per_100ms);
    server.set_dribble_rate(c.bytes_per_100ms, 100);
    Result<std::string> body = http_client(timings).get_body(server.base() + "/doc", 10'000);
    if (c.passes) {
      ASSERT_TRUE(body) << body.error().display();
      EXPECT_EQ(body->size(), 3'000u);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().kind(), ErrorKind::Stalled);
      EXPECT_THAT(body.error().display(), ::testing::StartsWith("stalled: " + server.base() + "/doc: "));
      EXPECT_THAT(body.error().display(), ::testing::EndsWith("floor is 1 kB/s"));
    }
  }

  // A reader that keeps each chunk longer than a window is not judged slow.
  server.set_dribble_rate(1'500, 100);
  RequestOptions options;
  // get_body applied the floor unasked above; a plain get is given it through the options.
  options.speed_floor = document_floor(timings);
  Result<HttpStream> stream = http_client(timings).get(server.base() + "/doc", options);
  ASSERT_TRUE(stream) << stream.error().display();
  std::size_t got = 0;
  while (true) {
    Result<std::string_view> chunk = stream->next_chunk();
    ASSERT_TRUE(chunk) << chunk.error().display();
    // An empty chunk is a success and marks the end of the body.
    if (chunk->empty()) break;
    got += chunk->size();
    // Longer than the 1000 ms window, so a clock left running between calls would see a whole
    // window pass without a byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(1'200));
  }
  EXPECT_EQ(got, 3'000u);
}

TEST(HttpClientTest, TimeBetweenChunksSpentByTheCallerIsNotIdle) {
  FaultyServer server(Fault::Dribble);
  server.set_dribble_rate(2);
  server.put("/slow", "abcd");
  Timings timings;
  // Sits between the gap in the server's sending, about a second, and the caller's pause of 1800
  // ms: only a clock that counts the caller's time would run out.
  timings.read_idle_timeout = std::chrono::milliseconds(1500);
  Result<HttpStream> stream = transfer_client(timings).get(server.base() + "/slow");
  ASSERT_TRUE(stream);
  std::string body;
  while (true) {
    Result<std::string_view> chunk = stream->next_chunk();
    ASSERT_TRUE(chunk) << chunk.error().display();
    if (chunk->empty()) break;
    body.append(*chunk);
    // Longer than the idle time-out, as a paused job would be.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  }
  EXPECT_EQ(body, "abcd");
}

TEST(HttpClientTest, CancelStopsAWaitingTransferPromptly) {
  FaultyServer server(Fault::HeadersThenSilence);
  server.put("/f", std::string(100, 'f'));
  std::atomic<bool> cancel{false};
  RequestOptions options;
  // Holds a reference to `cancel`, which is declared before the stream and so outlives it.
  options.cancelled = [&] { return cancel.load(); };
  Result<HttpStream> stream = transfer_client().get(server.base() + "/f", options);
  ASSERT_TRUE(stream);
  // Declared after `cancel`, so its destructor joins the thread before the flag goes away, even
  // when an assertion returns early.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  Result<std::string_view> chunk = stream->next_chunk();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(chunk);
  EXPECT_TRUE(chunk.error().is_cancelled()) << chunk.error().display();
  // Well before the 30 s idle time-out: the wait itself noticed the cancel.
  EXPECT_LT(waited, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qx
