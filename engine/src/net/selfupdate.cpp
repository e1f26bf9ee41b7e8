#include "net/selfupdate.hpp"

#include <any>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "net/newest_signed.hpp"
#include "trust/signature.hpp"
#include "records/version.hpp"
#include "base/file_hash.hpp"
#include "base/util.hpp"

namespace qx {
namespace {

constexpr int kRemoveAttempts = 25;
constexpr std::chrono::milliseconds kRemoveRetryWait{200};

std::filesystem::path with_suffix(const std::filesystem::path& exe, std::string_view suffix) {
  std::filesystem::path sibling = exe;
  sibling += std::string(suffix);
  return sibling;
}

constexpr std::uint64_t kRollbackRecordMaxBytes = 4ull << 10;

// The copy at `path`, made fresh: a hard link to `exe` where the file
// system allows one, else a copy of its bytes flushed to the device.
Status link_or_copy(const std::filesystem::path& exe, const std::filesystem::path& path) {
  if (Status cleared = remove_file(path); !cleared) return cleared;
  if (link_path(exe, path)) return {};
  return copy_file_flushed(exe, path, 0755);
}

Status write_rollback_record(const std::filesystem::path& exe, const FileDigest& digest) {
  const RollbackRecord record{digest.size, digest.sha256};
  return atomic_write(rollback_record_path(exe), json::write_pretty(record));
}

// Puts the old build back at `exe` in one rename: from its copy when that is
// whole, or, when a build from before the readiness answer deleted or changed
// it, from a fresh flushed copy of the running build's bytes (`running`)
// made beside it.
Status restore_old_build(const std::filesystem::path& exe, const std::filesystem::path& running) {
  Status restored = check_rollback_copy(exe);
  if (restored) restored = rename_path(old_exe_path(exe), exe);
  if (!restored) {
    const std::filesystem::path staged = new_exe_path(exe);
    restored = copy_file_flushed(running, staged, 0755);
    if (restored) {
      restored = rename_path(staged, exe);
      if (!restored) remove_file_quietly(staged);
    }
  }
  // The record vouched for a copy that is back in place or no longer whole:
  // no later start may take what is left there for the old build.
  if (restored) remove_file_quietly(rollback_record_path(exe));
  (void)sync_folder(exe.parent_path());
  return restored;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace

std::string_view release_folder(std::string_view channel) {
  return channel == "beta" ? "launcher-beta" : "launcher";
}

Result<LauncherInfo> verify_launcher_info(const KeyRing& keys, std::string_view bytes, std::string_view signature) {
  if (Status verified = verify_signature(bytes, signature, keys.main_key, "launcher.json"); !verified) {
    return fail(verified.error());
  }
  return json::read<LauncherInfo>(bytes);
}

Result<LauncherInfo> fetch_launcher_info(const HttpClient& client, const MirrorSet& mirrors,
                                         std::string_view channel, const KeyRing& keys) {
  SignedRecordRequest request{
      .rel = fmt::format("{}/launcher.json", release_folder(channel)),
      .max_bytes = kReleaseRecordMaxBytes,
      .max_signature_bytes = kReleaseSignatureMaxBytes,
      .check = [&](std::string_view bytes, std::string_view signature) -> Result<VerifiedRecord> {
        Result<LauncherInfo> info = verify_launcher_info(keys, bytes, signature);
        if (!info) return fail(info.error());
        std::string version = info->version;
        return VerifiedRecord{std::move(version), std::move(*info)};
      }};
  Result<NewestRecord> newest = fetch_newest_signed(client, ordered_mirrors(mirrors), request);
  if (!newest) return fail(newest.error());
  return std::any_cast<LauncherInfo>(std::move(newest->record.value));
}

Result<UpdateCheck> check_update(std::string_view current_version, std::string_view channel,
                                 const HttpClient& client, const MirrorSet& mirrors, const KeyRing& keys) {
  UpdateCheck check;
  Result<LauncherInfo> info = fetch_launcher_info(client, mirrors, channel, keys);
  check.channel = std::string(channel);
  if (!info) {
    if (channel == "stable") return fail(info.error());
    // Nothing usable published for this channel: the stable build answers.
    Result<LauncherInfo> stable = fetch_launcher_info(client, mirrors, "stable", keys);
    if (!stable) return fail(info.error());
    info = std::move(stable);
    check.channel = "stable";
  }
  check.info = std::move(*info);
  check.available = compare_versions(check.info.version, current_version) > 0;
  check.force = compare_versions(current_version, check.info.min_supported) < 0;
  return check;
}

Status check_downloaded_exe(std::uint64_t size, std::string_view sha256_hex, const LauncherInfo& info) {
  if (size != info.size || sha256_hex != info.sha256) {
    return fail(EngineError::integrity("launcher exe hash/size mismatch"));
  }
  return {};
}

std::filesystem::path new_exe_path(const std::filesystem::path& exe) { return with_suffix(exe, ".new"); }

std::filesystem::path old_exe_path(const std::filesystem::path& exe) { return with_suffix(exe, ".old"); }

std::filesystem::path rollback_record_path(const std::filesystem::path& exe) { return with_suffix(exe, ".old.json"); }

std::filesystem::path rollback_temp_path(const std::filesystem::path& exe) { return with_suffix(exe, ".old.tmp"); }

Status keep_rollback_copy(const std::filesystem::path& exe) {
  const std::filesystem::path old = old_exe_path(exe);
  const std::filesystem::path temp = rollback_temp_path(exe);
  if (Status cleared = remove_file(old); !cleared) return cleared;
  Status kept = link_or_copy(exe, temp);
  if (kept) {
    // The digest of what the name will hold, read back from the device's
    // copy: the record vouches for these bytes and no others.
    Result<FileDigest> digest = hash_file(temp);
    kept = digest ? write_rollback_record(exe, *digest) : Status(fail(digest.error()));
  }
  if (kept) kept = rename_path(temp, old);
  if (!kept) {
    remove_file_quietly(temp);
    return kept;
  }
  (void)sync_folder(exe.parent_path());
  return {};
}

namespace {

// The record of the copy at old_exe_path(exe) when the copy is whole.
Result<RollbackRecord> whole_rollback_copy(const std::filesystem::path& exe) {
  const std::filesystem::path old = old_exe_path(exe);
  std::error_code error;
  const auto status = std::filesystem::symlink_status(old, error);
  if (status.type() == std::filesystem::file_type::not_found) return fail(EngineError::other("there is no copy"));
  if (status.type() != std::filesystem::file_type::regular) return fail(EngineError::other("it is not a file"));
  if (std::filesystem::file_size(old, error) == 0 && !error) return fail(EngineError::other("it is empty"));
  Result<std::string> text = read_record_file(rollback_record_path(exe), kRollbackRecordMaxBytes);
  if (!text) return fail(EngineError::other("it has no record"));
  Result<RollbackRecord> record = json::read<RollbackRecord>(*text);
  if (!record) return fail(EngineError::other("its record is unreadable"));
  Result<FileDigest> digest = hash_file(old);
  if (!digest) return fail(EngineError::other(fmt::format("it cannot be read ({})", digest.error().text())));
  if (digest->size != record->size || digest->sha256 != record->sha256) {
    return fail(EngineError::other("it is not the copy its record describes"));
  }
  return record;
}

}  // namespace

Status check_rollback_copy(const std::filesystem::path& exe) {
  Result<RollbackRecord> record = whole_rollback_copy(exe);
  if (!record) return fail(record.error());
  return {};
}

Status swap_and_relaunch(const std::filesystem::path& new_build, const std::filesystem::path& exe,
                         const std::filesystem::path& running, const NewBuildStart& start) {
  const std::filesystem::path old = old_exe_path(exe);
  if (Status ready = set_mode_flushed(new_build, 0755); !ready) return ready;
  if (Status kept = keep_rollback_copy(exe); !kept) return kept;
  // The one step that changes what the executable's path holds: before it
  // the old build, after it the new one, whole and on the device.
  if (Status placed = rename_path(new_build, exe); !placed) {
    remove_file_quietly(old);
    remove_file_quietly(rollback_record_path(exe));
    return placed;
  }
  (void)sync_folder(exe.parent_path());
  Status started = start(exe, {"postupdate", "--old", old.string()});
  if (started) return {};
  // The new build did not come up: the old one takes its place again, in
  // one rename.
  Status restored = restore_old_build(exe, running);
  if (restored) {
    return fail(EngineError::other(fmt::format(
        "self-update could not start the new build ({}); the old one is back in place", started.error().display())));
  }
  return fail(EngineError::other(
      fmt::format("self-update could not start the new build ({}) and could not restore the old one ({})",
                  started.error().text(), restored.error().text())));
}

KeptBuildOutcome restore_unconfirmed_build(const std::filesystem::path& exe) {
  const std::filesystem::path old = old_exe_path(exe);
  std::error_code error;
  if (std::filesystem::symlink_status(old, error).type() != std::filesystem::file_type::regular) return {};
  const auto drop_copy = [&] {
    remove_file_quietly(old);
    remove_file_quietly(rollback_record_path(exe));
  };
  // A second name of the build in place (an update cut off before its
  // rename) is no other build.
  if (same_file(old, exe)) {
    drop_copy();
    return {};
  }
  Result<RollbackRecord> record = whole_rollback_copy(exe);
  if (!record) {
    return {false, fmt::format("self-update: {} is left as it is and {} is kept: it is not a whole copy of an "
                               "earlier build ({})",
                               old.string(), exe.string(), record.error().text())};
  }
  if (Result<FileDigest> in_place = hash_file(exe);
      in_place && in_place->size == record->size && in_place->sha256 == record->sha256) {
    drop_copy();
    return {false, fmt::format("self-update: removed the copy {}: {} already holds that build", old.string(),
                               exe.string())};
  }
  if (Status renamed = rename_path(old, exe); !renamed) {
    return {false, fmt::format("self-update: the earlier build kept at {} could not be put back ({})", old.string(),
                               renamed.error().text())};
  }
  (void)sync_folder(exe.parent_path());
  remove_file_quietly(rollback_record_path(exe));
  return {true, fmt::format("self-update: the new build never said it had started, so the earlier build kept at "
                            "{} is back at {}",
                            old.string(), exe.string())};
}

void remove_swap_leftovers(const std::filesystem::path& exe) {
  // A link goes itself, never what it points to; a folder stays.
  (void)remove_file(new_exe_path(exe));
  (void)remove_file(rollback_temp_path(exe));
  remove_file_quietly(with_suffix(rollback_record_path(exe), ".tmp"));
  const std::filesystem::path old = old_exe_path(exe);
  std::error_code error;
  const auto kept = std::filesystem::symlink_status(old, error).type();
  if (kept == std::filesystem::file_type::symlink) (void)remove_file(old);
  if (kept != std::filesystem::file_type::regular) remove_file_quietly(rollback_record_path(exe));
}

void remove_rollback_record(const std::filesystem::path& exe) { remove_file_quietly(rollback_record_path(exe)); }

bool remove_old_exe(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return true;
    if (std::filesystem::remove(path, ec) && !ec) return true;
    std::this_thread::sleep_for(kRemoveRetryWait);
  }
  return false;
}

}  // namespace qx
