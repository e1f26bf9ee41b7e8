/*
 * Runs three local nginx servers that together play a code host: an https front for queries and
 * archive links, an https archive server the front redirects to, and a plain-http server over the
 * same archives. The setters work by changing files that nginx looks up on each request, and the
 * counters and logs come from the servers' access logs. A separate helper builds real zip files
 * with libzip.
 */
#include "support/code_host.hpp"

#include <zip.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/test_files.hpp"

namespace qx::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRepo = "VELKOR28";

// The search restarts one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

}  // namespace

CodeHostStandIn::CodeHostStandIn(const fs::path& dir, std::string owner, const std::string& archive_rate)
    : dir_(dir), owner_(std::move(owner)), certs_(make_test_certificates(dir / "tls")) {
  fs::create_directories(dir_ / "api" / "commits");
  fs::create_directories(dir_ / "api" / "flags");
  fs::create_directories(dir_ / "archive" / owner_ / kRepo / "archive");
  NginxServer::Options tls;
  tls.tls_cert = certs_.server_cert;
  tls.tls_key = certs_.server_key;
  NginxServer::Options archive_options = tls;
  archive_options.limit_rate = archive_rate;
  // Shares its root with the plain host, so one stored archive is reachable both ways; only this
  // host gets the speed limit. Both must be up before the front host, whose directives embed their
  // addresses.
  archive_host_ = std::make_unique<NginxServer>(std::vector<fs::path>{dir_ / "archive"}, dir_ / "nginx-archive",
                                                archive_options);
  plain_host_ = std::make_unique<NginxServer>(std::vector<fs::path>{dir_ / "archive"}, dir_ / "nginx-plain");
  const std::string plain = plain_host_->base(0);
  // Doubled braces are fmt's escape for nginx's own. A query with path=core is answered from
  // commits/path-core.json, and a missing file gives 404. Redirects keep the request URI, so the
  // target sees the same path and query.
  const std::string directives = fmt::format(
      "    location = /repos/{0}/{1}/commits {{\n"
      "      if (-f $document_root/flags/rest-to-plain) {{ return 302 {2}$request_uri; }}\n"
      "      default_type application/json;\n"
      "      try_files /commits/path-$arg_path.json =404;\n"
      "    }}\n"
      "    location /{0}/{1}/archive/ {{\n"
      "      if (-f $document_root/flags/archive-to-plain) {{ return 302 {2}$request_uri; }}\n"
      "      return 302 {3}$request_uri;\n"
      "    }}\n",
      owner_, kRepo, plain, archive_host_->base(0));
  api_host_ = std::make_unique<NginxServer>(std::vector<fs::path>{dir_ / "api"}, dir_ / "nginx-api", tls, directives);
}

// Members are destroyed in reverse order of declaration, so the front host goes before the two
// hosts it redirects to.
CodeHostStandIn::~CodeHostStandIn() = default;

std::string CodeHostStandIn::base() const { return api_host_->base(0); }

std::vector<std::string> CodeHostStandIn::driver_args() const {
  return {"--code-api-base", base(), "--code-web-base", base(), "--ca-file", certs_.ca_cert.string()};
}

// Must build the same name as try_files in the constructor. Without a path that is "path-.json",
// because nginx leaves $arg_path empty when the query has no such argument.
fs::path CodeHostStandIn::answer_path(const std::optional<std::string>& path) const {
  return dir_ / "api" / "commits" / ("path-" + path.value_or("") + ".json");
}

void CodeHostStandIn::set_commit(const std::optional<std::string>& path, const std::string& sha,
                                 const std::string& date, const std::string& message) {
  // The nested braces give [{"sha": ..., "commit": {"committer": {"date": ...}, "message": ...}}],
  // an array even for one commit.
  nlohmann::json answer = nlohmann::json::array(
      {{{"sha", sha}, {"commit", {{"committer", {{"date", date}}}, {"message", message}}}}});
  set_answer(path, answer.dump());
}

void CodeHostStandIn::set_answer(const std::optional<std::string>& path, const std::string& body) {
  put_file(answer_path(path), body);
}

void CodeHostStandIn::clear_answers() {
  fs::remove_all(dir_ / "api" / "commits");
  fs::create_directories(dir_ / "api" / "commits");
}

void CodeHostStandIn::put_archive(const std::string& sha, const std::string& bytes) {
  // The folders mirror the URL, so a redirected request for /owner/repo/archive/abc.zip finds this
  // file under the root.
  put_file(dir_ / "archive" / owner_ / kRepo / "archive" / (sha + ".zip"), bytes);
}

void CodeHostStandIn::set_flag(const char* name, bool on) {
  // The directives test only whether this file exists; its content is not read.
  const fs::path flag = dir_ / "api" / "flags" / name;
  if (on) {
    put_file(flag, "1");
  } else {
    // Removing a missing file is no error, so a flag can be switched off twice.
    fs::remove(flag);
  }
}

void CodeHostStandIn::redirect_rest_to_plain(bool on) { set_flag("rest-to-plain", on); }
void CodeHostStandIn::redirect_archive_to_plain(bool on) { set_flag("archive-to-plain", on); }

std::size_t CodeHostStandIn::rest_requests(std::size_t expected) const {
  // The opening quote ties the match to the start of the logged request line. Queries answered
  // with a redirect or 404 count as well.
  const std::string needle = fmt::format("\"GET /repos/{}/{}/commits", owner_, kRepo);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::size_t count = count_of(api_host_->access_log(), needle);
    // With nothing expected, the first count is returned without waiting. On timeout the lower
    // count comes back instead of an exception, so the caller must compare it.
    if (count >= expected || std::chrono::steady_clock::now() >= deadline) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Unlike rest_requests, these two read the log once without waiting, so a request that has just
// been answered may still be absent.
std::string CodeHostStandIn::plain_log() const { return plain_host_->access_log(); }
std::string CodeHostStandIn::archive_log() const { return archive_host_->access_log(); }

void write_deflate_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open " + path.string());
  for (const auto& [name, data] : entries) {
    zip_int64_t index = -1;
    if (name.ends_with('/')) {
      index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The 0 leaves the buffer with the caller: libzip keeps only a pointer and reads the data in
      // zip_close, so the entries must outlive that call.
      zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
      if (source == nullptr) throw std::runtime_error("zip_source_buffer");
      index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // A successful add hands the source to the archive; after a failed one it is still ours to
      // free.
      if (index < 0) zip_source_free(source);
      if (index >= 0) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    if (index < 0) {
      // The error text belongs to the archive, so it is copied before zip_discard frees it.
      std::string text = zip_strerror(archive);
      zip_discard(archive);
      throw std::runtime_error("zip add " + name + ": " + text);
    }
  }
  // Compression and writing happen here. A failed close leaves the archive open, so it still has
  // to be discarded.
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error("zip_close: " + text);
  }
}

}  // namespace qx::test
