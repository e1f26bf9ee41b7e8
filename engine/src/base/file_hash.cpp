#include "base/file_hash.hpp"

#include <fcntl.h>
#include <sched.h>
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
// Chunks in flight between the reader and the hashers, plus one for each
// segment hasher; memory stays at that many MiB whatever the file size.
constexpr std::size_t kRingChunks = 4;
// Below this, starting threads costs more than overlapping saves.
constexpr std::uint64_t kThreadedMinBytes = 2 * kChunkBytes;

// Cuts the stream at every multiple of the segment size and hashes segments
// first, first + stride, first + 2 * stride, ... of it (all with stride 1),
// so that several hashers can share one file's segments.
class SegmentHasher {
 public:
  explicit SegmentHasher(std::uint64_t segment_size, std::uint64_t first = 0, std::uint64_t stride = 1)
      : segment_size_(segment_size), first_(first), stride_(stride) {}

  void update(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::uint64_t into = position_ % segment_size_;
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(segment_size_ - into, bytes.size()));
      if (mine()) {
        sha_.update(bytes.first(take));
        if (into + take == segment_size_) segments_.push_back(sha_.finish_hex());
      }
      position_ += take;
      bytes = bytes.subspan(take);
    }
  }

  // update(bytes) and whole.update(bytes) side by side; for a hasher of
  // every segment (stride 1).
  void update_beside(Sha256& whole, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::uint64_t into = position_ % segment_size_;
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(segment_size_ - into, bytes.size()));
      update_pair(whole, bytes.first(take), sha_, bytes.first(take));
      if (into + take == segment_size_) segments_.push_back(sha_.finish_hex());
      position_ += take;
      bytes = bytes.subspan(take);
    }
  }

  // This hasher's segment digests in file order.
  std::vector<std::string> finish() {
    if (position_ % segment_size_ > 0 && mine()) segments_.push_back(sha_.finish_hex());
    return std::move(segments_);
  }

 private:
  bool mine() const { return (position_ / segment_size_) % stride_ == first_; }

  std::uint64_t segment_size_;
  std::uint64_t first_;
  std::uint64_t stride_;
  std::uint64_t position_ = 0;
  Sha256 sha_;
  std::vector<std::string> segments_;
};

// The segment digests of hashers 0..k-1 of stride k, back in file order.
std::vector<std::string> interleave(std::vector<SegmentHasher>& hashers) {
  std::vector<std::vector<std::string>> parts;
  std::size_t count = 0;
  for (SegmentHasher& hasher : hashers) {
    parts.push_back(hasher.finish());
    count += parts.back().size();
  }
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::move(parts[i % parts.size()][i / parts.size()]));
  return out;
}

// Reads one chunk, retrying interruptions. Returns bytes read, 0 at the end,
// -1 with errno on error.
ssize_t read_chunk(int fd, std::uint8_t* buf, std::size_t bytes = kChunkBytes) {
  while (true) {
    const ssize_t n = ::read(fd, buf, bytes);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(std::memory_order_relaxed); }

Result<FileDigest> hash_single_thread(int fd, const std::filesystem::path& path, const HashOptions& options) {
  std::vector<std::uint8_t> buf(kSingleThreadChunkBytes);
  Sha256 whole;
  std::optional<SegmentHasher> segments;
  if (options.segment_size) segments.emplace(*options.segment_size);
  std::uint64_t total = 0;
  while (true) {
    if (is_set(options.cancel)) return fail(EngineError::cancelled());
    const ssize_t n = read_chunk(fd, buf.data(), buf.size());
    if (n < 0) return fail(io_error(path, errno));
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    total += len;
    if (options.progress != nullptr) options.progress->store(total, std::memory_order_relaxed);
    if (segments) {
      segments->update_beside(whole, std::span(buf.data(), len));
    } else {
      whole.update(std::span(buf.data(), len));
    }
  }
  FileDigest out{whole.finish_hex(), total, {}};
  if (segments) out.segments = segments->finish();
  return out;
}

// One reader fills a small ring of chunks; each hasher (whole, and segment
// hashers when asked) consumes every chunk on its own thread. Hashing every
// byte twice then costs the wall time of hashing it once, and the read
// overlaps the hashing.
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

// Segment hashers beside the whole-file one: the threads allowed but the
// whole-file one, at least one, and no more than the file has segments.
std::size_t segment_hashers(const HashOptions& options, std::uint64_t size) {
  if (!options.segment_size) return 0;
  const std::uint64_t count = std::max<std::uint64_t>(1, (size + *options.segment_size - 1) / *options.segment_size);
  const std::size_t allowed = options.threads > 2 ? options.threads - 1 : 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(allowed, count));
}

