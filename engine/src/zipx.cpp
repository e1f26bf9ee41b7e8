#include "zipx.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <libdeflate.h>
#include <zstd.h>

#include "progress.hpp"
#include "util.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kEocdSignature = 0x06054B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodZstd = 93;
// ZIP64 moves the real value elsewhere and leaves these markers behind.
constexpr std::uint16_t kZip64Count = 0xFFFF;
constexpr std::uint32_t kZip64Value = 0xFFFFFFFF;
// Large enough that syscalls and decoder calls stay a small share of the time.
constexpr std::size_t kInputChunk = std::size_t{1} << 20;
// Output goes through a small ring written by a second thread, so decoding
// overlaps the kernel's copy into the page cache. Chunks about the size of a
// zstd block keep that copy cache-friendly; a few of them absorb the jitter.
constexpr std::size_t kOutputChunk = std::size_t{128} << 10;
constexpr std::size_t kOutputSlots = 4;

struct ZipEntry {
  std::string name;
  std::uint64_t local_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
};

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::string utf8_lossy(const std::uint8_t* bytes, std::size_t size) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) width = 2;
    else if (lead == 0xE0) width = 3, lo = 0xA0;
    else if (lead == 0xED) width = 3, hi = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) width = 3;
    else if (lead == 0xF0) width = 4, lo = 0x90;
    else if (lead == 0xF4) width = 4, hi = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) width = 4;
    // The lead byte plus the continuation bytes that fit: the maximal subpart.
    std::size_t valid = 1;
    for (std::size_t k = 1; width != 0 && k < width && i + k < size; ++k) {
      const std::uint8_t low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
      if (bytes[i + k] < low || bytes[i + k] > high) break;
      ++valid;
    }
    if (width != 0 && valid == width) {
      out.append(reinterpret_cast<const char*>(bytes + i), width);
    } else {
      out.append(kReplacement);
    }
    i += valid;
  }
  return out;
}

EngineError unexpected_eof(const fs::path& path) {
  return EngineError::io(fmt::format("{}: unexpected end of file", path.string()));
}

// The archive, read with positional reads only.
class ArchiveFile {
 public:
  static Result<ArchiveFile> open(const fs::path& path) {
    auto fd = open_read(path);
    if (!fd) return fail(fd.error());
    return ArchiveFile(path, std::move(*fd));
  }

  Result<std::uint64_t> length() const {
    const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    if (end < 0) return fail(io_error(path_, errno));
    return static_cast<std::uint64_t>(end);
  }

