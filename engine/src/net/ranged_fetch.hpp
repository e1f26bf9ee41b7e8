// The small pieces every payload transfer rests on: the payload address of a
// file on a mirror, the ranged fetch of one segment into a staging file, and
// the speed floor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "base/error.hpp"
#include "net/mirrors.hpp"
#include "base/job_control.hpp"
#include "base/util.hpp"

namespace qx {

// "<base>/<product>/payload/<path>", every '/'-separated piece of the path
// percent-encoded (controls, 0x7F, bytes >= 0x80 and space " # % < > ? ^ ` { | }
// as "%XX" upper-case); the product is inserted unchanged.
std::string payload_url(std::string_view base, std::string_view product, std::string_view path);

// The speed-floor window of one transfer; owned by that transfer only.
struct SpeedWindow {
  std::uint64_t window_bytes = 0;
  MonoClock::time_point window_start = MonoClock::now();

  void restart(MonoClock::time_point now) {
    window_bytes = 0;
    window_start = now;
  }
};

// Run after every chunk written: adds `n` to the window and judges it once it
// is timings.speed_window_min old (whole seconds); drops it unjudged beyond
// speed_window_max. Fails with kind Stalled,
// "{path}: {rate:.1} kB/s over {secs}s, floor is {floor} kB/s", when fewer
// than secs x floor bytes arrived (the window is then left unchanged).
Status check_speed_floor(SpeedWindow& window, std::uint64_t n, MonoClock::time_point now,
                         std::string_view path, const Timings& timings = Timings{});

// Whether a transfer counts its bytes into the job's done_bytes as they
// arrive (taking them back when it fails), or leaves them to its caller: a
// second copy of a piece counts only once it is the copy kept, so the job's
// figure never holds a piece twice.
enum class Counting : std::uint8_t { Job, Caller };

// Downloads bytes [offset, offset + length) of the payload file `path` from
// `mirror` with a Range request and writes them at the same offsets into
// `file` (positioned writes; the caller owns and closes it), hashing as the
// bytes stream in. Returns `length` on success.
//
// Before each chunk: pause_gate (a wait restarts the speed window); after each
// chunk: progress.count_done(chunk), the mirror's arrivals += chunk, then the
// speed floor (client.timings()).
// Failures: kind Http (no response head, broken body, idle time-out); Other
// "expected 206 for range, got {status} from {host}" (nothing read); Other
// "cancelled" (the job's cancel flag or `stop`, also while waiting for data);
// Other "server sent more than the requested range" (nothing of that chunk
// written); Io (write); Stalled (speed floor); Integrity
// "{path} segment {index}: hash/size mismatch" (short body or digest differs
// from `segment_sha256`, compared as exact text). On every failure after the
// head, done_bytes is taken back by what this call added. The other mirror
// statistics are not touched. With Counting::Caller nothing is added to
// done_bytes. Blocks the calling thread.
Result<std::uint64_t> fetch_range(const HttpClient& client, Mirror& mirror, std::string_view product,
                                  std::string_view path, std::string_view segment_sha256,
                                  std::uint64_t offset, std::uint64_t length, std::uint32_t index,
                                  const UniqueFd& file, JobProgress& progress,
                                  std::stop_token stop = {}, Counting counting = Counting::Job);

// The GET of the whole payload file `path` from `mirror`, its status
// checked (kind Http, or error_for_status's error); cancelled by the job's
// cancel flag or `stop`. Blocks the calling thread.
Result<HttpStream> open_whole(const HttpClient& client, const Mirror& mirror, std::string_view product,
                              std::string_view path, JobProgress& progress, std::stop_token stop = {});

// Streams the body of `stream` into `file` from offset 0 (gathered writes;
// `file_path` names the file in errors), hashing as it goes, with the same
// pause gate, counting and speed floor as fetch_range. Returns the bytes once
// the body had exactly `size` bytes whose SHA-256 is `file_sha256`. Failures:
// the stream's and the write's errors, Stalled (speed floor), Integrity
// "{path}: hash/size mismatch" (a body longer than `size` is refused as it
// streams). On every failure done_bytes is taken back by what this call
// added (nothing with Counting::Caller). Blocks the calling thread.
Result<std::uint64_t> stream_whole(HttpStream& stream, const HttpClient& client, Mirror& mirror,
                                   std::string_view path, std::uint64_t size, std::string_view file_sha256,
                                   const UniqueFd& file, const std::filesystem::path& file_path,
                                   JobProgress& progress, std::stop_token stop = {},
                                   Counting counting = Counting::Job);

}  // namespace qx
