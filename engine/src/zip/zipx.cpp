#include "zip/zipx.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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

#include "base/chunk_ring.hpp"
#include "base/util.hpp"
#include "sync/progress.hpp"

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
// Compressed data is read ahead by a thread of its own in blocks large enough
// that syscalls and decoder calls stay a small share of the time.
constexpr std::size_t kInputChunk = std::size_t{1} << 20;
constexpr std::size_t kInputBlocks = 4;
// Output goes through a small ring of chunks written by a second thread, so
// decoding overlaps the kernel's copy into the page cache. Chunks about the
// size of a zstd block keep that copy cache-friendly; several of them absorb
// the jitter between the two threads.
constexpr std::size_t kOutputChunk = std::size_t{128} << 10;
constexpr std::size_t kOutputChunks = 64;
// Steps queued for the writing thread: the chunks plus an entry's begin and
// end, with room for a few small entries in flight.
constexpr std::size_t kSteps = 144;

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

// One step of the run handed from the decoding thread to the writing thread.
// Every entry is handed over in directory order as one of: kSkip (kept); kRefuse
// (its local header or method refused); kBegin, any kData, kEnd.
struct Step {
  enum class Kind : std::uint8_t { kSkip, kRefuse, kBegin, kData, kEnd };
  Kind kind = Kind::kSkip;
  const ZipEntry* entry = nullptr;  // kBegin
  Result<fs::path> target;          // kBegin: where the entry goes, or why its name is refused
  bool backup = false;              // kBegin
  std::size_t size = 0;             // kData: bytes in the step's chunk
  std::uint64_t produced = 0;       // kEnd: bytes decoded
  Status outcome;                   // kRefuse: the failure; kEnd: the decoding side's

  static Step skip() { return Step{}; }
  static Step refuse(EngineError error) {
    Step step;
    step.kind = Kind::kRefuse;
    step.outcome = fail(std::move(error));
    return step;
  }
  static Step begin(const ZipEntry& entry, Result<fs::path> target, bool backup) {
    Step step;
    step.kind = Kind::kBegin;
    step.entry = &entry;
    step.target = std::move(target);
    step.backup = backup;
    return step;
  }
  static Step end(std::uint64_t produced, Status outcome) {
    Step step;
    step.kind = Kind::kEnd;
    step.produced = produced;
    step.outcome = std::move(outcome);
    return step;
  }
};

// The error for the exception being handled while working on `archive`;
// only to be called from a catch block for std::exception or a kind of it.
EngineError caught_error(const fs::path& archive) {
  try {
    throw;
  } catch (const fs::filesystem_error& error) {
    return io_error(error);
  } catch (const std::bad_alloc&) {
    return EngineError::other(fmt::format("{}: out of memory", archive.string()));
  } catch (const std::exception& error) {
    return EngineError::other(fmt::format("{}: {}", archive.string(), error.what()));
  }
}

EngineError size_mismatch(const ZipEntry& entry) {
  return EngineError::integrity(fmt::format("{}: unpacked size mismatch", entry.name));
}

// The entry the writing thread is on: its temporary file (removed on every
// road but a successful rename) and what the checks need.
struct OpenEntry {
  const ZipEntry* entry = nullptr;
  Result<fs::path> target;
  bool backup = false;
  std::optional<TempFile> temp;
  UniqueFd out;
  std::uint32_t crc = 0;
  Status written;  // the first write error
};

// Carries out the file side of a run on a thread of its own: creates each
// entry's folders and temporary file, writes and checksums its chunks, checks
// it, and makes the backup and the rename. Steps are taken strictly in order,
// so every effect on disk happens in directory order, as with one thread,
// while the decoder is already on the next entry. After the first failure the
// remaining steps are taken but do nothing.
//
// Only one thread (the decoder) may call the public members.
class Writer {
 public:
  Writer(const fs::path& archive, JobProgress* progress)
      : archive_(archive),
        progress_(progress),
        ring_(RingShape{.items = kSteps,
                        .buffers = kOutputChunks,
                        .buffer_bytes = kOutputChunk,
                        .consumers = 1,
                        // A wake-up per chunk costs about as much as the chunk's copy.
                        .wake = Wake::kInBatches}) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues a step other than kData; waits while the queue is full.
  void push(Step step) { ring_.push(std::move(step), false); }