  // Reads exactly `size` bytes at `offset`; a short file is an unexpected end.
  Status read_exact(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
    while (size > 0) {
      if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(unexpected_eof(path_));
      const ssize_t n = ::pread(fd_.get(), out, size, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(io_error(path_, errno));
      }
      if (n == 0) return fail(unexpected_eof(path_));
      out += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  const fs::path& path() const { return path_; }

 private:
  ArchiveFile(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  UniqueFd fd_;
};

Result<std::vector<ZipEntry>> read_directory(const fs::path& archive) {
  const std::string where = archive.string();
  auto file = ArchiveFile::open(archive);
  if (!file) return fail(file.error());
  auto length = file->length();
  if (!length) return fail(length.error());
  if (*length < kEocdSize) return fail(EngineError::other(fmt::format("{}: too small to be a zip", where)));

  std::uint8_t eocd[kEocdSize];
  if (auto st = file->read_exact(*length - kEocdSize, eocd, kEocdSize); !st) return fail(st.error());
  if (le32(eocd) != kEocdSignature) {
    return fail(EngineError::other(fmt::format("{}: EOCD not at end of file", where)));
  }
  const std::uint16_t count = le16(eocd + 10);
  const std::uint32_t dir_size = le32(eocd + 12);
  const std::uint32_t dir_offset = le32(eocd + 16);
  const auto zip64 = [&] { return fail(EngineError::other(fmt::format("{}: zip64 not supported", where))); };
  if (count == kZip64Count || dir_size == kZip64Value || dir_offset == kZip64Value) return zip64();
  // Checked before allocating, so a forged size cannot make us reserve memory.
  if (std::uint64_t{dir_offset} + dir_size > *length) return fail(unexpected_eof(archive));

  std::vector<std::uint8_t> dir(dir_size);
  if (auto st = file->read_exact(dir_offset, dir.data(), dir.size()); !st) return fail(st.error());

  std::vector<ZipEntry> entries;
  entries.reserve(count);
  std::size_t pos = 0;
  while (entries.size() < count) {
    if (pos > dir.size() || dir.size() - pos < kCentralHeaderSize || le32(&dir[pos]) != kCentralSignature) {
      return fail(EngineError::other(fmt::format("{}: malformed central directory", where)));
    }
    const std::uint8_t* h = &dir[pos];
    ZipEntry entry;
    entry.method = le16(h + 10);
    entry.crc32 = le32(h + 16);
    const std::uint32_t compressed = le32(h + 20);
    const std::uint32_t uncompressed = le32(h + 24);
    const std::size_t name_len = le16(h + 28);
    const std::size_t extra_len = le16(h + 30);
    const std::size_t comment_len = le16(h + 32);
    const std::uint32_t local_offset = le32(h + 42);
    if (compressed == kZip64Value || uncompressed == kZip64Value || local_offset == kZip64Value) return zip64();
    if (dir.size() - pos - kCentralHeaderSize < name_len) {
      return fail(EngineError::other(fmt::format("{}: truncated central name", where)));
    }
    entry.compressed_size = compressed;
    entry.uncompressed_size = uncompressed;
    entry.local_offset = local_offset;
    entry.name = utf8_lossy(h + kCentralHeaderSize, name_len);
    entries.push_back(std::move(entry));
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;
  }
  return entries;
}

struct ZstdDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// A temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  void committed() { path_.clear(); }

 private:
  fs::path path_;
};

// Writes an entry's decoded chunks on its own thread, in order, keeping the
// CRC-32 of what it was handed. One entry at a time: begin(), then
// buffer()/submit() pairs, then finish(), which waits until every chunk is
// written. Only the thread that calls begin() may call the others.
class WriteBehind {
 public:
  WriteBehind() {
    for (auto& slot : slots_) slot = std::make_unique_for_overwrite<std::uint8_t[]>(kOutputChunk);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // `fd` < 0: the chunks are only checksummed. `file` names fd in errors.
  // `inline_only`: an entry of one chunk has nothing to overlap, so it is
  // written on the calling thread and spares two thread wake-ups.
  void begin(int fd, const fs::path* file, bool inline_only) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    file_ = file;
    inline_ = inline_only;
    crc_ = 0;
    error_.reset();
  }

  // A free chunk of kOutputChunk bytes; waits while the writer is behind.
  std::uint8_t* buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending_ < kOutputSlots; });
    return slots_[head_].get();
  }

  // Hands over the first `size` bytes of the chunk buffer() returned.
  void submit(std::size_t size) {
    if (inline_) {
      // The writer thread is idle: nothing is pending.
      write_chunk(slots_[head_].get(), size);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      sizes_[head_] = size;
      head_ = (head_ + 1) % kOutputSlots;
      ++pending_;
    }
    changed_.notify_all();
  }

  // Waits for the writes; returns the CRC-32 of all submitted bytes or the
  // first write error. After it returns the writer no longer touches fd.
  Result<std::uint32_t> finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending_ == 0; });
    if (error_) return fail(*error_);
    return crc_;
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!changed_.wait(lock, stop, [&] { return pending_ > 0; })) return;
      const std::uint8_t* data = slots_[tail_].get();
      const std::size_t size = sizes_[tail_];
      lock.unlock();
      // Only this thread touches crc_ and error_ while chunks are pending.
      write_chunk(data, size);
      lock.lock();
      tail_ = (tail_ + 1) % kOutputSlots;
      --pending_;
      changed_.notify_all();
    }
  }

  // After a failed write the rest is only checksummed; the first error stands.
  void write_chunk(const std::uint8_t* data, std::size_t size) {
    crc_ = libdeflate_crc32(crc_, data, size);
    while (!error_ && fd_ >= 0 && size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = io_error(*file_, errno);
        return;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  std::array<std::unique_ptr<std::uint8_t[]>, kOutputSlots> slots_;
  std::array<std::size_t, kOutputSlots> sizes_{};
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t head_ = 0;     // next chunk handed out
  std::size_t tail_ = 0;     // next chunk written
  std::size_t pending_ = 0;  // chunks submitted, not yet written
  int fd_ = -1;
  const fs::path* file_ = nullptr;
  bool inline_ = false;
  std::uint32_t crc_ = 0;
  std::optional<EngineError> error_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Where an entry's bytes go: counted against the declared size and passed to
// the writer (an entry whose path is refused is still verified, into nothing).
class EntrySink {
 public:
  EntrySink(const ZipEntry& entry, WriteBehind& writer, int fd, const fs::path* file)
      : entry_(entry), writer_(writer) {
    writer_.begin(fd, file, entry.uncompressed_size < kOutputChunk);
  }
  EntrySink(const EntrySink&) = delete;
  EntrySink& operator=(const EntrySink&) = delete;
  // The writer must be done with the file before its descriptor is closed.
  ~EntrySink() { (void)writer_.finish(); }

  std::uint8_t* buffer() { return writer_.buffer(); }

  // Room the next chunk may fill: never more than one byte past the declared
  // size, which is enough to tell that the entry is too long.
  std::size_t room() const {
    const std::uint64_t left = entry_.uncompressed_size + 1 - produced_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(kOutputChunk, left));
  }

  // Hands over `size` bytes written into buffer().
  Status commit(std::size_t size) {
    if (size == 0) return {};
    produced_ += size;
    if (produced_ > entry_.uncompressed_size) return fail(size_mismatch());
    writer_.submit(size);
    return {};
  }

  // Ends the entry. A write error comes first: it concerns earlier bytes than
  // any failure the reading side saw since.
  Status verify(Status read_side) {
    auto crc = writer_.finish();
    if (!crc) return fail(crc.error());
    if (!read_side) return read_side;
    if (produced_ != entry_.uncompressed_size) return fail(size_mismatch());
    if (*crc != entry_.crc32) return fail(EngineError::integrity(fmt::format("{}: crc32 mismatch", entry_.name)));
    return {};
  }

 private:
  EngineError size_mismatch() const {
    return EngineError::integrity(fmt::format("{}: unpacked size mismatch", entry_.name));
  }
  const ZipEntry& entry_;
  WriteBehind& writer_;
  std::uint64_t produced_ = 0;
};

class Extractor {
 public:
  Extractor(const fs::path& destination, const std::set<std::string>& keep, const std::set<std::string>& backup)
      : destination_(destination), keep_(keep), backup_(backup) {}

  Result<std::uint64_t> run(const ArchiveFile& archive, const std::vector<ZipEntry>& entries,
                            JobProgress* progress) {
    std::uint64_t written = 0;
    for (const ZipEntry& entry : entries) {
      if (progress) progress->extract_done.fetch_add(1);
      if (keep_.contains(entry.name)) continue;
      if (auto st = extract_entry(archive, entry); !st) return fail(st.error());
      ++written;
    }
    return written;
  }

 private:
  Status extract_entry(const ArchiveFile& archive, const ZipEntry& entry) {
    std::uint8_t local[kLocalHeaderSize];
    if (auto st = archive.read_exact(entry.local_offset, local, kLocalHeaderSize); !st) return st;
    if (le32(local) != kLocalSignature) {
      return fail(EngineError::other(fmt::format("{}: bad local header", entry.name)));
    }
    const std::uint64_t data_offset = entry.local_offset + kLocalHeaderSize + le16(local + 26) + le16(local + 28);
    if (entry.method != kMethodStored && entry.method != kMethodZstd) {
      return fail(EngineError::other(fmt::format("{}: unsupported zip method {}", entry.name, entry.method)));
    }

    // A refused name is reported only after its data has been verified.
    auto relative = safe_relative_path(entry.name);
    std::optional<TempFile> temp;
    UniqueFd out;
    fs::path target;
    if (relative) {
      target = destination_ / *relative;
      if (const fs::path parent = target.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return fail(io_error(parent, ec));
      }
      fs::path temp_path = target;
      temp_path += ".qxtmp";
      // A leftover from an interrupted run (or anything planted there) is never written through.
      ::unlink(temp_path.c_str());
      const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return fail(io_error(temp_path, errno));
      out.reset(fd);
      temp.emplace(std::move(temp_path));
    }

    if (!writer_) writer_.emplace();
    {
      EntrySink sink(entry, *writer_, out.get(), temp ? &temp->path() : nullptr);
      Status decoded = entry.method == kMethodStored ? copy_stored(archive, entry, data_offset, sink)
                                                     : decode_zstd(archive, entry, data_offset, sink);
      if (auto st = sink.verify(std::move(decoded)); !st) return st;
    }
    if (!relative) return fail(relative.error());

    // A write error may surface only at close.
    if (::close(out.release()) != 0) return fail(io_error(temp->path(), errno));
    if (backup_.contains(entry.name)) {
      struct stat info {};
      if (::stat(target.c_str(), &info) == 0) {
        fs::path bak = target;
        bak += ".bak";
        if (::rename(target.c_str(), bak.c_str()) != 0) return fail(io_error(target, errno));
      }
    }
    if (::rename(temp->path().c_str(), target.c_str()) != 0) return fail(io_error(target, errno));
    temp->committed();
    return {};
  }

  Status copy_stored(const ArchiveFile& archive, const ZipEntry& entry, std::uint64_t offset, EntrySink& sink) {
    std::uint64_t left = entry.compressed_size;
    while (left > 0) {
      // Read straight into the writer's chunk: no copy on this side.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sink.room()));
      std::uint8_t* chunk = sink.buffer();
      if (auto st = archive.read_exact(offset, chunk, n); !st) return st;
      if (auto st = sink.commit(n); !st) return st;
      offset += n;
      left -= n;
    }
    return {};
  }

  Status decode_zstd(const ArchiveFile& archive, const ZipEntry& entry, std::uint64_t offset, EntrySink& sink) {
    if (!dctx_) {
      dctx_.reset(ZSTD_createDCtx());
      if (!dctx_) return fail(EngineError::other(fmt::format("{}: zstd init: out of memory", entry.name)));
    } else {
      const std::size_t rc = ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
      if (ZSTD_isError(rc)) {
        return fail(EngineError::other(fmt::format("{}: zstd init: {}", entry.name, ZSTD_getErrorName(rc))));
      }
    }
    const auto decode_error = [&](std::string_view why) {
      return fail(EngineError::other(fmt::format("{}: zstd decode: {}", entry.name, why)));
    };

    std::uint64_t left = entry.compressed_size;
    std::size_t frame_left = 0;  // 0 between frames: the input may end there
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kInputChunk));
      if (auto st = archive.read_exact(offset, input(), n); !st) return st;
      offset += n;
      left -= n;
      ZSTD_inBuffer in{input(), n, 0};
      for (;;) {
        ZSTD_outBuffer out{sink.buffer(), sink.room(), 0};
        frame_left = ZSTD_decompressStream(dctx_.get(), &out, &in);
        if (ZSTD_isError(frame_left)) return decode_error(ZSTD_getErrorName(frame_left));
        if (auto st = sink.commit(out.pos); !st) return st;
        // 0 means the frame is decoded and flushed. Calling again with no
        // input would start the next frame and report its header as missing,
        // which is what happened when a frame ended exactly at a full buffer.
        if (in.pos == in.size && (frame_left == 0 || out.pos < out.size)) break;
      }
    }
    if (frame_left != 0) return decode_error("incomplete frame");
    return {};
  }

  // Allocated on first use and never cleared: every byte is written before it is read.
  std::uint8_t* input() {
    if (!input_) input_ = std::make_unique_for_overwrite<std::uint8_t[]>(kInputChunk);
    return input_.get();
  }

  const fs::path& destination_;
  const std::set<std::string>& keep_;
  const std::set<std::string>& backup_;
  std::unique_ptr<std::uint8_t[]> input_;
  std::unique_ptr<ZSTD_DCtx, ZstdDeleter> dctx_;
  std::optional<WriteBehind> writer_;  // started by the first entry that is read
};

