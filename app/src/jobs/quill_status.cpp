/*
 * Finds the newest commit of the tool's repository, reads the marker of the installed one and
 * compares the two for the status reply. Unless the cache answers, latest_quill_commit starts a
 * thread per watched path; each passes its result through a shared queue to the calling thread,
 * which keeps the one with the greatest date. Answers from the network go through
 * commit_from_answer, which checks the sha before a caller sees it. Failures become empty
 * optionals, or fall back to the cached commit.
 */
#include "jobs/quill_status.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/util.hpp"
#include "gates/product_folders.hpp"

namespace qx {

namespace {

// The rest of the reply keeps its keys sorted; so does a commit inside it.
nlohmann::json installed_json(const QuillState& marker) {
  // The marker stores no short id, so it is cut from the sha again.
  return commit_json(CommitInfo{marker.sha, short_sha(marker.sha), marker.date, marker.message});
}

// The sha becomes part of the archive's address: one plain name component.
bool is_safe_sha(std::string_view sha) {
  // The loop below would accept all three: an empty text has no bad character, and dots are
  // allowed.
  if (sha.empty() || sha == "." || sha == "..") return false;
  for (char c : sha) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// Results of the path queries, in the order the queries finish.
class Arrivals {
 public:
  // Empty results are queued too, because the consumer counts one arrival for each started query.
  void push(std::optional<CommitInfo> result) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(result));
    }
    cv_.notify_one();
  }
  std::optional<CommitInfo> pop() {
    std::unique_lock lock(mu_);
    // The condition covers a push that came before the wait as well as a spurious wakeup, so
    // front() always has an element.
    cv_.wait(lock, [this] { return !queue_.empty(); });
    std::optional<CommitInfo> next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<CommitInfo>> queue_;
};

}  // namespace

nlohmann::json commit_json(const CommitInfo& commit) {
  return {{"date", commit.date}, {"message", commit.message}, {"sha", commit.sha}, {"short", commit.short_id}};
}

std::string short_sha(std::string_view sha) { return std::string(sha.substr(0, 7)); }

std::string first_line(std::string_view message) {
  const auto feed = message.find('\n');
  if (feed == std::string_view::npos) return std::string(message);
  // For "Fix\r\nMore" the feed is at 4, the cut leaves "Fix\r" and the next step drops the
  // carriage return. A message that starts with a line feed gives an empty line, hence the check
  // before back().
  std::string_view line = message.substr(0, feed);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::optional<QuillState> read_quill_marker(const std::filesystem::path& folder) {
  Result<std::string> text = read_record_file(folder / kQuillMarker, kQuillMarkerMaxBytes);
  if (!text) return std::nullopt;
  // The strict reader also takes a record as an array; the marker is an object only.
  const auto start = text->find_first_not_of(" \t\r\n");
  if (start == std::string::npos || (*text)[start] != '{') return std::nullopt;
  Result<QuillState> marker = json::read<QuillState>(*text);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

std::optional<CommitInfo> commit_from_answer(std::string_view body) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_array() || answer.empty()) return std::nullopt;
  const nlohmann::json& first = answer.front();
  if (!first.is_object()) return std::nullopt;
  auto sha = first.find("sha");
  if (sha == first.end() || !sha->is_string()) return std::nullopt;
  auto commit = first.find("commit");
  if (commit == first.end()) return std::nullopt;
  CommitInfo info;
  info.sha = sha->get<std::string>();
  if (!is_safe_sha(info.sha)) return std::nullopt;
  info.short_id = short_sha(info.sha);
  // Nothing is refused from here on: a missing or mistyped date or message just leaves that field
  // unset.
  if (commit->is_object()) {
    auto committer = commit->find("committer");
    if (committer != commit->end() && committer->is_object()) {
      auto date = committer->find("date");
      if (date != committer->end() && date->is_string()) info.date = date->get<std::string>();
    }
    auto message = commit->find("message");
    if (message != commit->end() && message->is_string()) info.message = first_line(message->get<std::string>());
  }
  return info;
}

