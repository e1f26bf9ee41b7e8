#include "base/file_hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "base/sha256.hpp"
#include "base/util.hpp"

namespace qx {

namespace {

constexpr std::size_t kChunkBytes = 1 << 20;
// Chunks in flight between the reader and the hashers; memory stays at this
// many MiB whatever the file size.
constexpr std::size_t kRingChunks = 4;
// Below this, starting threads costs more than overlapping saves.
constexpr std::uint64_t kThreadedMinBytes = 2 * kChunkBytes;

// Cuts the stream at every multiple of the segment size.
class SegmentHasher {
 public:
  explicit SegmentHasher(std::uint64_t segment_size) : segment_size_(segment_size) {}

  void update(const unsigned char* data, std::size_t len) {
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
ssize_t read_chunk(int fd, unsigned char* buf) {
  while (true) {
    const ssize_t n = ::read(fd, buf, kChunkBytes);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

Result<FileDigest> hash_single_thread(int fd, const std::filesystem::path& path,
                                      std::optional<std::uint64_t> segment_size,
                                      std::atomic<std::uint64_t>* progress) {
  std::vector<unsigned char> buf(kChunkBytes);
  Sha256 whole;
  std::optional<SegmentHasher> segments;
  if (segment_size) segments.emplace(*segment_size);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = read_chunk(fd, buf.data());
    if (n < 0) return fail(io_error(path, errno));
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    total += len;
    if (progress != nullptr) progress->store(total, std::memory_order_relaxed);
    whole.update(std::span(buf.data(), len));
    if (segments) segments->update(buf.data(), len);
  }
  FileDigest out{whole.finish_hex(), total, {}};
  if (segments) out.segments = segments->finish();
  return out;
}

// One reader fills a small ring of chunks; each hasher (whole, and segments
// when asked) consumes every chunk on its own thread. Hashing every byte twice
// then costs wall time of hashing it once, and the read overlaps the hashing.
class ChunkRing {
 public:
  explicit ChunkRing(std::size_t consumers) : consumed_(consumers, 0) {
    for (auto& buf : bufs_) buf.resize(kChunkBytes);
  }

  // Reader side. Returns the buffer for chunk k once every consumer is done
  // with the chunk that used it before.
  unsigned char* slot_for_write(std::uint64_t k) {
    std::unique_lock lock(mu_);
    free_cv_.wait(lock, [&] { return k - *std::min_element(consumed_.begin(), consumed_.end()) < kRingChunks; });
    return bufs_[k % kRingChunks].data();
  }
  void publish(std::uint64_t k, std::size_t len) {
    {
      std::lock_guard lock(mu_);
      lens_[k % kRingChunks] = len;
      published_ = k + 1;
    }
    filled_cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    filled_cv_.notify_all();
  }

  // Consumer side: feeds every published chunk to `sink` until closed.
  template <class Sink>
  void consume(std::size_t consumer, Sink&& sink) {
    for (std::uint64_t k = 0;; ++k) {
      std::size_t len = 0;
      {
        std::unique_lock lock(mu_);
        filled_cv_.wait(lock, [&] { return published_ > k || closed_; });
        if (published_ <= k) return;
        len = lens_[k % kRingChunks];
      }
      sink(bufs_[k % kRingChunks].data(), len);
      {
        std::lock_guard lock(mu_);
        consumed_[consumer] = k + 1;
      }
      free_cv_.notify_all();
    }
  }

 private:
  std::array<std::vector<unsigned char>, kRingChunks> bufs_;
  // State below is guarded by mu_.
  std::mutex mu_;
  std::condition_variable filled_cv_;
  std::condition_variable free_cv_;
  std::array<std::size_t, kRingChunks> lens_{};
  std::uint64_t published_ = 0;
  bool closed_ = false;
  std::vector<std::uint64_t> consumed_;
};

Result<FileDigest> hash_threaded(int fd, const std::filesystem::path& path,
                                 std::optional<std::uint64_t> segment_size,
                                 std::atomic<std::uint64_t>* progress) {
  ChunkRing ring(segment_size ? 2 : 1);
  Sha256 whole;
  std::optional<SegmentHasher> segments;
  if (segment_size) segments.emplace(*segment_size);
  int read_errno = 0;
  std::uint64_t total = 0;
  {
    std::jthread whole_thread([&] { ring.consume(0, [&](const unsigned char* d, std::size_t n) { whole.update(std::span(d, n)); }); });
    std::jthread segment_thread;
    if (segments) {
      segment_thread = std::jthread(
          [&] { ring.consume(1, [&](const unsigned char* d, std::size_t n) { segments->update(d, n); }); });
    }
    for (std::uint64_t k = 0;; ++k) {
      unsigned char* buf = ring.slot_for_write(k);
      const ssize_t n = read_chunk(fd, buf);
      if (n < 0) read_errno = errno;
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
      if (progress != nullptr) progress->store(total, std::memory_order_relaxed);
      ring.publish(k, static_cast<std::size_t>(n));
    }
    ring.close();
  }
  if (read_errno != 0) return fail(io_error(path, read_errno));
  FileDigest out{whole.finish_hex(), total, {}};
  if (segments) out.segments = segments->finish();
  return out;
}

}  // namespace

Result<FileDigest> hash_file_progress(const std::filesystem::path& path,
                                      std::optional<std::uint64_t> segment_size,
                                      std::atomic<std::uint64_t>* progress) {
  auto fd = open_read(path);
  if (!fd) return fail(fd.error());
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st {};
  const bool large = ::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kThreadedMinBytes;
  if (large) return hash_threaded(fd->get(), path, segment_size, progress);
  return hash_single_thread(fd->get(), path, segment_size, progress);
}

Result<FileDigest> hash_file(const std::filesystem::path& path, std::optional<std::uint64_t> segment_size) {
  return hash_file_progress(path, segment_size, nullptr);
}

}  // namespace qx