// Reads the file into the ring until its end, an error or a cancel; closes
// the ring. Returns the errno of a failed read, or -1 when cancelled.
int read_into(HashRing& ring, int fd, const HashOptions& options, std::uint64_t& total) {
  int failure = 0;
  while (true) {
    if (is_set(options.cancel)) {
      failure = -1;
      break;
    }
    std::uint8_t* buf = ring.buffer();
    const ssize_t n = read_chunk(fd, buf);
    if (n < 0) failure = errno;
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
    if (options.progress != nullptr) options.progress->store(total, std::memory_order_relaxed);
    ring.push(static_cast<std::size_t>(n), true);
  }
  ring.close();
  return failure;
}

Result<FileDigest> hash_threaded(int fd, const std::filesystem::path& path, std::uint64_t size,
                                 const HashOptions& options, const StartThread& start) {
  const std::size_t k = segment_hashers(options, size);
  // Chunks in flight: enough for every segment hasher to have one of its own.
  const std::size_t chunks = kRingChunks + k;
  HashRing ring(RingShape{
      .items = chunks, .buffers = chunks, .buffer_bytes = kChunkBytes, .consumers = 1 + k, .wake = Wake::kAtOnce});
  Sha256 whole;
  std::vector<SegmentHasher> segments;
  for (std::size_t j = 0; j < k; ++j) segments.emplace_back(*options.segment_size, j, k);
  int failure = 0;
  std::uint64_t total = 0;
  {
    // A thread that did start leaves through the closed ring (or its stop
    // token) and is joined on the way out, whatever fails after it.
    std::vector<std::jthread> threads;
    for (std::size_t c = 0; c <= k; ++c) {
      auto started = start([&, c](std::stop_token stop) {
        consume(ring, c, stop, [&](std::span<const std::uint8_t> bytes) {
          if (c == 0) {
            whole.update(bytes);
          } else {
            segments[c - 1].update(bytes);
          }
        });
      });
      if (!started) {
        ring.close();
        return fail(cannot_start(path, started.error()));
      }
      threads.push_back(std::move(*started));
    }
    failure = read_into(ring, fd, options, total);
  }
  if (failure == -1) return fail(EngineError::cancelled());
  if (failure != 0) return fail(io_error(path, failure));
  FileDigest out{whole.finish_hex(), total, {}};
  if (k > 0) out.segments = interleave(segments);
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

// One of two files read and hashed side by side.
struct PairedFile {
  PairedFile(const std::filesystem::path& file, UniqueFd opened) : path(file), fd(std::move(opened)) {}

  const std::filesystem::path& path;
  UniqueFd fd;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kSingleThreadChunkBytes);
  Sha256 whole;
  std::uint64_t total = 0;
  std::size_t got = 0;  // bytes in buf from the last read
  std::optional<Result<FileDigest>> done;

  // Reads the next piece; at the end or on an error the file is done.
  void read_next() {
    const ssize_t n = read_chunk(fd.get(), buf.data(), buf.size());
    got = n > 0 ? static_cast<std::size_t>(n) : 0;
    total += got;
    if (n < 0) done = fail(io_error(path, errno));
    if (n == 0) done = FileDigest{whole.finish_hex(), total, {}};
  }
};

