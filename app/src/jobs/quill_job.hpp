// The patcher tool's installer: the source archive of the newest commit
// unpacked over the tool's folder, keeping every file the player changed and
// the tool's own "settings.yml" once it exists, recorded in the marker and
// reported on "qx://quill".
//
// Events (keys in ascending order), in this order for one install:
//   {"kind": "phase", "phase": "downloading"}
//   {"done": 0, "kind": "phase", "phase": "extracting", "total": n}
//   {"done": i + 1, ...} after each entry at a position i that is a multiple
//     of 25 and went through the file decision (not skipped, not settings.yml)
//   {"conflicts": [...], "kind": "done", "short": "<7>"}   or
//   {"kind": "error", "message": "<text>"}
//
// Each entry is streamed into "<target>.qxtmp" (made fresh), hashed as it is
// written, and renamed over the target only when the decision says so, after
// its size and CRC checked out; otherwise the staging file is removed. An
// entry may unpack to at most 256 MiB and the archive to 1 GiB, judged from
// the directory before anything is written and held to while decoding.
//
// An install into a folder inside a gate (the nearest folder on its path
// with a gate's records) holds that gate's lock (GateLock) from its start to
// its end: while another program works in the gate it fails at once with
// gate_in_use_text, and another program's job there is refused meanwhile.
//
// Failure texts: that refusal, "could not reach GitHub" (no newest commit known), the HTTP
// client's error, "download failed (HTTP {status})", "bad archive: {zip
// reader}" (also an entry past a limit or unpacking to another size than its
// header says, named), the zip reader's or the system's error for one entry
// or write. A failure stops the install where it is: files already written
// stay, the marker keeps its old content, no staging file is left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "jobs/quill_status.hpp"

namespace qx {

class App;

inline constexpr std::string_view kQuillEvent = "qx://quill";

// What the archive may unpack to: one entry, and all entries together.
inline constexpr std::uint64_t kQuillEntryMaxBytes = 256ull << 20;
inline constexpr std::uint64_t kQuillUnpackMaxBytes = 1ull << 30;

// Emits "qx://quill"; a failure to deliver is ignored.
void emit_quill_event(App& app, const nlohmann::json& payload);

// Replaces the marker in `folder` durably ("<marker>.tmp", flush, rename,
// flush the folder) in its declared form (pretty, two-space indent). The
// folder is not created; a failure is ignored.
void write_quill_marker(const std::filesystem::path& folder, const QuillState& state);

// One install into `folder`. Runs on the calling thread; `stop` cancels its
// requests. Gives nothing on success, else the failure text.
Status install_quill(App& app, const std::filesystem::path& folder, std::stop_token stop = {});

// The job's body: install_quill, the "error" event on failure, and in every
// case the running flag cleared (the command set it).
void quill_install_job(App& app, const std::filesystem::path& folder, std::stop_token stop = {});

}  // namespace qx
