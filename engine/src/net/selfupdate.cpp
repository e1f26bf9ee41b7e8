#include "net/selfupdate.hpp"

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>

#include "trust/signature.hpp"
#include "records/version.hpp"
#include "base/util.hpp"

extern char** environ;

namespace qx {
namespace {

constexpr int kRemoveAttempts = 25;
constexpr std::chrono::milliseconds kRemoveRetryWait{200};

std::filesystem::path with_suffix(const std::filesystem::path& exe, std::string_view suffix) {
  std::filesystem::path sibling = exe;
  sibling += std::string(suffix);
  return sibling;
}

// Starts the program in a session of its own; the child is never waited for.
Status spawn_in_new_session(const std::filesystem::path& program, const std::vector<std::string>& args) {
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return fail(io_error(program, rc));
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (rc == 0) {
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(io_error(program, rc));
  return {};
}

// Marks the new build executable and starts it with the post-update
// arguments.
Status start_new_build(const std::filesystem::path& exe, const std::filesystem::path& old, const DetachedStart& start) {
  if (::chmod(exe.c_str(), 0755) != 0) return fail(io_error(exe, errno));
  return start(exe, {"postupdate", "--old", old.string()});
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
  const std::string path = fmt::format("{}/launcher.json", release_folder(channel));
  EngineError last = EngineError::other("no mirrors available");
  for (const MirrorPtr& mirror : ordered_mirrors(mirrors)) {
    const std::string url = fmt::format("{}/{}", mirror->base, path);
    Result<std::string> bytes = client.get_body(url, kReleaseRecordMaxBytes);
    if (!bytes) {
      last = bytes.error();
      continue;
    }
    Result<std::string> signature = client.get_body(url + ".sig", kReleaseSignatureMaxBytes);
    if (!signature) {
      last = signature.error();
      continue;
    }
    Result<LauncherInfo> info = verify_launcher_info(keys, *bytes, *signature);
    if (info) return info;
    last = info.error();
  }
  return fail(std::move(last));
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

Status swap_and_relaunch(const std::filesystem::path& new_build, const std::filesystem::path& exe) {
  return swap_and_relaunch(new_build, exe, spawn_in_new_session);
}

Status swap_and_relaunch(const std::filesystem::path& new_build, const std::filesystem::path& exe,
                         const DetachedStart& start) {
  const std::filesystem::path old = old_exe_path(exe);
  std::error_code ec;
  if (std::filesystem::symlink_status(old, ec).type() != std::filesystem::file_type::not_found) {
    if (!std::filesystem::remove(old, ec) && ec) return fail(io_error(old, ec));
  }
  if (Status moved = rename_path(exe, old); !moved) return moved;
  if (Status placed = rename_path(new_build, exe); !placed) {
    (void)rename_path(old, exe);
    return placed;
  }
  Status started = start_new_build(exe, old, start);
  if (started) return {};
  (void)rename_path(exe, new_build);
  Status restored = rename_path(old, exe);
  if (restored) return started;
  // Keep an executable in place whatever happens.
  (void)rename_path(new_build, exe);
  return fail(EngineError::other(
      fmt::format("self-update could not start the new build ({}) and could not restore the old one ({})",
                  started.error().text(), restored.error().text())));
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
