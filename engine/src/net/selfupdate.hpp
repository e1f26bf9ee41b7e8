// The engine side of the self-update: the signed release record of a channel
// (with the fall-back to "stable"), the swap files beside the executable, the
// swap itself with a detached start of the new build, and the removal of the
// old build at the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "net/http_client.hpp"
#include "base/error.hpp"
#include "trust/keys.hpp"
#include "net/mirrors.hpp"
#include "records/strict_json.hpp"

namespace qx {

// Caps on the release record and its signature.
inline constexpr std::uint64_t kReleaseRecordMaxBytes = 1ull << 20;
inline constexpr std::uint64_t kReleaseSignatureMaxBytes = 4ull << 10;

// "launcher.json": the published build of one channel.
struct LauncherInfo {
  std::string version;
  std::string min_supported;  // an older running build must update
  std::uint64_t size = 0;
  std::string sha256;
  std::string path;  // file name of the executable in the channel's folder

  bool operator==(const LauncherInfo&) const = default;
  static constexpr std::string_view json_expected = "struct LauncherInfo";
  static constexpr auto json_fields() {
    return std::make_tuple(json::req("version", &LauncherInfo::version),
                           json::req("min_supported", &LauncherInfo::min_supported),
                           json::req("size", &LauncherInfo::size), json::req("sha256", &LauncherInfo::sha256),
                           json::req("path", &LauncherInfo::path));
  }
};

struct UpdateCheck {
  LauncherInfo info;
  std::string channel;     // the asked channel, or "stable" after the fall-back
  bool available = false;  // info.version is newer than the running one
  bool force = false;      // the running version is below info.min_supported
};

// The release folder of a channel: "launcher-beta" for exactly "beta", else
// "launcher".
std::string_view release_folder(std::string_view channel);

// verify_signature with the main key and the label "launcher.json" (failure
// unchanged, kind Signature), then the record read strictly (kind Json).
Result<LauncherInfo> verify_launcher_info(const KeyRing& keys, std::string_view bytes, std::string_view signature);

// The channel's newest verified record among ordered_mirrors, heard as
// fetch_newest_signed says (every mirror's signature, one record per
// distinct signature): a mirror replaying an older signed record never hides
// a newer one. Fails with the last mirror's error, or "no mirrors
// available". Bodies capped (kReleaseRecordMaxBytes,
// kReleaseSignatureMaxBytes). Blocks.
Result<LauncherInfo> fetch_launcher_info(const HttpClient& client, const MirrorSet& mirrors,
                                         std::string_view channel, const KeyRing& keys);

// fetch_launcher_info for `channel`; for any channel but "stable" a failure
// falls back to "stable", and when that fails too the first error is
// returned. Blocks.
Result<UpdateCheck> check_update(std::string_view current_version, std::string_view channel,
                                 const HttpClient& client, const MirrorSet& mirrors, const KeyRing& keys);

// The downloaded build against its record: the byte count must equal
// info.size and `sha256_hex` equal info.sha256 exactly (so an upper-case
// record never matches). Else kind Integrity "launcher exe hash/size mismatch".
Status check_downloaded_exe(std::uint64_t size, std::string_view sha256_hex, const LauncherInfo& info);

// "<exe>.new" and "<exe>.old" beside the executable.
std::filesystem::path new_exe_path(const std::filesystem::path& exe);
std::filesystem::path old_exe_path(const std::filesystem::path& exe);

// What a rollback copy was when it was made, kept beside it in
// "<exe>.old.json" (written durably), so that a start puts back only a copy
// it knows to be whole.
struct RollbackRecord {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hexadecimal

