// The HTTP clients every network operation of the program uses, and the
// process-wide client identity they send as request headers.
//
// A client is its default headers, user agent and time-outs plus a pool of
// idle connections that it and its copies share: a request that finishes
// cleanly leaves its connection (and the server's TLS session and DNS answer)
// for the next request to the same server, so the segments of a download do
// not each pay a new TCP and TLS handshake. A transfer that ends early (its
// stream destroyed mid-body, a failure, a cancel) closes its connection. A
// client may be used from several threads at once; it starts no thread.
//
// Transport rules, fixed for every client: http and https only, also after a
// redirect; up to 10 redirects followed; TLS peer and host verification always
// on, against the system's trust store unless the client was built with a CA
// file (tests only); proxy settings from the environment; "Accept: */*"; user
// agent "KTV-Agent/1.0".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qx {

using MonoClock = std::chrono::steady_clock;

// Every waiting time of the transfer engine, in one place so that tests can
// shorten them. The defaults are the product's values; the product never
// reads them from anywhere else. A client carries its Timings, and the
// operations that take a client (probes, fetches, the speed floor) read them
// from it.
struct Timings {
  using ms = std::chrono::milliseconds;
  ms connect_timeout{8'000};     // establishing a connection, TLS included
  ms read_idle_timeout{30'000};  // without any data while waiting for it
  ms total_timeout{600'000};     // whole request, http_client only
  ms probe_timeout{6'000};       // whole probe request (replaces the total)
  ms bench_duration{60'000};     // a mirror below the speed floor sits out
  ms speed_window_min{20'000};   // speed floor: judged from this age on...
  ms speed_window_max{60'000};   // ...and dropped unjudged beyond this age
  std::uint64_t speed_floor_bytes_per_s = 16'000;
  // The floor of a manifest, signature or record fetch: far below the
  // payload's, since such a body is small and one slow link must still get
  // it, yet a mirror that drips it costs seconds, not the total time-out.
  ms document_floor_window{10'000};
  std::uint64_t document_floor_bytes_per_s = 4'000;
};

// Replaces the identity pair (both values at once). Clients built afterwards
// send the new values; clients built earlier keep theirs. Any thread.
void set_client_identity(std::string_view version, std::string_view channel);

// True when `value` may be sent as a header value: no byte 0x00-0x08,
// 0x0A-0x1F or 0x7F. Tab, bytes >= 0x80 and the empty text are allowed.
bool is_usable_header_value(std::string_view value);

struct HttpHeader {
  std::string name;
  std::string value;  // may be empty: sent as "Name:" with no value
};

class HttpClient;
class ConnectionPool;

// Settings of a client before it is built. Use http_client() or
// transfer_client(); this is public only so those two can share it.
struct ClientBuilder {
  std::vector<HttpHeader> default_headers;
  std::string user_agent;
  Timings timings;
  std::optional<Timings::ms> total_timeout;  // none: no overall limit
  // Empty: the system's trust store. Otherwise the only certificates trusted
  // (a test's throwaway CA); the product never sets it.
  std::filesystem::path ca_file;
  // True: https only, for the first request and every redirect (a redirect to
  // http fails the request like any refused redirect).
  bool https_only = false;
  // Once stop is requested on it, every request of the client ends with
  // "cancelled" (kind Cancelled) within one poll, as RequestOptions::cancelled.
  std::stop_token stop;

  // A client with a fresh, empty connection pool.
  HttpClient build() const;
};

// Takes a copy of the identity ("unknown"/"stable" while unset) and returns a
// builder with the identity headers (an unusable value leaves only its own
// header out), the user agent and the connect and idle time-outs.
ClientBuilder client_builder(const Timings& timings = Timings{});

// client_builder plus a total time-out (timings.total_timeout, 600 s) per
// request. For every request but the file downloads of the transfer jobs.
// `ca_file` as in ClientBuilder.
HttpClient http_client(const Timings& timings = Timings{}, const std::filesystem::path& ca_file = {});
// client_builder with no total time-out: the segmented and whole-file
// downloads, where one request may run long. The idle time-out still applies.
HttpClient transfer_client(const Timings& timings = Timings{}, const std::filesystem::path& ca_file = {});

// A request's least rate: judged once each `window` has passed since the
// request was sent, over the bytes (head and body) that came in that window.
// Time the caller spends between chunks does not count.
struct SpeedFloor {
  std::uint64_t bytes_per_s = 0;
  Timings::ms window{};
};

// The floor of manifest, signature and record fetches (timings' document floor).
SpeedFloor document_floor(const Timings& timings);

// Per-request choices.
struct RequestOptions {
  // Sent as "Range: <range>", e.g. "bytes=0-1048575".
  std::optional<std::string> range;
  // Sent after the client's default headers; a name the client or libcurl
  // already sends (e.g. "Accept") is replaced.
  std::vector<HttpHeader> headers;
  // Replaces the client's total time-out for this request (a probe's 6 s).
  std::optional<Timings::ms> total_timeout;
  // Polled at least every 50 ms while the transfer waits for the server; when
  // it returns true the transfer stops with "cancelled" (kind Cancelled). Must be
  // safe to call from the calling thread; it is never called afterwards.
  std::function<bool()> cancelled;
  // When set, a window with fewer than window x bytes_per_s bytes ends the
  // transfer with kind Stalled, "{url}: {rate:.1f} kB/s over {secs}s, floor
  // is {floor} kB/s".
  std::optional<SpeedFloor> speed_floor;
};

// One response being read, pull-style: the head is in, the body comes chunk
// by chunk as the server sends it, and nothing more than one chunk is held.
// Move-only; one thread at a time. Destroying it aborts the transfer unless
// the body was read to its end; only then does the connection go back to the
// client's pool.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;
  ~HttpStream();

  // Status of the final response (after redirects), e.g. 206.
  int status() const;
  // "206 Partial Content"; "<unknown status code>" in place of an unknown
  // reason phrase.
  std::string status_text() const;
  // Final address, after redirects.
  const std::string& url() const;
  // The response's Content-Length, when it sent one.
  std::optional<std::uint64_t> content_length() const;
  // Fails with kind Http when the status is 400-599; otherwise succeeds.
  Status error_for_status() const;

  // The next piece of the body: a non-empty view (valid until the next call),
  // an empty view at the end of the body, or an error: kind Http for a broken
  // connection or read_idle_timeout without data (time spent by the caller
  // between calls never counts), "cancelled" when options.cancelled said so.
  // After an error or the end, every further call returns the same answer.
  Result<std::string_view> next_chunk();

 private:
  friend class HttpClient;
  struct Impl;
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A built client. Copies share its settings and its connection pool; safe
// from any thread.
class HttpClient {
 public:
  // Sends a GET and waits for the final response head. Any status is a
  // success here. Fails with kind Http when the request cannot be sent or no
  // head arrives (connection, TLS, time-out, refused redirect), or with
  // "cancelled".
  Result<HttpStream> get(const std::string& url, const RequestOptions& options = {}) const;
  // Sends a HEAD and returns the final status, with the same failures.
  Result<int> head(const std::string& url, const RequestOptions& options = {}) const;
  // GET of a whole body as bytes. Status 400-599 fails with kind Http. A body
  // longer than `max_bytes` fails (kind Other, "{url}: response larger than
  // {n} bytes") as soon as the cap is passed, never holding more than the cap.
  // Held to options.speed_floor, or to document_floor when that is unset
  // (kind Stalled below it).
  Result<std::string> get_body(const std::string& url, std::uint64_t max_bytes,
                               const RequestOptions& options = {}) const;

  // A copy sharing this client's settings and connection pool whose every
  // request also ends with "cancelled" once `stop` is requested: how a task
  // hands its stop signal to everything that fetches for it.
  HttpClient with_stop(std::stop_token stop) const;

  const Timings& timings() const { return builder_.timings; }
  const std::vector<HttpHeader>& default_headers() const { return builder_.default_headers; }

 private:
  friend struct ClientBuilder;
  HttpClient(ClientBuilder builder, std::shared_ptr<ConnectionPool> pool);
  Result<HttpStream> open(const std::string& url, bool head_only, const RequestOptions& options) const;

  ClientBuilder builder_;
  std::shared_ptr<ConnectionPool> pool_;
};

// The standard reason phrase of a status ("Partial Content"), empty when the
// number has none.
std::string_view reason_phrase(int status);
// The cause an error status gives, for an error's reason: its phrase in
// lower case ("not found"), or "HTTP status {n}" when it has none.
std::string status_reason(int status);

}  // namespace qx