  // A free chunk of kOutputChunk bytes; waits while all are queued.
  std::uint8_t* chunk() { return ring_.buffer(); }

  // Queues the first `size` (> 0) bytes of the chunk that chunk() returned.
  void submit(std::size_t size) {
    Step step;
    step.kind = Step::Kind::kData;
    step.size = size;
    ring_.push(std::move(step), true);
  }

  // True once a step has failed: what is still queued will change nothing.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // Waits until every queued step is done; the number of files written or
  // the first failure. Nothing may be queued after.
  Result<std::uint64_t> finish() {
    ring_.close();
    thread_.join();
    if (error_) return fail(*error_);
    return written_;
  }

 private:
  void run(std::stop_token stop) {
    while (const WriteRing::Taken taken = ring_.next(0, stop)) {
      // The step and its chunk are this thread's until they are released.
      take(*taken.item, taken.buffer);
      ring_.release(0);
    }
  }

  void take(Step& step, const std::uint8_t* data) {
    if (failed()) return;
    try {
      Status done = take_step(step, data);
      if (!done) failure(std::move(done).error());
    } catch (const std::exception&) {  // nothing may leave the thread
      failure(caught_error(archive_));
    }
  }

  Status take_step(Step& step, const std::uint8_t* data) {
    switch (step.kind) {
      case Step::Kind::kSkip:
        count();
        return {};
      case Step::Kind::kRefuse:
        count();
        return step.outcome;
      case Step::Kind::kBegin:
        count();
        return begin(step);
      case Step::Kind::kData:
        write(data, step.size);
        return {};
      case Step::Kind::kEnd: {
        Status done = end(step);
        current_.reset();  // closes and removes the temporary unless it was renamed
        if (done) ++written_;
        return done;
      }
    }
    return {};
  }

  void count() {
    if (progress_) progress_->extract_done.fetch_add(1);
  }

  Status begin(Step& step) {
    OpenEntry& entry = current_.emplace();
    entry.entry = step.entry;
    entry.target = std::move(step.target);
    entry.backup = step.backup;
    // A refused name is still decoded and checked, into nothing.
    if (!entry.target) return {};
    const fs::path& target = *entry.target;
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
    entry.out.reset(fd);
    entry.temp.emplace(std::move(temp_path));
    return {};
  }