  bool operator==(const RollbackRecord&) const = default;
  static constexpr auto json_fields() {
    return std::make_tuple(json::req("size", &RollbackRecord::size), json::req("sha256", &RollbackRecord::sha256));
  }
};

// "<exe>.old.json", the record of the copy at old_exe_path(exe), and
// "<exe>.old.tmp", where the copy is made before it gets its name.
std::filesystem::path rollback_record_path(const std::filesystem::path& exe);
std::filesystem::path rollback_temp_path(const std::filesystem::path& exe);

// Keeps the build at `exe` (the file on disk) at old_exe_path(exe), whatever
// stood there before (a link there is removed, not followed): a hard link
// where the file system allows one, else a copy. Either is made under
// rollback_temp_path(exe), flushed, hashed, its record written durably, and
// only then renamed to its name (the folder flushed), so that the name never
// holds a part of a build. `exe` itself is left as it is. Io on failure, with
// the temporary file removed.
Status keep_rollback_copy(const std::filesystem::path& exe);

// Nothing when old_exe_path(exe) holds a regular file whose size and digest
// are the ones its record gives; else Other with the reason ("there is no
// copy", "it has no record", "its record is unreadable", "it is empty", "it
// is not the copy its record describes", ...).
Status check_rollback_copy(const std::filesystem::path& exe);

// Starts the new build at `program` with `args` (after the program's own
// path) detached, and returns once it has said that its core has started, or
// that it runs and it still runs when the wait is over; an error when it
// could not be started, ended first, or did not say so in time (the start
// then ends it).
using NewBuildStart =
    std::function<Status(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// Replaces the executable `exe` (the build on disk, which is where the
// rollback copy comes from) by the downloaded `new_build` and hands over to
// it, so that at every moment `exe` holds a whole build:
//  1. `new_build` (a regular file, a link is refused) is made mode 0755 and
//     flushed to the device;
//  2. keep_rollback_copy(exe);
//  3. one rename puts `new_build` over `exe`, then the folder is flushed;
//  4. `start` runs `exe` with "postupdate" "--old" <old path> and waits for
//     it to say that it has started.
// When the new build does not come up, one rename puts the copy back over
// `exe` (folder flushed) when check_rollback_copy finds it whole; when it is
// gone or changed (a build from before the readiness answer deletes it at its
// start), a flushed copy of `running` (a path that still reads the running
// build's bytes) is renamed over `exe` instead. The call then fails with
// Other "self-update could not start the new build ({reason}); the old one
// is back in place", or "self-update could not start the new build ({}) and
// could not restore the old one ({})" when both ways fail. Earlier failures
// fail with their own error (kind Io) and leave `exe` as it was. On success
// the caller ends the process.
Status swap_and_relaunch(const std::filesystem::path& new_build, const std::filesystem::path& exe,
                         const std::filesystem::path& running, const NewBuildStart& start);

// What an ordinary start (not a self-update's) did with old_exe_path(exe).
struct KeptBuildOutcome {
  bool restored = false;  // the kept build is back at `exe`: start it instead
  std::string note;       // a line for the log; empty when there was nothing to say
};

// At a start that is not a self-update's: a copy at old_exe_path(exe) is the
// build a self-update replaced, kept because the new build never said it had
// started (it removes the copy once it has). Only a copy that
// check_rollback_copy finds whole is renamed back over `exe` (folder
// flushed; its record removed); one that `exe` already holds (a second name
// of it, or the same bytes: an update cut off before its rename) is removed
// with its record. Any other regular file there (empty, without a record, or
// not the recorded bytes) is left as it is, and so is `exe`; the note says
// so. A link or a folder there is not looked at.
KeptBuildOutcome restore_unconfirmed_build(const std::filesystem::path& exe);

// Removes what an update that was cut off leaves beside the executable:
// "<exe>.new", the copy's temporary file, a link at "<exe>.old" (a link
// itself, never its target; a folder stays) and a record with no copy
// beside it. A regular file at "<exe>.old" is restore_unconfirmed_build's.
void remove_swap_leftovers(const std::filesystem::path& exe);

// Removes the record of the copy at old_exe_path(exe): once a new build has
// started, its predecessor's copy is never put back.
void remove_rollback_record(const std::filesystem::path& exe);

// Deletes `path`, retrying up to 25 times 200 ms apart while it is still held.
// True when nothing is left at the path. Blocks.
bool remove_old_exe(const std::filesystem::path& path);

}  // namespace qx
