/*
 * Runs nginx as a child process on a generated config and reads its logs back. The constructor has
 * start() pick ports, write the config, fork and poll until every port accepts a connection;
 * stop() signals the child and reaps it. They share pid_, which is above zero just while there is
 * a child still to be reaped. Roots, options and ports are kept so that restart() can bring the
 * same addresses back. Reading the access log sends a request of its own first, to learn that the
 * log has caught up, and filters that request out.
 */
#include "support/nginx_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "support/test_files.hpp"

extern char** environ;

namespace qx::test {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr int kStartAttempts = 3;
// Bounds the wait for nginx to accept connections in start(), for each attempt, and the wait for
// the settling line in access_log().
constexpr auto kAnswerDeadline = std::chrono::seconds(10);

// A request nginx logs like any other, sent only to learn that every
// request answered before it is in the log too; access_log() leaves its
// lines out.
constexpr std::string_view kSettlePath = "/.qx-log-settle";

// Gives a connected socket that the caller must close, or -1. SOCK_CLOEXEC keeps the descriptor
// from leaking into programs executed later, nginx among them.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the settling request and reads its answer to the end.
bool send_settle_request(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", kSettlePath);
  // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
  // SIGPIPE, which would end the test process. A partial send counts as failure.
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char buffer[4096];
  // The request is HTTP/1.0 without keep-alive, so the server closes the connection after its
  // answer and end of stream marks the end of it.
  while (ok) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
  return ok;
}

std::string without_settle_lines(const std::string& log) {
  std::string out;
  out.reserve(log.size());
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    // The newline belongs to the line, so kept lines are copied unchanged. A last line without one
    // runs to the end of the log.
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string_view line(log.data() + at, end - at);
    if (line.find(kSettlePath) == std::string_view::npos) out.append(line);
    at = end;
  }
  return out;
}

// A completed TCP connect is enough. No HTTP is spoken, so the same probe works for plain and TLS
// ports.
bool port_answers(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Pairs roots[i] with ports[i], so `ports` must hold at least as many entries as `roots`.
std::string config_text(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& roots,
                        const std::vector<int>& ports, const NginxServer::Options& options,
                        const std::string& server_directives) {
  const std::string d = dir.string();
  std::string text;
  // In the foreground the master process is the forked child itself, so pid_ is the process to
  // signal and reap. As a daemon it would detach and pid_ would name a process that has already
  // exited.
  text += "daemon off;\nmaster_process on;\nworker_processes 1;\n";
  text += fmt::format("pid {}/nginx.pid;\n", d);
  text += fmt::format("error_log {}/error.log info;\n", d);
  // Started as root, nginx would otherwise switch its workers to an unprivileged user, who may not
  // be able to read the test's folders.
  if (::geteuid() == 0) text += "user root root;\n";
  text += "events { worker_connections 512; }\n";
  text += "http {\n";
  text += "  log_format qx '$remote_addr \"$request\" $status $body_bytes_sent \"$http_range\" "
          "\"$http_x_quillarc_version\" \"$http_x_quillarc_channel\" \"$http_user_agent\" "
          "$connection $connection_requests';\n";
  text += fmt::format("  access_log {}/access.log qx;\n", d);
  // The built-in temp paths may lie in system folders an ordinary user cannot write. nginx makes
  // the last folder of each path itself but not its parent, so the constructor creates `tmp`.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    text += fmt::format("  {}_temp_path {}/tmp/{};\n", kind, d, kind);
  }
  text += "  default_type application/octet-stream;\n  sendfile on;\n  keepalive_timeout 5;\n";
  for (std::size_t i = 0; i < roots.size(); ++i) {
    // The same condition as tls_, so that the scheme given by base() fits the listener. A
    // certificate without a key, or the reverse, means plain HTTP.
    const bool tls = !options.tls_cert.empty() && !options.tls_key.empty();
    text += fmt::format("  server {{\n    listen 127.0.0.1:{}{};\n    root {};\n", ports[i], tls ? " ssl" : "",
                        roots[i].string());
    if (tls) {
      text += fmt::format("    ssl_certificate {};\n    ssl_certificate_key {};\n", options.tls_cert.string(),
                          options.tls_key.string());
    }
    if (!options.limit_rate.empty()) text += fmt::format("    limit_rate {};\n", options.limit_rate);
    // Inserted as is, so the text must bring its own semicolons and braces.
    text += server_directives;
    text += "    location / { }\n  }\n";
  }
  text += "}\n";
  return text;
}

}  // namespace

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname then reads back which one it was.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind to a free port");
  }
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

