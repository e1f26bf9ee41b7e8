/*
 * Writes a zip archive front to back, buffering one chunk of input at a time and keeping a small
 * Central record per entry. add and add_file wrap their source in a read callback for add_stream,
 * which writes the header and data through put, then goes back to fill in the CRC and sizes.
 * finish turns the collected records into the central directory and end record, so it comes last.
 * offset_ is where the next byte goes, and thus also where the next local header starts.
 */
#include "support/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <libdeflate.h>
#include <zstd.h>

namespace qx::test {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
// 1980-01-01 00:00: fixed so that archives are reproducible.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint16_t kFlagUtf8 = 0x0800;

void le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// Low byte first whatever the host's byte order: 0x04034B50 is written as 50 4B 03 04, the "PK"
// signature.
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// 0xFFFFFFFF itself is refused too, because zip reserves it to say that the real value is in a
// ZIP64 field.
std::uint32_t narrow32(std::uint64_t v, std::string_view what) {
  if (v >= 0xFFFFFFFFu) throw std::runtime_error(std::string(what) + " too large for a zip without ZIP64");
  return static_cast<std::uint32_t>(v);
}

struct CctxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

[[noreturn]] void throw_error(const EngineError& error) { throw std::runtime_error(error.display()); }

}  // namespace

ZipWriter::ZipWriter(const std::filesystem::path& path, int zstd_level) : path_(path), level_(zstd_level) {
  auto fd = open_write(path, OpenWrite::CreateTruncate);
  if (!fd) throw_error(fd.error());
  file_ = std::move(*fd);
}

void ZipWriter::put(std::string_view bytes) {
  if (auto st = write_all_at(file_, bytes, offset_, path_); !st) throw_error(st.error());
  offset_ += bytes.size();
}

// `read(buf, cap)` fills at most cap bytes and returns how many, with 0 meaning the end. `size`
// has to be known beforehand and must match what the callback delivers.
template <class Read>
void ZipWriter::add_stream(std::string_view name, std::uint64_t size, std::uint16_t method, Read&& read) {
  if (finished_) throw std::logic_error("zip already finished");
  if (method != kZipStored && method != kZipZstd) throw std::logic_error("unsupported method");
  // offset_ is copied before put moves it, so the entry remembers where its local header begins.
  Central entry{std::string(name), 0, 0, size, offset_, method};
  // The local header is written with zero CRC and sizes, then patched once
  // the data has been streamed (no data descriptor).
  std::string local;
  le32(local, 0x04034B50);
  le16(local, method == kZipZstd ? 63 : 10);
  le16(local, kFlagUtf8);
  le16(local, method);
  le16(local, 0);
  le16(local, kDosDate);
  le32(local, 0);
  le32(local, 0);
  le32(local, 0);
  le16(local, static_cast<std::uint16_t>(name.size()));
  le16(local, 0);
  local += name;
  put(local);

  std::string in(kChunk, '\0');
  std::string out;
  std::unique_ptr<ZSTD_CCtx, CctxDeleter> cctx;
  if (method == kZipZstd) {
    cctx.reset(ZSTD_createCCtx());
    if (!cctx) throw std::runtime_error("zstd: out of memory");
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level_);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    // The pledged size lets zstd record the content size in the frame header; feeding a different
    // number of bytes makes compression fail.
    ZSTD_CCtx_setPledgedSrcSize(cctx.get(), size);
    out.resize(ZSTD_CStreamOutSize());
  }
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  std::uint64_t compressed = 0;
  const auto emit = [&](const char* data, std::size_t n) {
    put(std::string_view(data, n));
    compressed += n;
  };
  // The pass that reads 0 bytes still runs the body, since zstd needs it to end the frame. An
  // empty entry has only that pass and keeps CRC 0.
  for (bool last = false; !last;) {
    const std::size_t n = read(in.data(), in.size());
    last = n == 0;
    total += n;
    crc = libdeflate_crc32(crc, in.data(), n);
    if (!cctx) {
      emit(in.data(), n);
      continue;
    }
    ZSTD_inBuffer src{in.data(), n, 0};
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer dst{out.data(), out.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx.get(), &dst, &src, mode);
      if (ZSTD_isError(left)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(left));
      emit(out.data(), dst.pos);
      // One call may fill `out` before it has taken all input. Mid-stream the loop ends once the
      // input is consumed, though zstd may still hold data back; on the last pass it ends only
      // when nothing is left to flush.
      if (last ? left == 0 : src.pos == src.size) break;
    }
  }
  if (total != size) throw std::runtime_error(path_.string() + ": " + std::string(name) + " changed while read");

  entry.crc = crc;
  entry.compressed = compressed;
  std::string sizes;
  le32(sizes, crc);
  le32(sizes, narrow32(compressed, "compressed size"));
  le32(sizes, narrow32(size, "size"));
  // The CRC field follows the signature and five 16-bit fields: 4 + 5 * 2 = 14. Writing here
  // directly rather than through put leaves offset_ at the end of the data.
  if (auto st = write_all_at(file_, sizes, entry.offset + 14, path_); !st) throw_error(st.error());
  entries_.push_back(std::move(entry));
}

