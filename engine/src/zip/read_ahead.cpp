/*
 * Runs a reader thread that fills a ring of buffers with compressed entry data while the decoder
 * drains it, and optionally computes the archive's SHA-256 on the way. read_all pushes the blocks,
 * and take() and release() consume them on the decoder's side. SHA-256 needs its bytes in file
 * order, so hash_block fills the gaps between blocks and finish_digest covers the rest. The digest
 * fields are handed to the caller by joining the thread.
 */
#include "zip/read_ahead.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

namespace qx::zip {
namespace {

// Blocks large enough that syscalls and decoder calls stay a small share of
// the time; a few of them absorb the jitter between the threads.
constexpr std::size_t kBlocks = 4;

}  // namespace

ReadAhead::ReadAhead(const ArchiveFile& archive, const std::vector<ZipEntry>& entries,
                     const std::set<std::string>& keep, bool digest)
    : archive_(archive),
      entries_(entries),
      keep_(keep),
      ring_(RingShape{.items = kBlocks,
                      .buffers = kBlocks,
                      .buffer_bytes = kBlockBytes,
                      .consumers = 1,
                      .wake = Wake::kAtOnce}) {
  // Set up before the thread starts, since the thread reads both without a lock.
  if (digest) {
    sha_.emplace();
    gap_.resize(kBlockBytes);
  }
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Result<std::string> ReadAhead::archive_digest() {
  // Joining does not ask the thread to stop: with blocks still untaken it could wait for a free
  // buffer forever. After the join the digest fields can be read without a lock.
  if (thread_.joinable()) thread_.join();
  if (digest_error_) return fail(std::move(*digest_error_));
  if (!digest_) return fail(EngineError::other(fmt::format("{}: not read whole", archive_.path().string())));
  return std::move(*digest_);
}

const Block& ReadAhead::take() {
  current_ = ring_.next(0);
  return *current_.item;
}

void ReadAhead::release() { ring_.release(0); }

void ReadAhead::run(std::stop_token stop) {
  try {
    read_all(stop);
  } catch (const std::exception& error) {  // nothing may leave the thread
    Block block;
    block.status = fail(caught_error(archive_.path(), error));
    // A push needs a buffer claimed first, even for a block that carries only an error.
    if (ring_.buffer(stop)) ring_.push(std::move(block), true, stop);
  }
}

void ReadAhead::read_all(std::stop_token stop) {
  for (const ZipEntry& entry : entries_) {
    if (keep_.contains(entry.name)) continue;
    auto offset = data_offset(archive_, entry);
    std::uint64_t left = entry.compressed_size;
    // Runs at least once, so an entry with no data still gives the decoder a block to take. An
    // entry of 2.5 MiB gives blocks of 1, 1 and 0.5 MiB.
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
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlockBytes));
      block.size = n;
      block.status = archive_.read_exact(*offset, buffer, n);
      const bool failed = !block.status;
      // Hashed before the push, because afterwards the decoder may release the buffer for reuse.
      if (!failed) hash_block(*offset, buffer, n);
      if (!ring_.push(std::move(block), true, stop) || failed) return;
      *offset += n;
      left -= n;
    } while (left > 0);
  }
  finish_digest();
}

void ReadAhead::hash_block(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  if (!sha_ || !in_order_ || digest_error_) return;
  if (offset < hashed_) {
    in_order_ = false;  // hashed whole at the end
    return;
  }
  // With hashed_ at 0 and the first data at 40, bytes 0 to 39 are read and hashed here; a block of
  // 100 then moves hashed_ to 140.
  hash_up_to(offset);
  if (digest_error_) return;
  sha_->update(std::span(data, size));
  hashed_ += size;
}

// Hashes the file from where the digest stands up to `end`; a read failure
// becomes the digest's answer.
void ReadAhead::hash_up_to(std::uint64_t end) {
  while (hashed_ < end) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - hashed_, gap_.size()));
    if (Status read = archive_.read_exact(hashed_, gap_.data(), n); !read) {
      // Stops only the hashing; blocks still reach the decoder.
      digest_error_ = std::move(read).error();
      return;
    }
    sha_->update(std::span(gap_.data(), n));
    hashed_ += n;
  }
}

void ReadAhead::finish_digest() {
  if (!sha_) return;
  if (digest_error_) return;
  auto length = archive_.length();
  if (!length) {
    digest_error_ = std::move(length).error();
    return;
  }
  // Starts over when a block lay behind the hashed part, or when the file is now shorter than what
  // was hashed.
  if (!in_order_ || hashed_ > *length) {
    sha_.emplace();
    hashed_ = 0;
  }
  hash_up_to(*length);
  if (!digest_error_) digest_ = sha_->finish_hex();
}

}  // namespace qx::zip
