#include "zip/read_ahead.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace qx::zip {
namespace {

// Blocks large enough that syscalls and decoder calls stay a small share of
// the time; a few of them absorb the jitter between the threads.
constexpr std::size_t kBlocks = 4;

}  // namespace

ReadAhead::ReadAhead(const ArchiveFile& archive, const std::vector<ZipEntry>& entries,
                     const std::set<std::string>& keep)
    : archive_(archive),
      entries_(entries),
      keep_(keep),
      ring_(RingShape{.items = kBlocks,
                      .buffers = kBlocks,
                      .buffer_bytes = kBlockBytes,
                      .consumers = 1,
                      .wake = Wake::kAtOnce}) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

const Block& ReadAhead::take() {
  current_ = ring_.next(0);
  return *current_.item;
}

void ReadAhead::release() { ring_.release(0); }

void ReadAhead::run(std::stop_token stop) {
  try {
    read_all(stop);
  } catch (const std::exception&) {  // nothing may leave the thread
    Block block;
    block.status = fail(caught_error(archive_.path()));
    if (ring_.buffer(stop)) ring_.push(std::move(block), true, stop);
  }
}

void ReadAhead::read_all(std::stop_token stop) {
  for (const ZipEntry& entry : entries_) {
    if (keep_.contains(entry.name)) continue;
    auto offset = data_offset(archive_, entry);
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
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlockBytes));
      block.size = n;
      block.status = archive_.read_exact(*offset, buffer, n);
      const bool failed = !block.status;
      if (!ring_.push(std::move(block), true, stop) || failed) return;
      *offset += n;
      left -= n;
    } while (left > 0);
  }
}

}  // namespace qx::zip
