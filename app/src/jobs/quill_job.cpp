#include "jobs/quill_job.hpp"

#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file_hash.hpp"
#include "base/sha256.hpp"
#include "base/util.hpp"
#include "core/app.hpp"
#include "core/internal_error.hpp"
#include "gates/product_folders.hpp"
#include "records/gate_lock.hpp"
#include "records/registry.hpp"
#include "zip/memory_zip.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kProgressEvery = 25;

// The path inside the tool's folder: the entry's name without its top
// folder; nothing for a directory, a name without '/' or with nothing after it.
std::optional<std::string_view> relative_name(std::string_view name) {
  if (name.ends_with('/')) return std::nullopt;
  const auto slash = name.find('/');
  if (slash == std::string_view::npos || slash + 1 == name.size()) return std::nullopt;
  return name.substr(slash + 1);
}

bool is_settings_file(std::string_view relative) {
  constexpr std::string_view kSettings = "settings.yml";
  if (relative.size() != kSettings.size()) return false;
  for (std::size_t i = 0; i < relative.size(); ++i) {
    char c = relative[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSettings[i]) return false;
  }
  return true;
}

// Whether the tool's own settings file exists, under any letter case: on a
// case-sensitive file system "SETTINGS.YML" from the archive is the same file
// to the tool, which runs on Windows.
bool settings_file_exists(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (is_settings_file(it->path().filename().string())) return true;
  }
  return false;
}

// The archive's bytes, after the redirects the https-only client follows.
Result<std::string> download_archive(App& app, const HttpClient& client, const CommitInfo& commit,
                                     std::stop_token stop) {
  const CodeHost& host = app.code_host();
  const std::string url = fmt::format("{}/{}/archive/{}.zip", host.web_base, host.repo_path(), commit.sha);
  RequestOptions options;
  options.cancelled = [stop] { return stop.stop_requested(); };
  Result<HttpStream> stream = client.get(url, options);
  if (!stream) return fail(stream.error());
  if (stream->status() < 200 || stream->status() > 299) {
    return fail(EngineError::other(fmt::format("download failed (HTTP {})", stream->status())));
  }
  return read_capped_body(*stream, url, kQuillArchiveMaxBytes);
}

struct Unpacked {
  std::map<std::string, std::string> files;
  std::vector<std::string> conflicts;
};

// Streams one entry into `staging` (its folders created first) and gives the
// SHA-256 of its data. A failure leaves no staging file behind.
Result<std::string> stage_entry(MemoryZipEntry& entry, std::string_view label, const fs::path& staging) {
  std::error_code made;
  fs::create_directories(staging.parent_path(), made);
  if (made) return fail(EngineError::io(fmt::format("{}: {}", staging.parent_path().string(), made.message())));
  // A leftover there (a link included) is removed, never followed.
  Result<UniqueFd> file = create_fresh(staging);
  if (!file) return fail(file.error());
  Sha256 digest;
  std::uint64_t offset = 0;
  Status streamed = entry.stream(label, [&](std::string_view piece) -> Status {
    if (Status written = write_all_at(*file, piece, offset, staging); !written) return written;
    digest.update(piece);
    offset += piece.size();
    return {};
  });
  if (streamed) streamed = sync_file(*file, staging);
  if (streamed) streamed = close_checked(*file, staging);
  if (!streamed) {
    remove_file_quietly(staging);
    return fail(streamed.error());
  }
  return digest.finish_hex();
}

// Puts a staged entry in place of its target.
Status put_in_place(const fs::path& staging, const fs::path& target) {
  if (Status moved = rename_path(staging, target); !moved) {
    remove_file_quietly(staging);
    return moved;
  }
  return {};
}

// One staged file through the decision table: write, keep, overwrite, or
// keep as a conflict. What is not put in place is removed.
Status decide_file(const fs::path& target, const fs::path& staging, const std::string& relative,
                   const std::string& fresh, const QuillState& previous, bool had_marker, Unpacked& out) {
  Result<FileDigest> local = hash_file(target);
  if (!local) {
    if (Status written = put_in_place(staging, target); !written) return written;
    out.files[relative] = fresh;
    return {};
  }
  const std::string& mine = local->sha256;
  auto old = previous.files.find(relative);
  if (mine != fresh && old != previous.files.end() && old->second == mine) {
    if (Status written = put_in_place(staging, target); !written) return written;
    out.files[relative] = fresh;
    return {};
  }
  remove_file_quietly(staging);
  if (mine == fresh) {
    out.files[relative] = fresh;
  } else if (had_marker) {
    if (old != previous.files.end()) out.files[relative] = old->second;
    out.conflicts.push_back(relative);
  } else {
    out.files[relative] = mine;
  }
  return {};
}