  // After a failed write the rest is only checksummed; the first error stands.
  void write(const std::uint8_t* data, std::size_t size) {
    OpenEntry& entry = *current_;
    entry.crc = libdeflate_crc32(entry.crc, data, size);
    while (entry.written && entry.out && size > 0) {
      const ssize_t n = ::write(entry.out.get(), data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        entry.written = fail(io_error(entry.temp->path(), errno));
        return;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // Checks the entry and puts it in place. A write error comes first: it
  // concerns earlier bytes than any failure the decoding side saw since.
  Status end(const Step& step) {
    OpenEntry& entry = *current_;
    const ZipEntry& zip = *entry.entry;
    if (!entry.written) return entry.written;
    if (!step.outcome) return step.outcome;
    if (step.produced != zip.uncompressed_size) return fail(size_mismatch(zip));
    if (entry.crc != zip.crc32) return fail(EngineError::integrity(fmt::format("{}: crc32 mismatch", zip.name)));
    if (!entry.target) return fail(entry.target.error());

    const fs::path& target = *entry.target;
    // A write error may surface only at close.
    if (::close(entry.out.release()) != 0) return fail(io_error(entry.temp->path(), errno));
    if (entry.backup) {
      struct stat info {};
      if (::stat(target.c_str(), &info) == 0) {
        fs::path bak = target;
        bak += ".bak";
        if (::rename(target.c_str(), bak.c_str()) != 0) return fail(io_error(target, errno));
      }
    }
    if (::rename(entry.temp->path().c_str(), target.c_str()) != 0) return fail(io_error(target, errno));
    entry.temp->committed();
    return {};
  }

  void failure(EngineError error) {
    current_.reset();
    error_ = std::move(error);
    failed_.store(true, std::memory_order_relaxed);
  }

  using WriteRing = ChunkRing<Step>;

  const fs::path& archive_;
  JobProgress* progress_;
  WriteRing ring_;
  std::atomic<bool> failed_{false};
  // Touched by the writing thread only (read by finish() once it has joined it).
  std::optional<EngineError> error_;
  std::optional<OpenEntry> current_;
  std::uint64_t written_ = 0;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// A block of an entry's compressed data, read ahead of the decoder.
struct Block {
  Status status;          // a failed read or header check; the last block read
  bool header = false;    // the failure concerns the local header or the method
  std::size_t size = 0;   // bytes of data
};

// Reads the compressed data of every entry not in `keep`, in directory order,
// on a thread of its own, so the decoder spends no time on the copy out of
// the page cache. Each entry gives one or more blocks: its data in pieces of
// at most kInputChunk bytes (one empty block when it has none). The first
// failure is handed over as a block and ends the reading. The decoder takes
// the blocks in order: take() (repeatable), then release().
class Reader {
 public:
  Reader(const ArchiveFile& archive, const std::vector<ZipEntry>& entries, const std::set<std::string>& keep)
      : archive_(archive),
        entries_(entries),
        keep_(keep),
        ring_(RingShape{.items = kInputBlocks,
                        .buffers = kInputBlocks,
                        .buffer_bytes = kInputChunk,
                        .consumers = 1,
                        .wake = Wake::kAtOnce}) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next block, waiting for it; valid until release().
  const Block& take() {
    current_ = ring_.next(0);
    return *current_.item;
  }
  const std::uint8_t* data() const { return current_.buffer; }

  void release() { ring_.release(0); }

 private:
  using ReadRing = ChunkRing<Block>;

  void run(std::stop_token stop) {
    try {
      read_all(stop);
    } catch (const std::exception&) {  // nothing may leave the thread
      Block block;
      block.status = fail(caught_error(archive_.path()));
      if (ring_.buffer(stop)) ring_.push(std::move(block), true, stop);
    }
  }

  void read_all(std::stop_token stop) {
    for (const ZipEntry& entry : entries_) {
      if (keep_.contains(entry.name)) continue;
      auto offset = data_offset(entry);
      std::uint64_t left = entry.compressed_size;
      do {
        std::uint8_t* buffer = ring_.buffer(stop);
        if (!buffer) return;
        Block block;
        if (!offset) {
          block.status = fail(std::move(offset).error());
          block.header = true;
          ring_.push(std::move(block), true, stop);
          return;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kInputChunk));
        block.size = n;
        block.status = archive_.read_exact(*offset, buffer, n);
        const bool failed = !block.status;
        if (!ring_.push(std::move(block), true, stop) || failed) return;
        *offset += n;
        left -= n;
      } while (left > 0);
    }
  }

  // Where the entry's data begins, after its local header and method are checked.
  Result<std::uint64_t> data_offset(const ZipEntry& entry) const {
    std::uint8_t local[kLocalHeaderSize];
    if (auto st = archive_.read_exact(entry.local_offset, local, kLocalHeaderSize); !st) return fail(st.error());
    if (le32(local) != kLocalSignature) {
      return fail(EngineError::other(fmt::format("{}: bad local header", entry.name)));
    }
    if (entry.method != kMethodStored && entry.method != kMethodZstd) {
      return fail(EngineError::other(fmt::format("{}: unsupported zip method {}", entry.name, entry.method)));
    }
    return entry.local_offset + kLocalHeaderSize + le16(local + 26) + le16(local + 28);
  }

  const ArchiveFile& archive_;
  const std::vector<ZipEntry>& entries_;
  const std::set<std::string>& keep_;
  ReadRing ring_;
  ReadRing::Taken current_;  // the decoder's
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Counts an entry's decoded bytes against its declared size and hands them to
// the writer.
class EntrySink {
 public:
  EntrySink(const ZipEntry& entry, Writer& writer) : entry_(entry), writer_(writer) {}
  EntrySink(const EntrySink&) = delete;
  EntrySink& operator=(const EntrySink&) = delete;

  std::uint8_t* buffer() { return writer_.chunk(); }

  // Room the next chunk may fill: never more than one byte past the declared
  // size, which is enough to tell that the entry is too long.
  std::size_t room() const {
    const std::uint64_t left = entry_.uncompressed_size + 1 - produced_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(kOutputChunk, left));
  }

  // Hands over `size` bytes written into buffer(). Once the writer has
  // failed, decoding further is wasted: the run's answer is the writer's.
  Status commit(std::size_t size) {
    if (writer_.failed()) return fail(EngineError::other("abandoned after an earlier failure"));
    if (size == 0) return {};
    produced_ += size;
    if (produced_ > entry_.uncompressed_size) return fail(size_mismatch(entry_));
    writer_.submit(size);
    return {};
  }

  std::uint64_t produced() const { return produced_; }

 private:
  const ZipEntry& entry_;
  Writer& writer_;
  std::uint64_t produced_ = 0;
};

class Extractor {
 public:
  Extractor(const fs::path& destination, const std::set<std::string>& keep, const std::set<std::string>& backup)
      : destination_(destination), keep_(keep), backup_(backup) {}

  Result<std::uint64_t> run(const ArchiveFile& archive, const std::vector<ZipEntry>& entries,
                            JobProgress* progress) {
    if (entries.empty()) return 0;
    Writer writer(archive.path(), progress);
    Reader reader(archive, entries, keep_);
    for (const ZipEntry& entry : entries) {
      if (writer.failed()) break;
      if (keep_.contains(entry.name)) {
        writer.push(Step::skip());
        continue;
      }
      if (!extract_entry(entry, reader, writer)) break;
    }
    return writer.finish();
  }

 private:
  // Queues the entry's steps; false when it is known to fail.
  bool extract_entry(const ZipEntry& entry, Reader& reader, Writer& writer) {
    if (const Block& first = reader.take(); first.header) {
      writer.push(Step::refuse(first.status.error()));
      return false;
    }
    auto target = safe_relative_path(entry.name);
    if (target) *target = destination_ / *target;
    writer.push(Step::begin(entry, std::move(target), backup_.contains(entry.name)));
    EntrySink sink(entry, writer);
    Status decoded = entry.method == kMethodStored ? copy_stored(entry, reader, sink)
                                                   : decode_zstd(entry, reader, sink);
    const bool ok = decoded.has_value();
    writer.push(Step::end(sink.produced(), std::move(decoded)));
    return ok;
  }

  // On a failure the entry's remaining blocks are left unreleased: the run ends.
  Status copy_stored(const ZipEntry& entry, Reader& reader, EntrySink& sink) {
    std::uint64_t left = entry.compressed_size;
    do {
      const Block& block = reader.take();
      if (!block.status) return block.status;
      const std::uint8_t* data = reader.data();
      for (std::size_t rest = block.size; rest > 0;) {
        const std::size_t n = std::min(rest, sink.room());
        std::memcpy(sink.buffer(), data, n);
        if (auto st = sink.commit(n); !st) return st;
        data += n;
        rest -= n;
      }
      left -= block.size;
      reader.release();
    } while (left > 0);
    return {};
  }

  Status decode_zstd(const ZipEntry& entry, Reader& reader, EntrySink& sink) {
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
    do {
      const Block& block = reader.take();
      if (!block.status) return block.status;
      ZSTD_inBuffer in{reader.data(), block.size, 0};
      while (in.size > 0) {
        ZSTD_outBuffer out{sink.buffer(), sink.room(), 0};
        frame_left = ZSTD_decompressStream(dctx_.get(), &out, &in);
        if (ZSTD_isError(frame_left)) return decode_error(ZSTD_getErrorName(frame_left));
        if (auto st = sink.commit(out.pos); !st) return st;
        // 0 means the frame is decoded and flushed. Calling again with no
        // input would start the next frame and report its header as missing,
        // which is what happened when a frame ended exactly at a full buffer.
        if (in.pos == in.size && (frame_left == 0 || out.pos < out.size)) break;
      }
      left -= block.size;
      reader.release();
    } while (left > 0);
    if (frame_left != 0) return decode_error("incomplete frame");
    return {};
  }

  const fs::path& destination_;
  const std::set<std::string>& keep_;
  const std::set<std::string>& backup_;
  std::unique_ptr<ZSTD_DCtx, ZstdDeleter> dctx_;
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
  } catch (const std::bad_alloc&) {
    return fail(caught_error(archive));
  } catch (const std::system_error&) {  // file system errors, or a helper thread could not start
    return fail(caught_error(archive));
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
    return fail(caught_error(archive));
  }
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

std::uint32_t crc32(std::string_view bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

}  // namespace qx
