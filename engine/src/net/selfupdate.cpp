#include "net/selfupdate.hpp"

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Readies the downloaded build for its one rename over the executable: a
// regular file (a link there is refused, never followed), executable, and
// with its bytes and mode on the device.
Status seal_new_build(const std::filesystem::path& new_build) {
  UniqueFd file(::open(new_build.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return fail(io_error(new_build, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(io_error(new_build, errno));
  if (!S_ISREG(info.st_mode)) return fail(EngineError::io(fmt::format("{}: not a regular file", new_build.string())));
  if (::fchmod(file.get(), 0755) != 0) return fail(io_error(new_build, errno));
  if (::fsync(file.get()) != 0) return fail(io_error(new_build, errno));
  return {};
}

// Copies `from` to a fresh file `to` (mode 0755), flushed to the device.
Status copy_bytes(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return fail(io_error(from, errno));
  Result<UniqueFd> target = create_fresh(to);
  if (!target) return fail(target.error());
  std::vector<char> buffer(1 << 16);
  std::uint64_t offset = 0;
  for (;;) {
    ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(from, errno));
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (Status written = write_all_at(*target, chunk, offset, to); !written) return written;
    offset += static_cast<std::uint64_t>(n);
  }
  if (::fchmod(target->get(), 0755) != 0) return fail(io_error(to, errno));
  if (::fsync(target->get()) != 0) return fail(io_error(to, errno));
  return close_checked(*target, to);
}

// A copy of the running build at `old`, whatever stood there before (a link
// there is removed, not followed): a hard link where the file system allows
// one, else a copy of the bytes. The executable itself stays where it is.
Status keep_rollback_copy(const std::filesystem::path& exe, const std::filesystem::path& old) {
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) return fail(io_error(old, errno));
  if (::link(exe.c_str(), old.c_str()) == 0) return {};
  if (Status copied = copy_bytes(exe, old); !copied) {
    remove_file_quietly(old);
    return copied;
  }
  return {};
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

Status swap_and_relaunch(const std::filesystem::path& new_build, const std::filesystem::path& exe,
                         const NewBuildStart& start) {
  const std::filesystem::path old = old_exe_path(exe);
  if (Status ready = seal_new_build(new_build); !ready) return ready;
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
  // one rename from its copy.
  Status restored = rename_path(old, exe);
  (void)sync_folder(exe.parent_path());
  if (restored) {
    return fail(EngineError::other(fmt::format(
        "self-update could not start the new build ({}); the old one is back in place", started.error().display())));
  }
  return fail(EngineError::other(
      fmt::format("self-update could not start the new build ({}) and could not restore the old one ({})",
                  started.error().text(), restored.error().text())));
}

void remove_swap_leftovers(const std::filesystem::path& exe) {
  // unlink(2) removes a link itself, never what it points to, and refuses a
  // folder, which then stays.
  (void)::unlink(new_exe_path(exe).c_str());
  (void)::unlink(old_exe_path(exe).c_str());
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
