#include "records/gate_lock.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file_meta.hpp"
#include "base/util.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

// The gate locks this process holds, by the gate folder's identity, with the
// number of jobs sharing each. A flock belongs to one open file description:
// the process keeps one per gate, so that its own jobs do not lock each
// other out while another process is refused.
struct GateHold {
  UniqueFd folder;
  unsigned holders = 0;
};

struct GateHolds {
  std::mutex mu;
  std::map<std::pair<std::uint64_t, std::uint64_t>, GateHold> by_file;
};

// One table per process, as the system's locks are held per process.
GateHolds& gate_holds() {
  static GateHolds locks;
  return locks;
}

bool has_name_suffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "<file>.qxpart.<digits>": the stem of a piece's second copy
// (second_copy_path).
bool is_second_copy_name(std::string_view stem) {
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == stem.size()) return false;
  const std::string_view index = stem.substr(dot + 1);
  if (index.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return has_name_suffix(stem.substr(0, dot), kStagingSuffix);
}

// What an interrupted run of this program leaves behind: a ledger whose
// staging file is gone, a ledger's temporary file, a piece's second copy,
// or an archive entry's temporary file beside a file of the release.
bool is_run_leftover(const fs::path& gate, const fs::path& path, const ReleasePath& release_path) {
  const std::string name = path.filename().string();
  const std::string ledger_suffix = std::string(kStagingSuffix) + std::string(kLedgerSuffix);
  if (has_name_suffix(name, kExtractTempSuffix)) {
    if (has_name_suffix(name, ledger_suffix + std::string(kExtractTempSuffix))) return true;
    if (is_second_copy_name(name.substr(0, name.size() - kExtractTempSuffix.size()))) return true;
    const std::string relative = path.lexically_relative(gate).generic_string();
    return release_path && release_path(relative.substr(0, relative.size() - kExtractTempSuffix.size()));
  }
  if (!has_name_suffix(name, ledger_suffix)) return false;
  fs::path staging = path;
  staging.replace_filename(name.substr(0, name.size() - kLedgerSuffix.size()));
  return surely_absent_nofollow(staging);
}

void remove_run_leftovers(const fs::path& gate, const ReleasePath& release_path) {
  std::error_code error;
  fs::recursive_directory_iterator it(gate, fs::directory_options::skip_permission_denied, error), end;
  for (; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (it.depth() == 0 && path.filename() == kStateFolderName) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code type_error;
    if (it->is_directory(type_error) && !it->is_symlink(type_error)) continue;
    if (is_run_leftover(gate, path, release_path)) remove_file_quietly(path);
  }
}

}  // namespace

GateLock::GateLock(GateLock&& other) noexcept
    : device_(other.device_), inode_(other.inode_), first_(other.first_), held_(std::exchange(other.held_, false)) {}

GateLock& GateLock::operator=(GateLock&& other) noexcept {
  if (this != &other) {
    release();
    device_ = other.device_;
    inode_ = other.inode_;
    first_ = other.first_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

GateLock::~GateLock() { release(); }

void GateLock::release() {
  if (!std::exchange(held_, false)) return;
  GateHolds& locks = gate_holds();
  std::lock_guard lock(locks.mu);
  auto it = locks.by_file.find({device_, inode_});
  if (it != locks.by_file.end() && --it->second.holders == 0) locks.by_file.erase(it);  // closing lets go
}

Result<GateLock> GateLock::take(const fs::path& gate) {
  std::error_code made;
  fs::create_directories(gate, made);
  if (made) return fail(io_error(gate, made));
  return lock_folder(gate);
}

Result<GateLock> GateLock::take_existing(const fs::path& gate) { return lock_folder(gate); }

Result<GateLock> GateLock::lock_folder(const fs::path& gate) {
  Result<UniqueFd> folder = open_folder(gate);
  if (!folder) return fail(folder.error());
  const std::optional<FileMeta> meta = file_meta(*folder);
  if (!meta) return fail(io_error(gate, errno));

  GateHolds& locks = gate_holds();
  std::lock_guard lock(locks.mu);
  const std::pair key{meta->device, meta->inode};
  if (auto it = locks.by_file.find(key); it != locks.by_file.end()) {
    ++it->second.holders;
    return GateLock(meta->device, meta->inode, false);
  }
  Result<bool> locked = try_lock_exclusive(*folder, gate);
  if (!locked) return fail(locked.error());
  if (!*locked) return fail(EngineError::other(gate_in_use_text(gate)));
  locks.by_file.emplace(key, GateHold{std::move(*folder), 1});
  return GateLock(meta->device, meta->inode, true);
}

std::string gate_in_use_text(const fs::path& gate) {
  return fmt::format("another program is working in the gate {}: only one can use a gate at a time", gate.string());
}

Result<GateLock> begin_gate_run(const fs::path& gate, const ReleasePath& release_path) {
  auto lock = GateLock::take(gate);
  if (lock && lock->first()) remove_run_leftovers(gate, release_path);
  return lock;
}

}  // namespace qx
