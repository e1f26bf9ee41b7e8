// A stand-in for the code-hosting service the patcher comes from, on
// loopback with a throwaway CA: the REST commits query (one answer file per
// watched path, picked by the "path" query argument), the web host that
// redirects archive downloads to a separate archive host, and a plain-http
// host that serves the same archives (the target of the redirects a client
// must refuse). Everything it serves is files under its folder, so a test
// changes the answers between calls without restarting anything.
//
// Test code only: failures throw std::runtime_error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/nginx_server.hpp"
#include "support/test_tls.hpp"

namespace qx::test {

class CodeHostStandIn {
 public:
  // Makes the certificates and starts the hosts under `dir`; `owner` is the
  // repository owner the program asks for.
  // A non-empty `archive_rate` (nginx's limit_rate, "100k") holds the
  // archive host to that speed, so an install stays at work for a while.
  CodeHostStandIn(const std::filesystem::path& dir, std::string owner, const std::string& archive_rate = {});
  CodeHostStandIn(const CodeHostStandIn&) = delete;
  CodeHostStandIn& operator=(const CodeHostStandIn&) = delete;
  ~CodeHostStandIn();

  // REST and web base (one host serves both).
  std::string base() const;
  const std::filesystem::path& ca_file() const { return certs_.ca_cert; }
  // The headless driver's flags for this stand-in.
  std::vector<std::string> driver_args() const;

  // The commits answer for a watched path (nothing: the repository-wide
  // query): an array of one commit with sha, committer date and message.
  void set_commit(const std::optional<std::string>& path, const std::string& sha, const std::string& date,
                  const std::string& message);
  // Any body for that query.
  void set_answer(const std::optional<std::string>& path, const std::string& body);
  // Every answer removed: each query gets 404.
  void clear_answers();

  // The archive answered for a commit (any bytes).
  void put_archive(const std::string& sha, const std::string& bytes);
  // From now on the REST host, or the web host for archives, redirects to
  // the plain-http host instead.
  void redirect_rest_to_plain(bool on);
  void redirect_archive_to_plain(bool on);

  // How many commits queries reached the REST host so far. nginx logs a
  // request only after its answer has gone out, so a client can hold the
  // answer before the line is written: this waits (up to 20 s) until at
  // least `expected` queries are logged, then gives the count.
  std::size_t rest_requests(std::size_t expected = 0) const;
  // Every request the plain-http host got.
  std::string plain_log() const;
  std::string archive_log() const;

 private:
  std::filesystem::path answer_path(const std::optional<std::string>& path) const;
  void set_flag(const char* name, bool on);

  std::filesystem::path dir_;
  std::string owner_;
  TestCertificates certs_;
  std::unique_ptr<NginxServer> archive_host_;
  std::unique_ptr<NginxServer> plain_host_;
  std::unique_ptr<NginxServer> api_host_;
};

// Writes a zip of deflate entries with libzip, names exactly as given
// (unsafe ones included); a name ending in '/' is a directory entry.
void write_deflate_zip(const std::filesystem::path& path,
                       const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace qx::test
