/*
 * Builds the escaped address of a payload file and downloads it from a mirror, either as one
 * checked byte range or as a whole body. Both download loops pass each chunk through the same
 * steps: size limit, hash, write, progress count, then the speed floor. The hash is compared only
 * after the body has ended and the writes are finished, so bytes already in the file mean nothing
 * until the call returns success. The whole-file path is split in two: open_whole checks the
 * status, and stream_whole then consumes the body of the stream it is given.
 */
#include "net/ranged_fetch.hpp"

#include "base/sha256.hpp"
#include "base/write_back.hpp"

namespace qx {
namespace {

// '/' is absent from the set because payload_url splits on it first. '%' is in it, so the path
// must arrive unescaped: "a%20b" would go out as "a%2520b".
bool needs_encoding(unsigned char byte) {
  if (byte <= 0x1F || byte >= 0x7F) return true;
  switch (byte) {
    case ' ': case '"': case '#': case '%': case '<': case '>':
    case '?': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

void append_encoded_piece(std::string& out, std::string_view piece) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : piece) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could turn negative and index
    // outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (needs_encoding(byte)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

}  // namespace

// Copies the slashes as they are and encodes only what lies between them, so "maps/a b.pak" ends
// as "maps/a%20b.pak" and an empty piece in "a//b" is kept.
std::string payload_url(std::string_view base, std::string_view product, std::string_view path) {
  std::string url = fmt::format("{}/{}/payload/", base, product);
  url.reserve(url.size() + path.size());
  while (true) {
    const std::size_t slash = path.find('/');
    // For the last piece slash is npos, and substr then takes all that remains.
    append_encoded_piece(url, path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    url += '/';
    path.remove_prefix(slash + 1);
  }
  return url;
}

Status check_speed_floor(SpeedWindow& window, std::uint64_t n, MonoClock::time_point now,
                         std::string_view path, const Timings& timings) {
  window.window_bytes += n;
  // A `now` at or before the window start counts as zero age, which keeps the elapsed time from
  // going negative.
  const auto elapsed = now > window.window_start ? now - window.window_start : MonoClock::duration::zero();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  if (secs < std::chrono::duration_cast<std::chrono::seconds>(timings.speed_window_min)) return {};
  if (elapsed > timings.speed_window_max) {
    window.restart(now);
    return {};
  }
  const auto floor = timings.speed_floor_bytes_per_s;
  // Whole seconds favour the mirror: at a floor of 10000 bytes/s, a window 5.9 s old needs only
  // 50000 bytes. Passing starts a new window, so an early burst can't hide a later slowdown.
  if (window.window_bytes >= static_cast<std::uint64_t>(secs.count()) * floor) {
    window.restart(now);
    return {};
  }
  // Reaching this point means secs x floor was above zero, so at least one second has passed and
  // the division is sound.
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate_kb = static_cast<double>(window.window_bytes) / seconds / 1000.0;
  return fail(EngineError::stalled(fmt::format("{}: {:.1f} kB/s over {}s, floor is {} kB/s", path, rate_kb,
                                               secs.count(), floor / 1000)));
}

Result<std::uint64_t> fetch_range(const HttpClient& client, Mirror& mirror, std::string_view product,
                                  std::string_view path, std::string_view segment_sha256,
                                  std::uint64_t offset, std::uint64_t length, std::uint32_t index,
                                  const UniqueFd& file, JobProgress& progress, std::stop_token stop,
                                  Counting counting) {
  // An empty range has no last byte to name: offset + length - 1 would fall before the offset, or
  // wrap around at offset 0.
  if (length == 0) {
    return fail(EngineError::integrity(fmt::format("{} segment {}: hash/size mismatch", path, index)));
  }
  RequestOptions options;
  // Both ends of an HTTP range are inclusive: offset 100 with length 50 asks for bytes=100-149.
  options.range = fmt::format("bytes={}-{}", offset, offset + length - 1);
  options.cancelled = [&progress, stop] { return progress.cancel.load() || stop.stop_requested(); };
  Result<HttpStream> stream = client.get(payload_url(mirror.base, product, path), options);
  if (!stream) return fail(stream.error());
  // A 200 reply would carry the file from its first byte, which must not be written at `offset`.
  if (stream->status() != 206) {
    std::string text =
        fmt::format("expected 206 for range, got {} from {}", stream->status_text(), mirror_host(mirror));
    // An error status is the mirror's answer about the file (missing,
    // refused), told apart from a server that ignores ranges.
    if (stream->status() >= 400 && stream->status() <= 599) {
      return fail(EngineError::http(std::move(text)).with_reason(status_reason(stream->status())));
    }
    return fail(EngineError::other(std::move(text)));
  }

  Sha256 digest;
  std::uint64_t got = 0;
  SpeedWindow window{0, MonoClock::now()};
  GatheredWrites writes(file, offset, length);
  // Whatever ends the call early takes back exactly the bytes it counted.
  auto failed = [&](EngineError error) -> Result<std::uint64_t> {
    if (counting == Counting::Job) progress.done_bytes.fetch_sub(got);
    return fail(std::move(error));
  };

  while (true) {
    Result<std::string_view> chunk = stream->next_chunk();
    // The end of the body is tested before the gate, so a pause can't hold up a finished transfer.
    // A read error is looked at only after the gate, so a gate failure such as a cancel is the one
    // reported.
    if (chunk && chunk->empty()) break;
    Result<bool> gate = pause_gate(progress, stop);
    if (!gate) return failed(gate.error());
    // Time spent paused must not count against the mirror's speed.
    if (*gate) window.restart(MonoClock::now());
    if (!chunk) return failed(chunk.error());
    // `got` never exceeds `length`, so the subtraction can't wrap. The test comes before hashing
    // and writing, which keeps an oversized chunk from spilling into the next segment's bytes.
    if (chunk->size() > length - got) {
      return failed(EngineError::other("server sent more than the requested range"));
    }
    digest.update(*chunk);
    if (Status written = writes.add(*chunk); !written) return failed(written.error());
    // Raised only after the write was accepted and together with done_bytes, so `failed` subtracts
    // neither more nor less than was added.
    got += chunk->size();
    if (counting == Counting::Job) progress.count_done(chunk->size());
    mirror.arrivals.add(chunk->size());
    if (Status floor = check_speed_floor(window, chunk->size(), MonoClock::now(), path, client.timings());
        !floor) {
      return failed(floor.error());
    }
  }
  if (Status written = writes.finish(); !written) return failed(written.error());
  // Catches a body that ended early as well as wrong content. The digest is compared as text, so
  // the expected value must use the same letter case as finish_hex.
  if (got != length || digest.finish_hex() != segment_sha256) {
    return failed(EngineError::integrity(fmt::format("{} segment {}: hash/size mismatch", path, index)));
  }
  return got;
}

// Returns with the body still unread. The cancel callback holds `progress` by reference but its
// own copy of `stop`.
Result<HttpStream> open_whole(const HttpClient& client, const Mirror& mirror, std::string_view product,
                              std::string_view path, JobProgress& progress, std::stop_token stop) {
  RequestOptions options;
  options.cancelled = [&progress, stop] { return progress.cancel.load() || stop.stop_requested(); };
  auto stream = client.get(payload_url(mirror.base, product, path), options);
  if (!stream) return fail(stream.error());
  if (auto ok = stream->error_for_status(); !ok) return fail(ok.error());
  return stream;
}

Result<std::uint64_t> stream_whole(HttpStream& stream, const HttpClient& client, Mirror& mirror,
                                   std::string_view path, std::uint64_t size, std::string_view file_sha256,
                                   const UniqueFd& file, const std::filesystem::path& file_path,
                                   JobProgress& progress, std::stop_token stop, Counting counting) {
  Sha256 digest;
  std::uint64_t got = 0;
  GatheredWrites writes(file, 0, size, file_path);
  SpeedWindow window;
  window.restart(MonoClock::now());
  auto failed = [&](EngineError error) -> Result<std::uint64_t> {
    if (counting == Counting::Job) progress.done_bytes.fetch_sub(got);
    return fail(std::move(error));
  };
  const auto mismatch = [&] { return EngineError::integrity(fmt::format("{}: hash/size mismatch", path)); };
  for (;;) {
    // Unlike in fetch_range, the gate comes before the read, so a paused job doesn't ask the
    // stream for another chunk.
    auto gate = pause_gate(progress, stop);
    if (!gate) return failed(gate.error());
    if (*gate) window.restart(MonoClock::now());
    auto chunk = stream.next_chunk();
    if (!chunk) return failed(chunk.error());
    if (chunk->empty()) break;
    // Refuses an overlong body at the first chunk that crosses `size`, before any of that chunk is
    // hashed or written.
    if (got + chunk->size() > size) return failed(mismatch());
    digest.update(*chunk);
    if (auto ok = writes.add(*chunk); !ok) return failed(ok.error());
    got += chunk->size();
    if (counting == Counting::Job) progress.count_done(chunk->size());
    mirror.arrivals.add(chunk->size());
    if (auto ok = check_speed_floor(window, chunk->size(), MonoClock::now(), path, client.timings()); !ok) {
      return failed(ok.error());
    }
  }
  // Finishing the writes before the comparison lets a disk error be reported as itself and not as
  // a mismatch.
  if (auto ok = writes.finish(); !ok) return failed(ok.error());
  if (got != size || digest.finish_hex() != file_sha256) return failed(mismatch());
  return got;
}

}  // namespace qx
