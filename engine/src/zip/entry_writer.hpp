// The writing side of one extraction: a thread of its own carries out every
// effect on disk, entry by entry in directory order, while the decoder is
// already on the next entry. Internal to the extractor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chunk_ring.hpp"
#include "base/error.hpp"
#include "zip/zip_directory.hpp"
#include "zip/zipx.hpp"

namespace qx {
struct JobProgress;
}

namespace qx::zip {

// One step of the run handed from the decoding thread to the writing thread.
// Every entry is handed over in directory order as one of: kSkip (kept); kRefuse
// (its local header or method refused); kBegin, any kData, kEnd.
struct Step {
  enum class Kind : std::uint8_t { kSkip, kRefuse, kBegin, kData, kEnd };
  Kind kind = Kind::kSkip;
  const ZipEntry* entry = nullptr;  // kBegin
  Result<std::filesystem::path> target;  // kBegin: where the entry goes, or why its name is refused
  bool backup = false;              // kBegin
  const ExpectedEntry* expected = nullptr;  // kBegin: the digest its bytes must have, if any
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
  static Step begin(const ZipEntry& entry, Result<std::filesystem::path> target, bool backup,
                    const ExpectedEntry* expected = nullptr) {
    Step step;
    step.kind = Kind::kBegin;
    step.entry = &entry;
    step.target = std::move(target);
    step.backup = backup;
    step.expected = expected;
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

// Carries out the file side of a run on a thread started by the constructor:
// for each entry creates its folders and "<target>.qxtmp" (a leftover one is
// removed first, never written through), writes and checksums its chunks,
// checks it (a write error first, then the decoding side's failure, "{entry}:
// unpacked size mismatch", "{entry}: crc32 mismatch", "{path}: sha256
// mismatch" when an expected digest was given (hashed as it is written), then
// the refused name),
// moves an existing target to "<target>.bak" when asked, and renames the
// temporary file over the target. A failed entry leaves no ".qxtmp" behind.
// Steps are taken strictly in order, so every effect on disk happens in
// directory order, as with one thread. After the first failure the remaining
// steps are taken but do nothing. `progress` (optional) has extract_done
// raised by 1 per entry as the entry is taken up. Each entry put in place (or
// held, below) passes after_entry_extracted() (base/test_points.hpp: a test
// build's pause).
//
// Held (`hold` true), an entry that passed its checks stays in its closed
// temporary file instead of being renamed; put_held_in_place() then does
// every backup and rename in directory order, and an object destroyed before
// that removes the temporaries. A later entry of the same name replaces a
// held one, as it would replace the file it wrote.
//
// `archive` (names exceptions' errors) and `progress` must outlive the object.
// Memory: 64 chunks of 128 KiB. Only one thread (the decoder) may call the
// public members.
class EntryWriter {
 public:
  // Chunks about the size of a zstd block keep the kernel's copy into the
  // page cache cache-friendly.
  static constexpr std::size_t kChunkBytes = std::size_t{128} << 10;

  // Throws std::system_error when the thread cannot start.
  EntryWriter(const std::filesystem::path& archive, JobProgress* progress, bool hold = false);
  EntryWriter(const EntryWriter&) = delete;
  EntryWriter& operator=(const EntryWriter&) = delete;
  ~EntryWriter();

  // Queues a step other than kData; waits while the queue is full.
  void push(Step step) { ring_.push(std::move(step), false); }

  // A free chunk of kChunkBytes bytes; waits while all are queued. The same
  // chunk until submit().
  std::uint8_t* chunk() { return ring_.buffer(); }

  // Queues the first `size` (> 0) bytes of the chunk that chunk() returned.
  void submit(std::size_t size);

  // True once a step has failed: what is still queued will change nothing.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // Waits until every queued step is done and the thread has ended; the
  // number of files written or the first failure. Nothing may be queued after.
  Result<std::uint64_t> finish();

  // Held: after a successful finish(), moves each held entry's target to
  // "<target>.bak" when asked and renames its temporary over it, in
  // directory order. The first failure ends it; the entries not yet in place
  // have their temporaries removed. Called on the decoder's thread.
  Status put_held_in_place();

 private:
  struct OpenEntry;
  struct HeldEntry;
  using WriteRing = ChunkRing<Step>;

  void run(std::stop_token stop);
  void take(Step& step, const std::uint8_t* data);
  Status take_step(Step& step, const std::uint8_t* data);
  void count();
  Status begin(Step& step);
  void write(const std::uint8_t* data, std::size_t size);
  Status end(const Step& step);
  void release_held(const std::filesystem::path& temp_path);
  void failure(EngineError error);

  const std::filesystem::path& archive_;
  JobProgress* progress_;
  WriteRing ring_;
  std::atomic<bool> failed_{false};
  // Touched by the writing thread only (read by finish() once it has joined it).
  std::optional<EngineError> error_;
  std::unique_ptr<OpenEntry> current_;
  const bool hold_;
  std::vector<HeldEntry> held_;  // in directory order
  std::unordered_map<std::string, std::size_t> held_index_;  // temporary's path -> its place in held_
  std::uint64_t written_ = 0;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace qx::zip
