#include "net/selfupdate.hpp"

#include <any>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "net/newest_signed.hpp"
#include "trust/signature.hpp"
#include "records/version.hpp"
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

// A copy of the running build at `old`, whatever stood there before (a link
// there is removed, not followed): a hard link where the file system allows
// one, else a flushed copy of the bytes. The executable itself stays where
// it is.
Status keep_rollback_copy(const std::filesystem::path& exe, const std::filesystem::path& old) {
  if (Status cleared = remove_file(old); !cleared) return cleared;
  if (link_path(exe, old)) return {};
  return copy_file_flushed(exe, old, 0755);
}

// Puts the old build back at `exe` in one rename: from its copy, or, when a
// build from before the readiness answer deleted that copy at its start,
// from a fresh flushed copy of the running build's bytes (`running`) made
// beside it.
Status restore_old_build(const std::filesystem::path& old, const std::filesystem::path& exe,
                         const std::filesystem::path& running) {
  Status restored = rename_path(old, exe);
  if (!restored) {
    const std::filesystem::path staged = new_exe_path(exe);
    if (copy_file_flushed(running, staged, 0755)) {
      restored = rename_path(staged, exe);
      if (!restored) remove_file_quietly(staged);
    }
  }
  (void)sync_folder(exe.parent_path());
  return restored;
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

Status swap_and_relaunch(const std::filesystem::path& new_build, const std::filesystem::path& exe,
                         const std::filesystem::path& running, const NewBuildStart& start) {
  const std::filesystem::path old = old_exe_path(exe);
  if (Status ready = set_mode_flushed(new_build, 0755); !ready) return ready;
  if (Status kept = keep_rollback_copy(exe, old); !kept) return kept;
  // The one step that changes what the executable's path holds: before it
  // the old build, after it the new one, whole and on the device.
  if (Status placed = rename_path(new_build, exe); !placed) {
    remove_file_quietly(old);
    return placed;
  }
  (void)sync_folder(exe.parent_path());
  Status started = start(exe, {"postupdate", "--old", old.string()});
  if (started) return {};
  // The new build did not come up: the old one takes its place again, in
  // one rename.
  Status restored = restore_old_build(old, exe, running);
  if (restored) {
    return fail(EngineError::other(fmt::format(
        "self-update could not start the new build ({}); the old one is back in place", started.error().display())));
  }
  return fail(EngineError::other(
      fmt::format("self-update could not start the new build ({}) and could not restore the old one ({})",
                  started.error().text(), restored.error().text())));
}

bool restore_unconfirmed_build(const std::filesystem::path& exe) {
  const std::filesystem::path old = old_exe_path(exe);
  std::error_code error;
  if (std::filesystem::symlink_status(old, error).type() != std::filesystem::file_type::regular) return false;
  // A second name of the build in place (an update cut off before its
  // rename) is no other build: the leftover sweep takes it.
  if (std::filesystem::equivalent(old, exe, error)) return false;
  if (!rename_path(old, exe)) return false;
  (void)sync_folder(exe.parent_path());
  return true;
}

void remove_swap_leftovers(const std::filesystem::path& exe) {
  // A link goes itself, never what it points to; a folder stays.
  (void)remove_file(new_exe_path(exe));
  (void)remove_file(old_exe_path(exe));
}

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
