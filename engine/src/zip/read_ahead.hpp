// The compressed-data read-ahead of one extraction: a thread of its own
// reads every entry's data out of the archive, so the decoder spends no time
// on the copy out of the page cache. Internal to the extractor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/chunk_ring.hpp"
#include "base/sha256.hpp"
#include "base/error.hpp"
#include "zip/zip_directory.hpp"

namespace qx::zip {

// A block of an entry's compressed data, read ahead of the decoder.
struct Block {
  Status status;          // a failed read or header check; the last block read
  bool header = false;    // the failure concerns the local header or the method
  std::size_t size = 0;   // bytes of data
};

// Reads the compressed data of every entry not in `keep`, in directory order,
// on a thread started by the constructor and joined by the destructor. Each
// entry gives one or more blocks: its data in pieces of at most kBlockBytes
// (one empty block when it has none). The first failure (data_offset's, or a
// read's) is handed over as a block and ends the reading; an exception on the
// thread becomes such a block too (caught_error). The decoder takes the
// blocks in order: take() (repeatable), then release().
//
// Asked for the archive's digest, the thread also hashes the whole file as
// it goes: each block as it is read, the bytes between blocks (local headers,
// kept entries) read beside them, and the rest of the file once the last
// entry is read. Entries whose data does not follow file order (a crafted
// archive) have the whole file hashed again at the end instead.
//
// `archive`, `entries` and `keep` must outlive the object. Memory: 4 blocks
// of 1 MiB, one more when hashing. Only one thread (the decoder) may call the
// public members; it must not take more blocks than the entries give.
class ReadAhead {
 public:
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

  // Throws std::system_error when the thread cannot start.
  ReadAhead(const ArchiveFile& archive, const std::vector<ZipEntry>& entries, const std::set<std::string>& keep,
            bool digest = false);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next block, waiting for it; valid until release().
  const Block& take();
  // The data of the block take() returned (its `size` bytes).
  const std::uint8_t* data() const { return current_.buffer; }
  void release();

  // Once every block was taken: waits for the thread to end and returns the
  // SHA-256 (lower-case hex) of the whole archive file, or why it could not
  // be read whole. Only when asked for in the constructor; at most once.
  Result<std::string> archive_digest();

 private:
  using ReadRing = ChunkRing<Block>;

  void run(std::stop_token stop);
  void read_all(std::stop_token stop);
  void hash_block(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
  void hash_up_to(std::uint64_t end);
  void finish_digest();

  const ArchiveFile& archive_;
  const std::vector<ZipEntry>& entries_;
  const std::set<std::string>& keep_;
  ReadRing ring_;
  ReadRing::Taken current_;  // the decoder's
  // The digest's state: the reading thread's until it ends.
  std::optional<Sha256> sha_;
  std::uint64_t hashed_ = 0;  // the file is hashed up to here
  bool in_order_ = true;
  std::vector<std::uint8_t> gap_;  // for the bytes between blocks
  std::optional<EngineError> digest_error_;  // a read of the hashing failed
  std::optional<std::string> digest_;          // set once the whole file is hashed
  std::jthread thread_;      // last: stopped and joined before the rest goes
};

}  // namespace qx::zip
