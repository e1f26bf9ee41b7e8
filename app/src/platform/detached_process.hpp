// Starting another program that outlives this one: no shell, no wait, no
// shared terminal. Used to hand folders and addresses to the desktop and to
// start a new build of this program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qx {

// Where the started program's stdin, stdout and stderr go: /dev/null (a
// desktop helper), or this process's own (a new build of this program, which
// takes over its streams).
enum class DetachedStreams : std::uint8_t { Null, Inherit };

// Starts `program` with `args` as its argument vector (argv[0] is `program`
// as given, each element of `args` reaches it as one argument, unquoted and
// unexpanded), in a session of its own, with stdin, stdout and stderr as
// `streams` says, default signal dispositions and no descriptor of this process
// beyond those. A `program` without a '/' is looked up in $PATH (the usual
// default path when PATH is unset). Returns once the program has been
// executed, or with Io "{program}: {reason}" when it was not found or could
// not be executed; whatever it does afterwards is not reported. The program is
// never waited for, and no zombie is left behind. Any thread may call.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      DetachedStreams streams = DetachedStreams::Null);

}  // namespace qx
