// Starting another program that outlives this one: no shell, no wait, no
// shared terminal. Used to hand folders and addresses to the desktop and to
// start a new build of this program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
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

// The descriptor on which a new build of this program, started by
// start_and_await_ready, says how far its start has come: the arguments
// "--ready-fd" "3" follow the caller's. It writes kRunningWord as soon as it
// runs (the word builds from before the second one wait for), then
// kCoreStartedWord once its core (settings, window) has started.
inline constexpr int kReadyFd = 3;
inline constexpr std::string_view kReadyFdArg = "--ready-fd";
inline constexpr std::string_view kReadyFdText = "3";
inline constexpr char kRunningWord = 'R';
inline constexpr char kCoreStartedWord = 'C';
// How long a new build has to start its core.
inline constexpr std::chrono::seconds kNewBuildReadyWait{15};

// Starts `program` as start_detached does with DetachedStreams::Inherit, with
// `args` followed by "--ready-fd" "3" and the write end of a pipe as its
// descriptor 3, then waits up to `wait` for it to say on it that its core has
// started (kCoreStartedWord, announce_ready). Succeeds once it has, or when
// it said that it runs (kRunningWord: a build from before the core's answer
// says no more) and still runs when the wait is over; the program then runs
// on alone. Otherwise the program is ended (SIGKILL to its session's group)
// and reaped, and the call fails: Io "{program}: {reason}" when it could not
// be executed, else Other "the new build exited with status N before it said
// it was ready", "the new build was ended by signal N before it said it was
// ready", "the new build closed its ready channel without saying it was
// ready" (it is then ended at the deadline) or "the new build did not say it
// was ready within N s" (N whole seconds of `wait`). Any thread may call; it
// blocks until one of those.
Status start_and_await_ready(const std::filesystem::path& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds wait = kNewBuildReadyWait);

// In a build started by start_and_await_ready ("postupdate" in position 1 and
// "--ready-fd" "3" among the arguments, descriptor 3 a pipe): announce_running
// writes kRunningWord on descriptor 3 and keeps it; announce_ready writes
// kCoreStartedWord and closes it. Anything else does nothing, and descriptor
// 3 is left alone. A reader that is gone is no error (the write cannot raise
// SIGPIPE).
void announce_running(const std::vector<std::string>& args);
void announce_ready(const std::vector<std::string>& args);

// A path that reads the running program's own bytes even after its file was
// replaced or removed (/proc/self/exe).
std::filesystem::path running_image();

// Replaces this process by `program` run with this process's own command
// line (every argument as it was given). Returns only when that failed: Io
// "{program}: {reason}".
Status exec_again(const std::filesystem::path& program);

}  // namespace qx
