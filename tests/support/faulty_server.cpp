/*
 * Serves in-memory files over HTTP on loopback and spoils the answers in whichever way the current
 * fault selects. One thread accepts connections and gives each its own thread, which reads a
 * single request, records it, picks the answer and closes. Files, the redirect target and the
 * recorded requests are shared under one mutex, while the fault, delays and stop flag are atomics
 * that can change while the server runs. Waiting loops keep checking the stop flag, so the
 * destructor can join every thread.
 */
#include "support/faulty_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace qx::test {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

// A range as start and count, unlike the header's inclusive first and last byte.
struct Span {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The single "bytes=a-b" range of a request against a body of `size` bytes.
std::optional<Span> single_range(const std::string& header, std::uint64_t size) {
  // Both ends must be given: "bytes=5-" yields no span, and the caller then sends the whole body.
  // The last byte is clamped, so "bytes=90-200" of 100 bytes becomes offset 90, length 10. An
  // empty body fails the first >= size test, which keeps size - 1 from wrapping.
  unsigned long long first = 0, last = 0;
  if (std::sscanf(header.c_str(), "bytes=%llu-%llu", &first, &last) != 2) return std::nullopt;
  if (first > last || first >= size) return std::nullopt;
  last = std::min<unsigned long long>(last, size - 1);
  return Span{first, last - first + 1};
}

// Expects a head in which each line ends with CRLF. The search starts at the first CRLF and so
// skips the request line. Names match without regard to case, the first match wins, and an absent
// header gives an empty string.
std::string header_value(const std::string& head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    // The length test comes first, so the comparison cannot run past the end of a short line.
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    pos = end;
  }
  return {};
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Whatever";
  }
}

}  // namespace

FaultyServer::FaultyServer(Fault fault) : fault_(fault) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("faulty server: socket");
  // The zeroed port lets the kernel choose a free one; getsockname then reports which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The destructor does not run when a constructor throws, so the socket is closed by hand on
  // failure.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("faulty server: bind");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket is listening and the port is known. A client that connects at
  // once waits in the backlog.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultyServer::~FaultyServer() {
  stopping_.store(true);
  // After this join no new connection thread can appear, so the list swapped out below is
  // complete.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> connections;
  {
    // Only the swap is done under the lock. Connection threads take the same mutex to record their
    // request, so joining them while holding it could deadlock.
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
}

void FaultyServer::put(const std::string& path, std::string bytes) {
  std::lock_guard lock(mu_);
  // A generated size of 0 means the stored bytes are served. An existing entry for the path is
  // replaced.
  files_[path] = File{std::move(bytes), 0};
}

void FaultyServer::put_generated(const std::string& path, std::uint64_t size) {
  std::lock_guard lock(mu_);
  // Keeps only the size; serve makes the body piece by piece, so a huge file costs little memory.
  files_[path] = File{{}, size};
}

void FaultyServer::set_redirect_target(std::string location) {
  std::lock_guard lock(mu_);
  redirect_target_ = std::move(location);
}

std::string FaultyServer::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<std::string> FaultyServer::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

std::vector<std::string> FaultyServer::ranges() const {
  std::lock_guard lock(mu_);
  // Entry i belongs to entry i of heads(), and is empty when that request had no Range header.
  return ranges_;
}

std::size_t FaultyServer::requests() const {
  std::lock_guard lock(mu_);
  return heads_.size();
}

void FaultyServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short timeout lets the loop notice a stop; a plain accept could block for good.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Writes wake up now and then so a stop is never stuck behind a client
    // that no longer reads.
    timeval tv{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void FaultyServer::serve(int fd) {
  // Sleeps up to `ms`, waking early when the server stops.
  auto nap = [this](int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // Sends everything unless the client goes away or the server stops.
  auto send_all = [this, fd](std::string_view data, bool body) {
    // A send may take only part of the data, so the rest is retried. EAGAIN is the send timeout
    // set in accept_loop and leads back to the stop check. MSG_NOSIGNAL turns a vanished client
    // into an error instead of SIGPIPE.
    while (!data.empty()) {
      if (stopping_.load()) return false;
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      // Counts bytes handed to the kernel, which the client may not have read yet.
      if (body) body_bytes_sent_.fetch_add(static_cast<std::uint64_t>(n));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };

  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    pollfd p{fd, POLLIN, 0};
    if (stopping_.load()) return;
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  head.resize(head.find("\r\n\r\n") + 2);
  const std::string method = head.substr(0, head.find(' '));
  const std::size_t path_start = method.size() + 1;
  std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
  const std::string range = header_value(head, "Range");

  File file;
  bool found = false;
  std::string location;
  {
    // Recorded before any delay or fault, so a test can see a request whose answer is still held
    // back. The file is copied, so a later put does not disturb this transfer.
    std::lock_guard lock(mu_);
    heads_.push_back(head);
    ranges_.push_back(range);
    if (auto it = files_.find(path); it != files_.end()) {
      file = it->second;
      found = true;
    }
    location = redirect_target_;
  }

  if (const std::uint32_t delay = answer_delay_ms_.load(); delay > 0) nap(static_cast<int>(delay));
  // Read once, after the delay: a fault set during the delay still applies, and one answer does
  // not mix two faults.
  const Fault fault = fault_.load();
  // Each line in extra must bring its own CRLF; the final one ends the head.
  auto simple = [&](int status, std::string extra) {
    send_all(fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n{}\r\n", status,
                         reason(status), extra),
             false);
  };
  if (fault == Fault::Silent) {
    while (!stopping_.load()) nap(20);
    return;
  }
  // Comes before the lookup result is used, so unknown paths are redirected as well.
  if (fault == Fault::Redirect) return simple(302, fmt::format("Location: {}\r\n", location));
  if (fault == Fault::Status503) return simple(503, "");
  if (fault == Fault::Status404 || !found) return simple(404, "");

  if (fault == Fault::BadSignature && path.ends_with(".sig")) file = File{std::string(128, '7'), 0};
  const std::uint64_t size = file.generated > 0 ? file.generated : file.bytes.size();

  // A missing or unusable range leaves no span, which means status 200 and the full body.
  std::optional<Span> span = range.empty() ? std::nullopt : single_range(range, size);
  if (fault == Fault::IgnoreRange) span.reset();
  Span body = span.value_or(Span{0, size});
  int status = span ? 206 : 200;
  std::uint64_t send_length = body.length;
  // Content-Length grows too, while Content-Range stays true: for bytes 0-9 the client is told of
  // 11 bytes and gets them.
  if (fault == Fault::OneByteTooMany) send_length += 1;

  std::string response = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", status, reason(status));
  if (span) {
    // The end is inclusive: offset 90 and length 10 of 100 give "bytes 90-99/100".
    response += fmt::format("Content-Range: bytes {}-{}/{}\r\n", body.offset, body.offset + body.length - 1, size);
  }
  if (fault != Fault::NoLength) response += fmt::format("Content-Length: {}\r\n", send_length);
  response += "\r\n";
  // HEAD gets the headers a GET would have had, faults included.
  if (!send_all(response, false) || method == "HEAD") return;

  if (fault == Fault::HeadersThenSilence) {
    while (!stopping_.load()) nap(20);
    return;
  }
  // The body in pieces, made as it goes.
  const std::uint64_t piece = fault == Fault::Dribble ? std::max<std::uint32_t>(1, dribble_rate_.load()) : 65536;
  std::string out;
  // Dribble sends dribble_rate_ bytes per step, at least 1 so that a zero rate still moves on;
  // other answers go out in 64 KiB pieces.
  for (std::uint64_t sent = 0; sent < send_length;) {
    const std::uint64_t n = std::min(piece, send_length - sent);
    const std::uint64_t from = body.offset + sent;
    if (file.generated > 0) {
      out.assign(n, 'q');
    } else {
      // The clamp matters when the extra byte falls in a piece of its own: from then equals size,
      // and substr gives an empty string that resize fills.
      out = file.bytes.substr(std::min<std::uint64_t>(from, size), n);
      out.resize(n, 'x');  // past the end: the extra byte of a too-long answer
    }
    // XOR with a nonzero value is sure to change the byte, so the length is right but the content
    // is not. Each ranged answer has its own first byte changed.
    if (fault == Fault::CorruptBytes && sent == 0) out[0] = static_cast<char>(out[0] ^ 0x55);
    if (!send_all(out, true)) return;
    sent += n;
    if (fault == Fault::Dribble && sent < send_length) nap(static_cast<int>(dribble_every_ms_.load()));
  }
  // Without a Content-Length, the end of the stream is the client's only sign that the body is
  // complete.
  if (fault == Fault::NoLength) ::shutdown(fd, SHUT_WR);
}

}  // namespace qx::test
