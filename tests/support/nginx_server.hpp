// nginx mirrors on loopback for tests: one `server` per root, each on its own
// free port of 127.0.0.1, run in the foreground as a child process with its
// config, pid file, logs and temp paths in a folder of its own. Stopped by
// PID with TERM (also by the destructor, so a failing test leaves nothing
// running).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace qx::test {

class NginxServer {
 public:
  struct Options {
    std::string limit_rate;  // nginx's limit_rate value ("20k"); empty: none
    // Both set: every server listens with TLS and bases are https.
    std::filesystem::path tls_cert;  // PEM certificate for 127.0.0.1
    std::filesystem::path tls_key;   // its PEM key
  };

  // Serves each root on its own port. `work_dir` holds the config, logs and
  // temp paths (created when missing). Throws std::runtime_error when nginx
  // does not answer within a few seconds.
  NginxServer(std::vector<std::filesystem::path> roots, std::filesystem::path work_dir, Options options);
  NginxServer(std::vector<std::filesystem::path> roots, std::filesystem::path work_dir)
      : NginxServer(std::move(roots), std::move(work_dir), Options{}) {}
  // With `server_directives`: nginx directives placed in every server before
  // the catch-all location (locations that redirect or pick a file by query).
  NginxServer(std::vector<std::filesystem::path> roots, std::filesystem::path work_dir, Options options,
              std::string server_directives);
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer();

  std::size_t size() const { return ports_.size(); }
  int port(std::size_t i) const { return ports_.at(i); }
  // "http://127.0.0.1:<port>" ("https://" with TLS)
  std::string base(std::size_t i) const;
  std::vector<std::string> bases() const;
  pid_t pid() const { return pid_; }

  // TERM to the master process, then waits for it. Idempotent.
  void stop();
  // After stop(): serves the same roots again on the same ports (a mirror
  // that went away and came back). Throws like the constructor.
  void restart();
  // The access log so far, one line per request:
  // <remote> "<request>" <status> <bytes> "<range>" "<x-quillarc-version>"
  // "<x-quillarc-channel>" "<user-agent>" <connection> <connection-requests>
  // (nginx's serial number of the connection, and which request on it this is)
  std::string access_log() const;
  // The error log so far.
  std::string error_log() const;

 private:
  void start(const std::vector<std::filesystem::path>& roots, const Options& options, bool same_ports = false);

  std::vector<std::filesystem::path> roots_;
  Options options_;
  std::filesystem::path dir_;
  std::string server_directives_;
  std::vector<int> ports_;
  bool tls_ = false;
  pid_t pid_ = -1;
};

// A port of 127.0.0.1 that was free a moment ago (bound to port 0, then
// released).
int free_loopback_port();

}  // namespace qx::test