// Both files open: reads a piece of each in turn and hashes the two pieces
// side by side, until both are done or the call is cancelled.
void hash_side_by_side(PairedFile& a, PairedFile& b, const std::atomic<bool>* cancel) {
  while (!a.done || !b.done) {
    if (is_set(cancel)) {
      if (!a.done) a.done = fail(EngineError::cancelled());
      if (!b.done) b.done = fail(EngineError::cancelled());
      return;
    }
    if (!a.done) a.read_next();
    if (!b.done) b.read_next();
    const auto piece = [](const PairedFile& f) { return std::span<const std::uint8_t>(f.buf.data(), f.got); };
    update_pair(a.whole, piece(a), b.whole, piece(b));
  }
}

// Both files hashed side by side; none (and nothing read) unless both open.
std::optional<std::pair<Result<FileDigest>, Result<FileDigest>>> hash_both_open(const std::filesystem::path& a,
                                                                                const std::filesystem::path& b,
                                                                                const std::atomic<bool>* cancel) {
  auto fd_a = open_regular(a);
  if (!fd_a) return std::nullopt;
  auto fd_b = open_regular(b);
  if (!fd_b) return std::nullopt;
  ::posix_fadvise(fd_a->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  ::posix_fadvise(fd_b->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  PairedFile first(a, std::move(*fd_a));
  PairedFile second(b, std::move(*fd_b));
  hash_side_by_side(first, second, cancel);
  return std::pair{std::move(*first.done), std::move(*second.done)};
}

}  // namespace

std::pair<Result<FileDigest>, Result<FileDigest>> hash_two_files(const std::filesystem::path& a,
                                                                 const std::filesystem::path& b,
                                                                 const std::atomic<bool>* cancel) {
  if (auto both = hash_both_open(a, b, cancel)) return std::move(*both);
  // One after the other, each on its own: an error is then exactly the one
  // hashing that file alone gives, and a shortage of descriptors never fails
  // a file that could be read with one.
  HashOptions alone;
  alone.cancel = cancel;
  alone.threads = 1;
  auto first = hash_file(a, alone);
  return {std::move(first), hash_file(b, alone)};
}

Result<FileDigest> hash_file_with(const std::filesystem::path& path, const HashOptions& options,
                                  const StartThread& start) {
  auto fd = open_regular(path);
  if (!fd) return fail(fd.error());
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st {};
  const auto size = ::fstat(fd->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (options.threads != 1 && size >= kThreadedMinBytes) return hash_threaded(fd->get(), path, size, options, start);
  return hash_single_thread(fd->get(), path, options);
}

tl::expected<std::jthread, std::string> start_hash_thread(std::function<void(std::stop_token)> work) {
  try {
    return std::jthread(std::move(work));
  } catch (const std::system_error& error) {
    return tl::unexpected<std::string>(error.what());
  }
}

Result<FileDigest> hash_file(const std::filesystem::path& path, const HashOptions& options) {
  return hash_file_with(path, options, start_hash_thread);
}

Result<FileDigest> hash_file_progress(const std::filesystem::path& path,
                                      std::optional<std::uint64_t> segment_size,
                                      std::atomic<std::uint64_t>* progress) {
  HashOptions options;
  options.segment_size = segment_size;
  options.progress = progress;
  return hash_file(path, options);
}

Result<FileDigest> hash_file(const std::filesystem::path& path, std::optional<std::uint64_t> segment_size) {
  HashOptions options;
  options.segment_size = segment_size;
  return hash_file(path, options);
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t hash_threads_for(std::size_t left, std::size_t busy) {
  if (left == 0 || left >= busy) return 1;
  return std::max<std::size_t>(2, (busy + left - 1) / left);
}

}  // namespace qx