NginxServer::NginxServer(std::vector<std::filesystem::path> roots, std::filesystem::path work_dir,
                         Options options)
    : NginxServer(std::move(roots), std::move(work_dir), std::move(options), std::string()) {}

// Roots and options are copied into the members, not moved, because the body still passes the
// parameters to start().
NginxServer::NginxServer(std::vector<std::filesystem::path> roots, std::filesystem::path work_dir,
                         Options options, std::string server_directives)
    : roots_(roots),
      options_(options),
      dir_(std::move(work_dir)),
      server_directives_(std::move(server_directives)),
      tls_(!options.tls_cert.empty() && !options.tls_key.empty()) {
  std::filesystem::create_directories(dir_ / "tmp");
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    try {
      // Every attempt picks fresh ports, so a retry is not tied to a port that was lost.
      start(roots, options);
      return;
    } catch (const std::runtime_error&) {
      // Another process may have taken a port between probing and binding.
      stop();
      // The child is already stopped when the last error leaves. The destructor would not do it,
      // as it does not run for an object whose constructor threw.
      if (attempt + 1 == kStartAttempts) throw;
    }
  }
}

NginxServer::~NginxServer() { stop(); }

// Keeping the ports means that URLs handed out earlier by base() are valid again. There is a
// single attempt, since other ports would not do.
void NginxServer::restart() {
  stop();
  start(roots_, options_, true);
}

void NginxServer::start(const std::vector<std::filesystem::path>& roots, const Options& options, bool same_ports) {
  if (!same_ports) {
    ports_.clear();
    for (std::size_t i = 0; i < roots.size(); ++i) ports_.push_back(free_loopback_port());
  }
  const std::filesystem::path conf = dir_ / "nginx.conf";
  {
    // The enclosing block closes the stream, which flushes the config to disk before nginx reads
    // it.
    std::ofstream out(conf, std::ios::binary | std::ios::trunc);
    out << config_text(dir_, roots, ports_, options, server_directives_);
  }
  std::string program = kNginx;
  // Joining an empty part adds a trailing slash: "/tmp/w" becomes "/tmp/w/".
  std::string prefix = (dir_ / "").string();
  std::string conf_path = conf.string();
  std::string error_log = (dir_ / "error.log").string();
  std::string p = "-p", c = "-c", e = "-e";
  // The array points into the strings above, which must stay unchanged until the exec. All of it
  // is built before the fork because a child forked from a threaded process must not allocate:
  // another thread may have held the heap lock. The -e option covers messages written before the
  // config is read.
  std::vector<char*> argv{program.data(), p.data(), prefix.data(), c.data(), conf_path.data(),
                          e.data(), error_log.data(), nullptr};
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot start nginx");
  if (pid_ == 0) {
    // Should the test process die without its destructors, nginx goes too.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, and then no signal would come. A changed
    // parent PID reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // This call reaps a child that has exited, so pid_ is cleared at once; a later stop() could
    // otherwise signal a reused PID.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("nginx exited: " + this->error_log());
    }
    bool all = true;
    for (int port : ports_) all = all && port_answers(port);
    if (all) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("nginx did not answer: " + this->error_log());
}

void NginxServer::stop() {
  // More than a shortcut for repeated calls: kill() with -1 would signal every process this user
  // may signal, and with 0 the caller's own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped while pid_ is
  // forgotten below.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string NginxServer::base(std::size_t i) const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port(i));
}

std::vector<std::string> NginxServer::bases() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ports_.size(); ++i) out.push_back(base(i));
  return out;
}

std::string NginxServer::access_log() const {
  const std::filesystem::path log = dir_ / "access.log";
  const auto settles = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find(kSettlePath); at != std::string::npos; at = text.find(kSettlePath, at + 1)) ++n;
    return n;
  };
  // nginx writes a request's line after sending its answer, so a client may
  // already hold the answer while the line is still to come. Its one worker
  // takes requests in turn: once a later request's line is there, so is
  // every earlier one's. (A TLS port would refuse the plain request.)
  std::string text = get_file(log);
  // Settling lines of earlier calls are still in the file, so only a change in their number shows
  // the new one. With two already there, the loop below waits for a third.
  const std::size_t before = settles(text);
  // With nginx stopped, the log is returned as it stands.
  if (pid_ > 0 && !tls_ && !ports_.empty() && send_settle_request(ports_.front())) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
    // Each round reads the log anew into `text`, so the text that passed the check is the one
    // returned. On timeout the last reading is returned without an error.
    while (settles(text = get_file(log)) == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return without_settle_lines(text);
}

std::string NginxServer::error_log() const { return get_file(dir_ / "error.log"); }

}  // namespace qx::test
