// Appending lines to the program's log file: the system's advisory lock on
// the open file makes writers in every thread and process take turns, and a
// file past its size limit is rotated under that lock. Best effort: nothing
// here reports a failure beyond "not written". Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qx {

// Every open of the log is made without following a link at its name and
// without waiting on a pipe, and is used only when it is a regular file with
// no other name; anything else standing at the name (a link, a pipe, a
// device, a second name of an outside file) is removed, only the name, and a
// fresh log (mode 0644) made in its place. A folder there, or a file that
// refuses the open, leaves the log unusable.
//
// Opens (creating it) `log` for appending and closes it again: true when
// that worked, so lines can go there.
bool can_append(const std::filesystem::path& log);

// Appends `text` to `log` in one write, with the lock held. The file is the
// one under the name at the moment the lock is taken (a writer that waited
// while another rotated opens the new one). Past `rotate_bytes` the file is
// first renamed to `old` under the lock, once: a writer that waited finds the
// fresh file under the name. Without the lock the text is appended unlocked.
// False when nothing could be written.
bool append_locked(const std::filesystem::path& log, const std::filesystem::path& old, std::uint64_t rotate_bytes,
                   std::string_view text);

}  // namespace qx
