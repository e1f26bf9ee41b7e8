#include "base/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sha256.hpp"

namespace qx {

// ---- Safe paths ------------------------------------------------------------

Result<std::filesystem::path> safe_relative_path(std::string_view path) {
  auto refuse = [&] { return fail(EngineError::other(fmt::format("unsafe path: {}", path))); };
  if (path.empty() || path.front() == '/') return refuse();
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return refuse();
  std::filesystem::path out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return refuse();
    out /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// ---- File descriptors ------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

Result<UniqueFd> open_with(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_error(path, errno));
  return UniqueFd(fd);
}

EngineError io_error_maybe_path(const std::filesystem::path& path, int error_number) {
  if (path.empty()) return EngineError::io(std::strerror(error_number));
  return io_error(path, error_number);
}

}  // namespace

Result<UniqueFd> open_read(const std::filesystem::path& path) { return open_with(path, O_RDONLY); }

Result<UniqueFd> open_write(const std::filesystem::path& path, OpenWrite mode) {
  switch (mode) {
    case OpenWrite::Existing: return open_with(path, O_RDWR);
    case OpenWrite::Create: return open_with(path, O_RDWR | O_CREAT);
    case OpenWrite::CreateTruncate: return open_with(path, O_RDWR | O_CREAT | O_TRUNC);
  }
  return fail(EngineError::other("bad open mode"));
}

Status set_file_length(const UniqueFd& file, std::uint64_t length, const std::filesystem::path& path) {
  int rc;
  do {
    rc = ::ftruncate(file.get(), static_cast<off_t>(length));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(io_error_maybe_path(path, errno));
  return {};
}

Result<std::uint64_t> file_length(const UniqueFd& file, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(file.get(), &st) < 0) return fail(io_error_maybe_path(path, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Status write_all_at(const UniqueFd& file, std::span<const std::byte> data, std::uint64_t offset,
                    const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(file.get(), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_maybe_path(path, errno));
    }
    // A write that takes nothing would loop forever; the device is as good as full.
    if (n == 0) return fail(io_error_maybe_path(path, ENOSPC));
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status write_all_at(const UniqueFd& file, std::string_view data, std::uint64_t offset,
                    const std::filesystem::path& path) {
  return write_all_at(file, std::as_bytes(std::span(data.data(), data.size())), offset, path);
}

Status sync_file(const UniqueFd& file, const std::filesystem::path& path) {
  if (::fdatasync(file.get()) < 0) return fail(io_error_maybe_path(path, errno));
  return {};
}

Status sync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  auto fd = open_with(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  if (::fsync(fd->get()) < 0) return fail(io_error(dir, errno));
  return {};
}

Status write_file(const std::filesystem::path& path, std::string_view data) {
  auto fd = open_write(path, OpenWrite::CreateTruncate);
  if (!fd) return fail(fd.error());
  return write_all_at(*fd, data, 0, path);
}

Status atomic_write(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    auto fd = open_write(tmp, OpenWrite::CreateTruncate);
    if (!fd) return fail(fd.error());
    if (auto st = write_all_at(*fd, data, 0, tmp); !st) return st;
    if (auto st = sync_file(*fd, tmp); !st) return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) < 0) return fail(io_error(path, errno));
  return sync_folder(path.parent_path());
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto fd = open_read(path);
  if (!fd) return fail(fd.error());
  // Sized from the file's length, so a large file (a hash cache, a
  // manifest) is read straight into place; reading on to end of file still
  // catches a file that grew meanwhile or reports no length.
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size);
  }
  std::string out(expected > 0 ? expected + 1 : 65536, '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd->get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(path, errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

// ---- Hashing ---------------------------------------------------------------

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