// The gate the tool's folder lies in, the folder itself included: the
// nearest folder on its path that holds a gate's records.
std::optional<fs::path> gate_holding(const fs::path& folder) {
  std::error_code error;
  fs::path at = fs::absolute(folder, error).lexically_normal();
  if (error) return std::nullopt;
  while (true) {
    if (is_managed_folder(at)) return at;
    if (at == at.parent_path() || at.empty()) return std::nullopt;
    at = at.parent_path();
  }
}

// One program per gate: an install into a folder inside a gate holds that
// gate's lock from its start to its end, as the gate's own jobs do.
Result<std::optional<GateLock>> lock_gate_of(const fs::path& folder) {
  const std::optional<fs::path> gate = gate_holding(folder);
  if (!gate) return std::optional<GateLock>();
  Result<GateLock> taken = GateLock::take_existing(*gate);
  if (!taken) return fail(taken.error());
  return std::optional<GateLock>(std::move(*taken));
}

nlohmann::json extracting(std::size_t done, std::size_t total) {
  return {{"done", done}, {"kind", "phase"}, {"phase", "extracting"}, {"total", total}};
}

}  // namespace

void emit_quill_event(App& app, const nlohmann::json& payload) { app.emit(kQuillEvent, payload); }

void write_quill_marker(const fs::path& folder, const QuillState& state) {
  (void)atomic_write(folder / kQuillMarker, json::write_pretty(state));
}

Status install_quill(App& app, const fs::path& folder, std::stop_token stop) {
  Result<std::optional<GateLock>> gate_lock = lock_gate_of(folder);
  if (!gate_lock) return fail(gate_lock.error());
  HttpClient client = app.code_host().client();
  std::optional<CommitInfo> commit =
      latest_quill_commit(app.code_host(), app.quill_commits(), client, false, stop);
  if (!commit) return fail(EngineError::other("could not reach GitHub"));
  emit_quill_event(app, {{"kind", "phase"}, {"phase", "downloading"}});

  Result<std::string> body = download_archive(app, client, *commit, stop);
  if (!body) return fail(body.error());

  std::error_code made;
  fs::create_directories(folder, made);
  if (made) return fail(EngineError::io(fmt::format("{}: {}", folder.string(), made.message())));

  std::optional<QuillState> found = read_quill_marker(folder);
  const bool had_marker = found.has_value();
  const QuillState previous = found.value_or(QuillState{});

  Result<MemoryZip> archive = MemoryZip::open(*body, UnpackLimits{kQuillEntryMaxBytes, kQuillUnpackMaxBytes});
  if (!archive) return fail(archive.error());
  const std::size_t total = archive->size();
  emit_quill_event(app, extracting(0, total));

  Unpacked unpacked;
  for (std::size_t i = 0; i < total; ++i) {
    Result<MemoryZipEntry> entry = archive->entry(i);
    if (!entry) return fail(entry.error());
    if (!entry->name()) continue;
    std::optional<std::string_view> name = relative_name(*entry->name());
    if (!name) continue;
    Result<fs::path> relative = safe_relative_path(*name);
    if (!relative) continue;
    const fs::path target = folder / *relative;
    fs::path staging = target;
    staging += kExtractTempSuffix;
    Result<std::string> fresh = stage_entry(*entry, *entry->name(), staging);
    if (!fresh) return fail(fresh.error());
    if (is_settings_file(*name)) {
      if (settings_file_exists(folder)) {
        remove_file_quietly(staging);
      } else if (Status written = put_in_place(staging, target); !written) {
        return written;
      }
      continue;
    }
    if (Status decided = decide_file(target, staging, std::string(*name), *fresh, previous, had_marker, unpacked);
        !decided) {
      return decided;
    }
    if (i % kProgressEvery == 0) emit_quill_event(app, extracting(i + 1, total));
  }

  write_quill_marker(folder, QuillState{commit->sha, commit->date, commit->message, std::move(unpacked.files)});
  emit_quill_event(app, {{"conflicts", unpacked.conflicts}, {"kind", "done"}, {"short", commit->short_id}});
  return {};
}

void quill_install_job(App& app, const fs::path& folder, std::stop_token stop) {
  Status outcome = guarded_run([&]() -> Status { return install_quill(app, folder, stop); });
  if (!outcome) emit_quill_event(app, {{"kind", "error"}, {"message", outcome.error().display()}});
  clear_flag(app.state().quill_install_running);
}

}  // namespace qx
