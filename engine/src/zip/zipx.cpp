#include "zip/zipx.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zstd.h>

#include "base/util.hpp"
#include "base/job_control.hpp"
#include "zip/entry_writer.hpp"
#include "zip/read_ahead.hpp"
#include "zip/zip_directory.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

using zip::ArchiveFile;
using zip::Block;
using zip::caught_error;
using zip::EntryWriter;
using zip::kMethodStored;
using zip::read_directory;
using zip::ReadAhead;
using zip::same_digest;
using zip::size_mismatch;
using zip::Step;
using zip::ZipEntry;

struct ZstdDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// Counts an entry's decoded bytes against its declared size and hands them to
// the writer.
class EntrySink {
 public:
  EntrySink(const ZipEntry& entry, EntryWriter& writer) : entry_(entry), writer_(writer) {}
  EntrySink(const EntrySink&) = delete;
  EntrySink& operator=(const EntrySink&) = delete;

  std::uint8_t* buffer() { return writer_.chunk(); }

  // Room the next chunk may fill: never more than one byte past the declared
  // size, which is enough to tell that the entry is too long.
  std::size_t room() const {
    const std::uint64_t left = entry_.uncompressed_size + 1 - produced_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(EntryWriter::kChunkBytes, left));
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
  EntryWriter& writer_;
  std::uint64_t produced_ = 0;
};

class Extractor {
 public:
  Extractor(const fs::path& destination, const std::set<std::string>& keep, const std::set<std::string>& backup,
            const ExtractChecks& checks)
      : destination_(destination), keep_(keep), backup_(backup), checks_(checks.entries),
        archive_check_(checks.archive), hold_(checks.all_or_nothing || checks.archive != nullptr) {}

  Result<std::uint64_t> run(const ArchiveFile& archive, const std::vector<ZipEntry>& entries,
                            JobProgress* progress) {
    if (entries.empty()) return check_archive_alone(archive);
    EntryWriter writer(archive.path(), progress, hold_);
    ReadAhead reader(archive, entries, keep_, archive_check_ != nullptr);
    for (const ZipEntry& entry : entries) {
      if (writer.failed()) break;
      // A stop is heard between entries: the run fails, so what it holds
      // back is removed and nothing more is written.
      if (progress != nullptr && progress->cancel.load()) {
        writer.push(Step::refuse(EngineError::cancelled()));
        break;
      }
      if (keep_.contains(entry.name)) {
        writer.push(Step::skip());
        continue;
      }
      if (!extract_entry(entry, reader, writer)) break;
    }
    auto written = writer.finish();
    if (!written || !hold_) return written;
    // Every entry passed, so every block was taken: the reader has hashed
    // the whole archive.
    if (archive_check_) {
      if (auto st = check_archive(reader.archive_digest()); !st) return fail(st.error());
    }
    if (auto st = writer.put_held_in_place(); !st) return fail(st.error());
    return written;
  }

 private:
  Status check_archive(Result<std::string> digest) const {
    if (!digest) return fail(digest.error());
    if (!same_digest(*digest, archive_check_->sha256)) {
      return fail(EngineError::integrity(fmt::format("{}: sha256 mismatch", archive_check_->path)));
    }
    return {};
  }

  // An archive without entries has nothing else to read: only hashed.
  Result<std::uint64_t> check_archive_alone(const ArchiveFile& archive) const {
    if (!archive_check_) return 0;
    const std::vector<ZipEntry> none;
    ReadAhead reader(archive, none, keep_, true);
    if (auto st = check_archive(reader.archive_digest()); !st) return fail(st.error());
    return 0;
  }

  // Queues the entry's steps; false when it is known to fail.
  bool extract_entry(const ZipEntry& entry, ReadAhead& reader, EntryWriter& writer) {
    if (const Block& first = reader.take(); first.header) {
      writer.push(Step::refuse(first.status.error()));
      return false;
    }
    auto target = safe_relative_path(entry.name);
    if (target) *target = destination_ / *target;
    const ExpectedEntry* expected = nullptr;
    if (checks_) {
      if (const auto it = checks_->find(entry.name); it != checks_->end()) expected = &it->second;
    }
    writer.push(Step::begin(entry, std::move(target), backup_.contains(entry.name), expected));
    EntrySink sink(entry, writer);
    Status decoded = entry.method == kMethodStored ? copy_stored(entry, reader, sink)
                                                   : decode_zstd(entry, reader, sink);
    const bool ok = decoded.has_value();
    writer.push(Step::end(sink.produced(), std::move(decoded)));
    return ok;
  }

  // On a failure the entry's remaining blocks are left unreleased: the run ends.
  Status copy_stored(const ZipEntry& entry, ReadAhead& reader, EntrySink& sink) {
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

  Status decode_zstd(const ZipEntry& entry, ReadAhead& reader, EntrySink& sink) {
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
  const EntryChecks* checks_;
  const ExpectedEntry* archive_check_;
  const bool hold_;
  std::unique_ptr<ZSTD_DCtx, ZstdDeleter> dctx_;
};

Result<std::uint64_t> extract(const fs::path& archive, const fs::path& destination,
                              const std::set<std::string>& keep, const std::set<std::string>& backup,
                              JobProgress* progress, const ExtractChecks& checks) {
  auto entries = read_directory(archive);
  if (!entries) return fail(entries.error());
  if (progress) {
    progress->extract_total.store(entries->size());
    progress->extract_done.store(0);
  }
  auto file = ArchiveFile::open(archive);
  if (!file) return fail(file.error());
  Extractor extractor(destination, keep, backup, checks);
  return extractor.run(*file, *entries, progress);
}

}  // namespace

Result<std::uint64_t> extract_zip(const fs::path& archive, const fs::path& destination,
                                  const std::set<std::string>& keep, const std::set<std::string>& backup,
                                  JobProgress* progress, const EntryChecks* checks) {
  return extract_zip(archive, destination, keep, backup, progress, ExtractChecks{.entries = checks});
}

Result<std::uint64_t> extract_zip(const fs::path& archive, const fs::path& destination,
                                  const std::set<std::string>& keep, const std::set<std::string>& backup,
                                  JobProgress* progress, const ExtractChecks& checks) {
  try {
    return extract(archive, destination, keep, backup, progress, checks);
  } catch (const std::bad_alloc& error) {
    return fail(caught_error(archive, error));
  } catch (const std::system_error& error) {  // file system errors, or a helper thread could not start
    return fail(caught_error(archive, error));
  }
}

Result<std::uint64_t> extract_zip_all(const fs::path& archive, const fs::path& destination, JobProgress* progress,
                                      const EntryChecks* checks) {
  return extract_zip(archive, destination, {}, {}, progress, checks);
}

Result<std::vector<std::string>> list_zip_entries(const fs::path& archive) {
  try {
    auto entries = read_directory(archive);
    if (!entries) return fail(entries.error());
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (ZipEntry& entry : *entries) names.push_back(std::move(entry.name));
    return names;
  } catch (const std::bad_alloc& error) {
    return fail(caught_error(archive, error));
  }
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

std::uint32_t crc32(std::string_view bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

}  // namespace qx