void ZipWriter::add(std::string_view name, std::string_view data, std::uint16_t method) {
  std::size_t pos = 0;
  add_stream(name, data.size(), method, [&](char* buf, std::size_t cap) {
    // Once pos reaches the end this gives 0, which is the end signal add_stream waits for.
    const std::size_t n = std::min(cap, data.size() - pos);
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  });
}

}  // namespace qx::test

namespace qx::test {

void ZipWriter::add_file(std::string_view name, const std::filesystem::path& source, std::uint16_t method) {
  auto fd = open_read(source);
  if (!fd) throw_error(fd.error());
  auto size = file_length(*fd, source);
  if (!size) throw_error(size.error());
  add_stream(name, *size, method, [&](char* buf, std::size_t cap) {
    for (;;) {
      const ssize_t n = ::read(fd->get(), buf, cap);
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read interrupted by a signal is tried again; other errors throw out through add_stream,
      // before the entry is recorded.
      if (errno != EINTR) throw_error(io_error(source, errno));
    }
  });
}

void ZipWriter::finish(std::string_view comment) {
  if (finished_) throw std::logic_error("zip already finished");
  // Set before anything is written, so a finish that throws cannot be repeated, nor can entries be
  // added after it.
  finished_ = true;
  const std::uint64_t dir_offset = offset_;
  std::string dir;
  for (const Central& e : entries_) {
    le32(dir, 0x02014B50);
    le16(dir, 0x031E);  // made by Unix, so that extractors apply the mode below
    le16(dir, e.method == kZipZstd ? 63 : 10);
    le16(dir, kFlagUtf8);
    le16(dir, e.method);
    le16(dir, 0);
    le16(dir, kDosDate);
    le32(dir, e.crc);
    le32(dir, narrow32(e.compressed, "compressed size"));
    le32(dir, narrow32(e.size, "size"));
    le16(dir, static_cast<std::uint16_t>(e.name.size()));
    le16(dir, 0);
    le16(dir, 0);
    le16(dir, 0);
    le16(dir, 0);
    // The upper 16 bits of the external attributes hold the Unix mode, here a regular file with
    // 0644.
    le32(dir, 0100644u << 16);
    le32(dir, narrow32(e.offset, "offset"));
    dir += e.name;
  }
  // The count field has 16 bits and 0xFFFF is the ZIP64 marker, so 65534 entries is the most.
  if (entries_.size() >= 0xFFFF) throw std::runtime_error("too many entries for a zip without ZIP64");
  put(dir);
  std::string end;
  le32(end, 0x06054B50);
  le16(end, 0);
  le16(end, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same in a
  // one-disk zip.
  le16(end, static_cast<std::uint16_t>(entries_.size()));
  le16(end, static_cast<std::uint16_t>(entries_.size()));
  le32(end, narrow32(dir.size(), "central directory"));
  le32(end, narrow32(dir_offset, "central directory offset"));
  le16(end, static_cast<std::uint16_t>(comment.size()));
  end += comment;
  put(end);
  if (auto st = set_file_length(file_, offset_, path_); !st) throw_error(st.error());
}

void write_zip(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries, std::uint16_t method,
               std::string_view comment) {
  ZipWriter writer(path);
  for (const auto& [name, data] : entries) writer.add(name, data, method);
  writer.finish(comment);
}

}  // namespace qx::test
