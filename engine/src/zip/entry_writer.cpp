#include "zip/entry_writer.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <libdeflate.h>

#include "base/sha256.hpp"
#include "base/util.hpp"
#include "base/test_points.hpp"
#include "base/job_control.hpp"

namespace qx::zip {
namespace {

namespace fs = std::filesystem;

// Chunks in flight to the writing thread: several absorb the jitter between
// the two threads.
constexpr std::size_t kChunks = 64;
// Steps queued for the writing thread: the chunks plus an entry's begin and
// end, with room for a few small entries in flight.
constexpr std::size_t kSteps = 144;

// A temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&& other) noexcept {
    if (this != &other) {
      if (!path_.empty()) remove_file_quietly(path_);
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ~TempFile() {
    if (!path_.empty()) remove_file_quietly(path_);
  }
  const fs::path& path() const { return path_; }
  void committed() { path_.clear(); }

 private:
  fs::path path_;
};

// Moves an existing `target` aside (move_to_backup: "<target>.bak", or a free
// "<target>.bak.N" when that name is not a file) when asked, then renames the
// temporary over it.
Status put_in_place(TempFile& temp, const fs::path& target, bool backup) {
  if (backup && path_exists(target)) {
    if (auto saved = move_to_backup(target); !saved) return fail(saved.error());
  }
  if (Status renamed = rename_onto(temp.path(), target); !renamed) return renamed;
  temp.committed();
  return {};
}

}  // namespace

// An entry that passed its checks, waiting in its temporary file (given up,
// its path is empty).
struct EntryWriter::HeldEntry {
  TempFile temp;
  fs::path target;
  bool backup = false;
};

// The entry the writing thread is on: its temporary file (removed on every
// road but a successful rename) and what the checks need.
struct EntryWriter::OpenEntry {
  const ZipEntry* entry = nullptr;
  Result<fs::path> target;
  bool backup = false;
  std::optional<TempFile> temp;
  UniqueFd out;
  std::uint32_t crc = 0;
  const ExpectedEntry* expected = nullptr;
  std::optional<Sha256> digest;  // only when `expected` is set
  Status written;  // the first write error
};

EntryWriter::EntryWriter(const fs::path& archive, JobProgress* progress, bool hold)
    : archive_(archive),
      progress_(progress),
      ring_(RingShape{.items = kSteps,
                      .buffers = kChunks,
                      .buffer_bytes = kChunkBytes,
                      .consumers = 1,
                      // A wake-up per chunk costs about as much as the chunk's copy.
                      .wake = Wake::kInBatches}),
      hold_(hold) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

EntryWriter::~EntryWriter() = default;

void EntryWriter::submit(std::size_t size) {
  Step step;
  step.kind = Step::Kind::kData;
  step.size = size;
  ring_.push(std::move(step), true);
}

Result<std::uint64_t> EntryWriter::finish() {
  ring_.close();
  thread_.join();
  if (error_) return fail(*error_);
  return written_;
}

Status EntryWriter::put_held_in_place() {
  std::vector<HeldEntry> held = std::move(held_);
  held_.clear();
  held_index_.clear();
  for (HeldEntry& entry : held) {
    if (entry.temp.path().empty()) continue;  // given up for a later entry of its name
    if (auto st = put_in_place(entry.temp, entry.target, entry.backup); !st) return st;
  }
  return {};
}

void EntryWriter::run(std::stop_token stop) {
  while (const WriteRing::Taken taken = ring_.next(0, stop)) {
    // The step and its chunk are this thread's until they are released.
    take(*taken.item, taken.buffer);
    ring_.release(0);
  }
}

void EntryWriter::take(Step& step, const std::uint8_t* data) {
  if (failed()) return;
  // The writing side may be many steps behind the reading side: a stop is
  // heard here too, before the next step.
  if (progress_ != nullptr && progress_->cancel.load()) {
    failure(EngineError::cancelled());
    return;
  }
  try {
    Status done = take_step(step, data);
    if (!done) failure(std::move(done).error());
  } catch (const std::exception& error) {  // nothing may leave the thread
    failure(caught_error(archive_, error));
  }
}

Status EntryWriter::take_step(Step& step, const std::uint8_t* data) {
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
      if (done) {
        ++written_;
        after_entry_extracted();
      }
      return done;
    }
  }
  return {};
}

void EntryWriter::count() {
  if (progress_) progress_->extract_done.fetch_add(1);
}

Status EntryWriter::begin(Step& step) {
  current_ = std::make_unique<OpenEntry>();
  OpenEntry& entry = *current_;
  entry.entry = step.entry;
  entry.target = std::move(step.target);
  entry.backup = step.backup;
  entry.expected = step.expected;
  if (entry.expected) entry.digest.emplace();
  // A refused name is still decoded and checked, into nothing.
  if (!entry.target) return {};
  fs::path temp_path = *entry.target;
  temp_path += kExtractTempSuffix;
  release_held(temp_path);
  // Made afresh, exclusively: whatever stands there (a leftover of an
  // interrupted run, or a link planted there) is never written through.
  auto out = create_fresh_making_folders(temp_path);
  if (!out) return fail(out.error());
  entry.out = std::move(*out);
  entry.temp.emplace(std::move(temp_path));
  return {};
}

// After a failed write the rest is only checksummed; the first error stands.
void EntryWriter::write(const std::uint8_t* data, std::size_t size) {
  OpenEntry& entry = *current_;
  entry.crc = libdeflate_crc32(entry.crc, data, size);
  if (entry.digest) entry.digest->update(std::span(data, size));
  if (entry.written && entry.out && size > 0) {
    entry.written = write_all(entry.out, std::as_bytes(std::span(data, size)), entry.temp->path());
  }
}

// Checks the entry and puts it in place. A write error comes first: it
// concerns earlier bytes than any failure the decoding side saw since.
Status EntryWriter::end(const Step& step) {
  OpenEntry& entry = *current_;
  const ZipEntry& zip = *entry.entry;
  if (!entry.written) return entry.written;
  if (!step.outcome) return step.outcome;
  if (step.produced != zip.uncompressed_size) return fail(size_mismatch(zip));
  if (entry.crc != zip.crc32) return fail(EngineError::integrity(fmt::format("{}: crc32 mismatch", zip.name)));
  if (entry.expected && !same_digest(entry.digest->finish_hex(), entry.expected->sha256)) {
    return fail(EngineError::integrity(fmt::format("{}: sha256 mismatch", entry.expected->path)));
  }
  if (!entry.target) return fail(entry.target.error());

  // A write error may surface only at close.
  if (Status closed = close_checked(entry.out, entry.temp->path()); !closed) return closed;
  if (hold_) {
    held_index_.insert_or_assign(entry.temp->path().native(), held_.size());
    held_.push_back(HeldEntry{std::move(*entry.temp), std::move(*entry.target), entry.backup});
    entry.temp.reset();
    return {};
  }
  return put_in_place(*entry.temp, *entry.target, entry.backup);
}

// A held entry whose temporary is about to be made again (the same name
// twice in one archive) gives it up: the later entry replaces it.
void EntryWriter::release_held(const fs::path& temp_path) {
  if (!hold_) return;
  const auto it = held_index_.find(temp_path.native());
  if (it == held_index_.end()) return;
  held_[it->second].temp.committed();  // the file is replaced by the caller, not removed twice
  held_index_.erase(it);
}

void EntryWriter::failure(EngineError error) {
  current_.reset();
  error_ = std::move(error);
  failed_.store(true, std::memory_order_relaxed);
}

}  // namespace qx::zip
