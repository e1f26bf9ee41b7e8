// A small in-process HTTP/1.1 server on a free port of 127.0.0.1 that
// misbehaves on purpose, for what nginx cannot be made to do. It serves the
// files put into it (path -> bytes), answers GET and HEAD, one request per
// connection, and bends every answer according to its fault. It also keeps
// every request head exactly as received, so tests can look at the headers a
// client sent. Stopped (all its threads joined) by its destructor.
//
// Plain sockets rather than a server library: the faults need byte-level
// control (a body longer than its range, a head and then silence, a body
// without a length), and the capture needs the head exactly as sent,
// including header lines with empty values.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qx::test {

enum class Fault {
  None,                // honest: 200, or 206 for a single range
  IgnoreRange,         // 200 with the whole file, whatever the Range says
  OneByteTooMany,      // 206 with one byte more than asked
  HeadersThenSilence,  // 200/206 head with its length, then no byte at all
  Dribble,             // 200/206, `dribble rate` bytes each period (a second unless set)
  Status503,           // every request 503
  Status404,           // every request 404
  BadSignature,        // every "*.sig" replaced by a well-formed wrong one
  CorruptBytes,        // the right length with its first byte flipped
  NoLength,            // honest bytes, but no Content-Length: the body ends at close
  Redirect,            // 302 to `redirect target` for every request
  Silent,              // reads the request, never answers
};

class FaultyServer {
 public:
  explicit FaultyServer(Fault fault = Fault::None);
  FaultyServer(const FaultyServer&) = delete;
  FaultyServer& operator=(const FaultyServer&) = delete;
  ~FaultyServer();

  // Serves `bytes` at `path` (which begins with '/').
  void put(const std::string& path, std::string bytes);
  // Serves `size` bytes of 'q' at `path`, made as they are sent.
  void put_generated(const std::string& path, std::uint64_t size);
  void set_fault(Fault fault) { fault_.store(fault); }
  void set_dribble_rate(std::uint32_t bytes, std::uint32_t every_ms = 1000) {
    dribble_rate_.store(bytes);
    dribble_every_ms_.store(every_ms);
  }
  void set_redirect_target(std::string location);
  // Every answer waits `ms` after its request has come in (a far mirror).
  void set_answer_delay(std::uint32_t ms) { answer_delay_ms_.store(ms); }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base() const;
  // Every request head so far (request line and headers, CRLFs kept), in order.
  std::vector<std::string> heads() const;
  // The Range header value of every request so far ("" when none), in order.
  std::vector<std::string> ranges() const;
  std::size_t requests() const;
  // Body bytes written to clients so far.
  std::uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }

 private:
  struct File {
    std::string bytes;
    std::uint64_t generated = 0;  // > 0: size of a generated body
  };
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Fault> fault_;
  std::atomic<std::uint32_t> dribble_rate_{1};
  std::atomic<std::uint32_t> dribble_every_ms_{1000};
  std::atomic<std::uint32_t> answer_delay_ms_{0};
  std::atomic<std::uint64_t> body_bytes_sent_{0};
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, File> files_;
  std::string redirect_target_;
  std::vector<std::string> heads_;
  std::vector<std::string> ranges_;
  std::vector<std::thread> connections_;
};

}  // namespace qx::test
