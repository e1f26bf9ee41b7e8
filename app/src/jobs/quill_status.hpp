// The patcher tool's status: the newest relevant commit of its repository
// (looked up over the code host's REST API and cached process-wide), the
// build installed in its folder (the marker file the installer leaves), and
// whether to offer an update.
//
// Nothing here fails: every failure of the code host or of the marker gives
// "nothing", and the reply says so with nulls.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/code_host.hpp"
#include "core/quill_commit_cache.hpp"
#include "records/strict_json.hpp"

namespace qx {

// The paths of the repository whose newest commit is the tool's newest
// build, in the order they are queried.
inline constexpr std::string_view kQuillWatchedPaths[] = {"Scripts", "Patches", "Inputs",
                                                          "profiles", "win32", "Patches.yml"};

// {"date", "message", "sha", "short"}.
nlohmann::json commit_json(const CommitInfo& commit);
// The first 7 characters of a sha (all of it when shorter).
std::string short_sha(std::string_view sha);
// The text before the first line feed, without one carriage return right
// before it; a text without a line feed whole.
std::string first_line(std::string_view message);

// The marker ".quillarc-quill.json" in the tool's folder, fields in declared
// order: what the installer installed.
struct QuillState {
  std::string sha;
  std::string date;
  std::string message;
  std::map<std::string, std::string> files;  // relative path -> SHA-256 hex
  bool operator==(const QuillState&) const = default;
  static constexpr auto json_fields() {
    return std::make_tuple(json::req("sha", &QuillState::sha), json::req("date", &QuillState::date),
                           json::opt("message", &QuillState::message), json::opt("files", &QuillState::files));
  }
};

// The marker read strictly: one object with "sha" and "date", each key once,
// texts as strings, "files" an object of strings, unknown keys skipped, only
// white space after it. Missing, unreadable or anything else: nothing.
std::optional<QuillState> read_quill_marker(const std::filesystem::path& folder);

// The newest commit from one REST answer (an array of commits): nothing when
// it is not a JSON array, is empty, or its first element lacks a string
// "sha" or any "commit", or the sha is not one plain name ([A-Za-z0-9._-]+,
// not "." or "..": it becomes part of the archive's address).
std::optional<CommitInfo> commit_from_answer(std::string_view body);

// Whether `arrival` replaces `kept` among the answers taken in completion
// order: only when its date is greater byte by byte.
bool replaces_commit(const CommitInfo& kept, const CommitInfo& arrival);

// The newest commit touching `path` (the whole repository when nothing):
// GET "{api}/repos/{repo}/commits?path={path}&per_page=1" (or
// "...commits?per_page=1") with "Accept: application/vnd.github+json", the
// answer capped at kCodeHostAnswerMaxBytes. Any failure, a status outside
// 200-299 or an answer commit_from_answer refuses gives nothing. `stop`
// cancels the request. Blocks; any thread.
std::optional<CommitInfo> fetch_latest_commit(const CodeHost& host, const HttpClient& client,
                                              std::optional<std::string_view> path, std::stop_token stop = {});

// The newest build: the fresh cache entry unless `force`; else the six
// watched paths queried at once (threads of their own, one client), the
// answers taken in completion order by replaces_commit; when none gives a
// commit, the repository-wide query. A found commit replaces the cache entry;
// when nothing is found the cached commit serves at any age (or nothing).
// Blocks; any thread.
std::optional<CommitInfo> latest_quill_commit(const CodeHost& host, QuillCommitCache& cache,
                                              const HttpClient& client, bool force, std::stop_token stop = {});

// The QuillStatusReply {dir, installed, latest, update}: latest looked up in
// every case (with a fresh client of `host`); installed from the folder's
// marker; update only with a folder, a marker, a latest commit whose sha
// differs from the marker's, and no skipped id equal to it (exact
// comparisons). Blocks; takes no lock of the managed state.
nlohmann::json quill_status_of(const CodeHost& host, QuillCommitCache& cache,
                               const std::optional<std::filesystem::path>& folder,
                               const std::optional<std::string>& skipped, bool force, std::stop_token stop = {});

}  // namespace qx