// Byte order is time order only while the dates share one format and zone, as ISO 8601 texts in
// UTC do. On a tie the kept commit stays, so the earlier arrival wins.
bool replaces_commit(const CommitInfo& kept, const CommitInfo& arrival) { return arrival.date > kept.date; }

std::optional<CommitInfo> fetch_latest_commit(const CodeHost& host, const HttpClient& client,
                                              std::optional<std::string_view> path, std::stop_token stop) {
  const std::string url =
      path ? fmt::format("{}/repos/{}/commits?path={}&per_page=1", host.api_base, host.repo_path(), *path)
           : fmt::format("{}/repos/{}/commits?per_page=1", host.api_base, host.repo_path());
  RequestOptions options;
  options.headers.push_back({"Accept", "application/vnd.github+json"});
  options.cancelled = [stop] { return stop.stop_requested(); };
  Result<HttpStream> stream = client.get(url, options);
  if (!stream || stream->status() < 200 || stream->status() > 299) return std::nullopt;
  Result<std::string> body = read_capped_body(*stream, url, kCodeHostAnswerMaxBytes);
  if (!body) return std::nullopt;
  return commit_from_answer(*body);
}

std::optional<CommitInfo> latest_quill_commit(const CodeHost& host, QuillCommitCache& cache,
                                              const HttpClient& client, bool force, std::stop_token stop) {
  if (!force) {
    // `force` skips only this look: the result is still stored, and the old entry still serves as
    // the last resort.
    if (auto cached = cache.fresh(QuillCommitCache::Clock::now())) return cached;
  }
  // Declared outside the block that owns the threads, so it outlives them: they push into it by
  // reference and are joined when that block ends.
  Arrivals arrivals;
  std::size_t started = 0;
  std::optional<CommitInfo> latest;
  {
    std::vector<std::jthread> queries;
    for (std::string_view path : kQuillWatchedPaths) {
      try {
        // `path` is copied because the loop variable moves on while the thread runs.
        queries.emplace_back([&, path] {
          std::optional<CommitInfo> found;
          // An exception leaving a thread's function would end the program, so it is caught here
          // and the push below still happens.
          try {
            found = fetch_latest_commit(host, client, path, stop);
          } catch (...) {
            // A query that fails in any way gives nothing.
          }
          arrivals.push(std::move(found));
        });
        // Reached only once the thread has started, so the loop below does not wait for a query
        // that never began: with 6 paths and 1 failed start it pops 5 times.
        ++started;
      } catch (const std::system_error&) {
        // A query that cannot start counts as one that failed.
      }
    }
    for (std::size_t i = 0; i < started; ++i) {
      std::optional<CommitInfo> arrival = arrivals.pop();
      if (!arrival) continue;
      if (!latest || replaces_commit(*latest, *arrival)) latest = std::move(arrival);
    }
  }
  // The threads are joined by now. This also covers the case where none could be started.
  if (!latest) latest = fetch_latest_commit(host, client, std::nullopt, stop);
  if (latest) {
    cache.store(*latest, QuillCommitCache::Clock::now());
    return latest;
  }
  return cache.any();
}

nlohmann::json quill_status_of(const CodeHost& host, QuillCommitCache& cache,
                               const std::optional<std::filesystem::path>& folder,
                               const std::optional<std::string>& skipped, bool force, std::stop_token stop) {
  HttpClient client = host.client();
  std::optional<CommitInfo> latest = latest_quill_commit(host, cache, client, force, stop);
  std::optional<QuillState> marker;
  if (folder) marker = read_quill_marker(*folder);
  // Skipping hides one sha, not later ones: with A installed and B skipped, a latest commit B
  // gives false and a latest commit C gives true.
  const bool update = folder && marker && latest && latest->sha != marker->sha && (!skipped || *skipped != latest->sha);
  return {{"dir", folder ? nlohmann::json(folder->string()) : nlohmann::json(nullptr)},
          {"installed", marker ? installed_json(*marker) : nlohmann::json(nullptr)},
          {"latest", latest ? commit_json(*latest) : nlohmann::json(nullptr)},
          {"update", update}};
}

}  // namespace qx
