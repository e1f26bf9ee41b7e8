/*
 * Maps paths to digests by way of row numbers: rows below files_.size() belong to the listed
 * files, later ones to paths that set() added to others_. A lookup turns a path into a row through
 * slots_, then others_, and the row's entry in states_ says whether it has no digest, the digest
 * its file lists, or one kept in digests_. Queries and comparison read that state first, so every
 * change of a digest must leave states_ and digests_ in step.
 */
#include "sync/scan_result.hpp"

#include <functional>

namespace qx {
namespace {

std::size_t slot_of(std::string_view key, std::size_t slots) {
  // The mask replaces a modulo and needs a power of two: hash 37 in 16 slots gives 37 & 15 = 5.
  return std::hash<std::string_view>{}(key) & (slots - 1);
}

// True when row `from` of `digests` holds exactly the text `listed`.
bool holds(const DigestColumn& digests, std::size_t from, const DigestText& listed) {
  if (const auto* raw = listed.raw()) {
    const auto* theirs = digests.raw(from);
    return theirs != nullptr && *theirs == *raw;
  }
  return digests.equals(from, listed.str());
}

}  // namespace

Result<ScanResult> ScanResult::over(std::span<const FileEntry> files) {
  // Row numbers must stay below the two values states_ reserves. The bound also keeps the
  // constructor's 32-bit row counter from wrapping before it reaches the end.
  if (files.size() >= kListed) return fail(EngineError::other("scan result full"));
  return ScanResult(files);
}

ScanResult::ScanResult(std::span<const FileEntry> files) : files_(files) {
  // Doubling keeps the mask valid and at least half the slots empty, so each probe meets an empty
  // slot and ends. 8 files fit in 16 slots, 9 files take 32.
  std::size_t size = 16;
  while (size < files.size() * 2) size *= 2;
  slots_.assign(size, kNone);
  states_.assign(files.size(), kNoDigest);
  for (std::uint32_t row = 0; row < files.size(); ++row) {
    const std::string_view path = files[row].path;
    std::size_t slot = slot_of(path, size);
    while (slots_[slot] != kNone && files[slots_[slot]].path != path) slot = (slot + 1) & (size - 1);
    // A repeated row gets no slot, so find() cannot return it. For paths a, b, a the slots hold
    // rows 0 and 1, distinct_files_ is 2 and file_row(2) gives 0.
    if (slots_[slot] != kNone) {
      repeats_ = true;  // the first row keeps the key
      continue;
    }
    slots_[slot] = row;
    ++distinct_files_;
  }
}

void ScanResult::reserve(std::size_t paths, std::size_t path_bytes) {
  others_.reserve(paths, path_bytes);
  states_.reserve(files_.size() + paths);
  digests_.reserve(paths);
}

std::uint32_t ScanResult::find(std::string_view path) const {
  // A default-constructed result has no slots, and probing would index an empty vector.
  if (!slots_.empty()) {
    for (std::size_t slot = slot_of(path, slots_.size());; slot = (slot + 1) & (slots_.size() - 1)) {
      const std::uint32_t row = slots_[slot];
      if (row == kNone) break;
      if (files_[row].path == path) return row;
    }
  }
  const std::uint32_t other = others_.find(path);
  // With 3 listed files, row 1 of others_ becomes row 4 here; key() undoes the shift.
  return other == kNone ? kNone : static_cast<std::uint32_t>(files_.size() + other);
}

std::string_view ScanResult::key(std::uint32_t row) const {
  return row < files_.size() ? std::string_view(files_[row].path)
                             : others_.key(static_cast<std::uint32_t>(row - files_.size()));
}

// Reuses the digests_ row a path already has, else adds one. The state points there before the
// digest is stored, so a caller whose store fails must go through refused().
std::size_t ScanResult::own_digest_row(std::uint32_t row) {
  if (states_[row] < kListed) return states_[row];
  digests_.add();
  states_[row] = static_cast<std::uint32_t>(digests_.size() - 1);
  return states_[row];
}

Result<std::uint32_t> ScanResult::set(std::string_view path, std::optional<std::string_view> digest) {
  std::uint32_t row = find(path);
  if (row == kNone) {
    if (files_.size() + others_.size() >= kListed) return fail(EngineError::other("scan result full"));
    const auto inserted = others_.insert(path);
    if (!inserted) return fail(inserted.error());
    row = static_cast<std::uint32_t>(files_.size() + inserted->first);
    // states_ grows together with others_, since both are indexed by the same row.
    states_.push_back(kNoDigest);
  }
  if (!digest) {
    // The row keeps its place in digests_ and only its content becomes none. A state below kListed
    // therefore does not prove a digest, which is why has_digest() asks digests_ too.
    if (states_[row] < kListed) {
      (void)digests_.set(states_[row], std::nullopt);  // none takes no text
    } else {
      states_[row] = kNoDigest;
    }
  } else if (row < files_.size() && files_[row].sha256.equals(*digest)) {
    states_[row] = kListed;
  } else if (Status kept = digests_.set(own_digest_row(row), *digest); !kept) {
    return fail(refused(row, kept.error()));
  }
  return row;
}

Status ScanResult::set_row(std::uint32_t row, const DigestColumn& digests, std::size_t from) {
  if (row < files_.size() && holds(digests, from, files_[row].sha256)) {
    states_[row] = kListed;
    return {};
  }
  // A none for a row without a digests_ entry is recorded in the state alone, so missing files add
  // nothing to digests_.
  if (!digests.has(from) && states_[row] >= kListed) {
    states_[row] = kNoDigest;
    return {};
  }
  if (Status kept = digests_.copy_from(own_digest_row(row), digests, from); !kept) {
    return fail(refused(row, kept.error()));
  }
  return {};
}

EngineError ScanResult::refused(std::uint32_t row, EngineError error) {
  states_[row] = kNoDigest;
  return error;
}

std::optional<std::string> ScanResult::digest_of(std::uint32_t row) const {
  const std::uint32_t state = states_[row];
  if (state == kNoDigest) return std::nullopt;
  // kListed is given only to rows below files_.size(), so this index is in range.
  if (state == kListed) return files_[row].sha256.str();
  return digests_.get(state);
}

std::optional<std::string> ScanResult::digest(std::string_view path) const {
  const std::uint32_t row = find(path);
  if (row == kNone) return std::nullopt;
  return digest_of(row);
}

bool ScanResult::has_digest(std::string_view path) const {
  const std::uint32_t row = find(path);
  if (row == kNone) return false;
  const std::uint32_t state = states_[row];
  return state == kListed || (state != kNoDigest && digests_.has(state));
}

bool ScanResult::maps_to(std::string_view path, std::string_view digest) const {
  const std::uint32_t row = find(path);
  if (row == kNone) return false;
  const std::uint32_t state = states_[row];
  if (state == kListed) return files_[row].sha256.equals(digest);
  // kNoDigest must be ruled out first, or it would be used as a row number of digests_.
  return state != kNoDigest && digests_.equals(state, digest);
}

bool ScanResult::maps_to(std::string_view path, const DigestText& digest) const {
  const std::uint32_t row = find(path);
  if (row == kNone) return false;
  const std::uint32_t state = states_[row];
  if (state == kListed) return files_[row].sha256 == digest;
  return state != kNoDigest && holds(digests_, state, digest);
}

bool ScanResult::operator==(const ScanResult& other) const {
  // With equal key counts, finding every key of this side in the other proves the key sets equal,
  // so no pass the other way is needed.
  if (size() != other.size()) return false;
  const auto rows = static_cast<std::uint32_t>(files_.size() + others_.size());
  for (std::uint32_t row = 0; row < rows; ++row) {
    // Repeated rows are skipped because set() updates the first row only, and their own states may
    // be out of date.
    if (!is_key_row(row)) continue;
    const std::uint32_t theirs = other.find(key(row));
    if (theirs == kNone || digest_of(row) != other.digest_of(theirs)) return false;
  }
  return true;
}

}  // namespace qx