Result<std::uint64_t> extract(const fs::path& archive, const fs::path& destination,
                              const std::set<std::string>& keep, const std::set<std::string>& backup,
                              JobProgress* progress) {
  auto entries = read_directory(archive);
  if (!entries) return fail(entries.error());
  if (progress) {
    progress->extract_total.store(entries->size());
    progress->extract_done.store(0);
  }
  auto file = ArchiveFile::open(archive);
  if (!file) return fail(file.error());
  Extractor extractor(destination, keep, backup);
  return extractor.run(*file, *entries, progress);
}

}  // namespace

Result<std::uint64_t> extract_zip(const fs::path& archive, const fs::path& destination,
                                  const std::set<std::string>& keep, const std::set<std::string>& backup,
                                  JobProgress* progress) {
  try {
    return extract(archive, destination, keep, backup, progress);
  } catch (const fs::filesystem_error& error) {
    return fail(io_error(error));
  } catch (const std::bad_alloc&) {
    return fail(EngineError::other(fmt::format("{}: out of memory", archive.string())));
  } catch (const std::system_error& error) {  // the writer thread could not start
    return fail(EngineError::other(fmt::format("{}: {}", archive.string(), error.what())));
  }
}

Result<std::uint64_t> extract_zip_all(const fs::path& archive, const fs::path& destination, JobProgress* progress) {
  return extract_zip(archive, destination, {}, {}, progress);
}

Result<std::vector<std::string>> list_zip_entries(const fs::path& archive) {
  try {
    auto entries = read_directory(archive);
    if (!entries) return fail(entries.error());
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (ZipEntry& entry : *entries) names.push_back(std::move(entry.name));
    return names;
  } catch (const std::bad_alloc&) {
    return fail(EngineError::other(fmt::format("{}: out of memory", archive.string())));
  }
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

std::uint32_t crc32(std::string_view bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

}  // namespace qx
