#include "base/file_hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/chunk_ring.hpp"
#include "base/sha256.hpp"
#include "base/util.hpp"

namespace qx {

namespace {

constexpr std::size_t kChunkBytes = 1 << 20;
// A thread that reads and hashes alone reads in pieces that stay in its
// core's own cache between the copy and the hash: a quarter less CPU per
// byte than whole MiB pieces for files in the page cache.
constexpr std::size_t kSingleThreadChunkBytes = 256 << 10;
// Chunks in flight between the reader and the hashers; memory stays at this
// many MiB whatever the file size.
constexpr std::size_t kRingChunks = 4;
// Below this, starting threads costs more than overlapping saves.
constexpr std::uint64_t kThreadedMinBytes = 2 * kChunkBytes;

// Cuts the stream at every multiple of the segment size.
class SegmentHasher {
 public:
  explicit SegmentHasher(std::uint64_t segment_size) : segment_size_(segment_size) {}

  void update(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    std::size_t len = bytes.size();
    while (len > 0) {
      const std::uint64_t room = segment_size_ - in_segment_;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, len));
      sha_.update(std::span(data, take));
      in_segment_ += take;
      data += take;
      len -= take;
      if (in_segment_ == segment_size_) {
        segments_.push_back(sha_.finish_hex());
        in_segment_ = 0;
      }
    }
  }

  std::vector<std::string> finish() {
    if (in_segment_ > 0) segments_.push_back(sha_.finish_hex());
    return std::move(segments_);
  }

 private:
  std::uint64_t segment_size_;
  std::uint64_t in_segment_ = 0;
  Sha256 sha_;
  std::vector<std::string> segments_;
};

// Reads one chunk, retrying interruptions. Returns bytes read, 0 at the end,
// -1 with errno on error.
ssize_t read_chunk(int fd, std::uint8_t* buf, std::size_t bytes = kChunkBytes) {
  while (true) {
    const ssize_t n = ::read(fd, buf, bytes);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

Result<FileDigest> hash_single_thread(int fd, const std::filesystem::path& path,
                                      std::optional<std::uint64_t> segment_size,
                                      std::atomic<std::uint64_t>* progress) {
  std::vector<std::uint8_t> buf(kSingleThreadChunkBytes);
  Sha256 whole;
  std::optional<SegmentHasher> segments;
  if (segment_size) segments.emplace(*segment_size);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = read_chunk(fd, buf.data(), buf.size());
    if (n < 0) return fail(io_error(path, errno));
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    total += len;
    if (progress != nullptr) progress->store(total, std::memory_order_relaxed);
    whole.update(std::span(buf.data(), len));
    if (segments) segments->update(std::span(buf.data(), len));
  }
  FileDigest out{whole.finish_hex(), total, {}};
  if (segments) out.segments = segments->finish();
  return out;
}

// One reader fills a small ring of chunks; each hasher (whole, and segments
// when asked) consumes every chunk on its own thread. Hashing every byte twice
// then costs wall time of hashing it once, and the read overlaps the hashing.
using HashRing = ChunkRing<std::size_t>;  // an item: the bytes in its buffer

template <class Sink>
void consume(HashRing& ring, std::size_t consumer, std::stop_token stop, Sink&& sink) {
  while (const HashRing::Taken taken = ring.next(consumer, stop)) {
    sink(std::span<const std::uint8_t>(taken.buffer, *taken.item));
    ring.release(consumer);
  }
}

EngineError cannot_start(const std::filesystem::path& path, const std::string& reason) {
  return EngineError::other(fmt::format("{}: cannot start hashing thread: {}", path.string(), reason));
}

Result<FileDigest> hash_threaded(int fd, const std::filesystem::path& path,
                                 std::optional<std::uint64_t> segment_size,
                                 std::atomic<std::uint64_t>* progress, const StartThread& start) {
  HashRing ring(RingShape{.items = kRingChunks,
                          .buffers = kRingChunks,
                          .buffer_bytes = kChunkBytes,
                          .consumers = segment_size ? 2u : 1u,
                          .wake = Wake::kAtOnce});
  Sha256 whole;
  std::optional<SegmentHasher> segments;
  if (segment_size) segments.emplace(*segment_size);
  int read_errno = 0;
  std::uint64_t total = 0;
  {
    // A thread that did start leaves through the closed ring (or its stop
    // token) and is joined on the way out, whatever fails after it.
    auto whole_thread = start([&](std::stop_token stop) {
      consume(ring, 0, stop, [&](std::span<const std::uint8_t> bytes) { whole.update(bytes); });
    });
    if (!whole_thread) return fail(cannot_start(path, whole_thread.error()));
    tl::expected<std::jthread, std::string> segment_thread;
    if (segments) {
      segment_thread = start([&](std::stop_token stop) {
        consume(ring, 1, stop, [&](std::span<const std::uint8_t> bytes) { segments->update(bytes); });
      });
      if (!segment_thread) {
        ring.close();
        return fail(cannot_start(path, segment_thread.error()));
      }
    }
    while (true) {
      std::uint8_t* buf = ring.buffer();
      const ssize_t n = read_chunk(fd, buf);
      if (n < 0) read_errno = errno;
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
      if (progress != nullptr) progress->store(total, std::memory_order_relaxed);
      ring.push(static_cast<std::size_t>(n), true);
    }
    ring.close();
  }
  if (read_errno != 0) return fail(io_error(path, read_errno));
  FileDigest out{whole.finish_hex(), total, {}};
  if (segments) out.segments = segments->finish();
  return out;
}

// Opens a regular file for reading and nothing else: a named pipe or a device
// at the path would block the open or never end the read, so the open never
// waits and anything but a regular file is refused.
Result<UniqueFd> open_regular(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(io_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error(path, errno));
  if (S_ISDIR(st.st_mode)) return fail(io_error(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(EngineError::io(fmt::format("{}: not a regular file", path.string())));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(io_error(path, errno));
  return fd;
}

}  // namespace

Result<FileDigest> hash_file_with(const std::filesystem::path& path, std::optional<std::uint64_t> segment_size,
                                  std::atomic<std::uint64_t>* progress, const StartThread& start) {
  auto fd = open_regular(path);
  if (!fd) return fail(fd.error());
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st {};
  const bool large = ::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kThreadedMinBytes;
  if (large) return hash_threaded(fd->get(), path, segment_size, progress, start);
  return hash_single_thread(fd->get(), path, segment_size, progress);
}

Result<FileDigest> hash_file_progress(const std::filesystem::path& path,
                                      std::optional<std::uint64_t> segment_size,
                                      std::atomic<std::uint64_t>* progress) {
  return hash_file_with(path, segment_size, progress, start_system_thread);
}

Result<FileDigest> hash_file(const std::filesystem::path& path, std::optional<std::uint64_t> segment_size) {
  return hash_file_progress(path, segment_size, nullptr);
}

Result<FileDigest> hash_file(const std::filesystem::path& path, std::optional<std::uint64_t> segment_size,
                             HashThreads threads) {
  if (threads == HashThreads::kMayStart) return hash_file(path, segment_size);
  auto fd = open_regular(path);
  if (!fd) return fail(fd.error());
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return hash_single_thread(fd->get(), path, segment_size, nullptr);
}

}  // namespace qx
