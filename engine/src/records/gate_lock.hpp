// One program per gate: a job that changes a gate holds the gate's lock, an
// exclusive advisory lock (flock) on the gate folder itself, from its start
// to its end. Another program's job on the same gate is refused; the jobs of
// this program share one hold, as they already keep out of each other's way
// (one job per product, records merged under the record lock, which the
// record writers take on the state folder ".quillarc" for the moment of a
// write and which never meets this one).
//
// The system lets go of the lock when the process ends, however it ends.
#pragma once

#include <cstdint>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qx {

class GateLock {
 public:
  GateLock(GateLock&& other) noexcept;
  GateLock& operator=(GateLock&& other) noexcept;
  GateLock(const GateLock&) = delete;
  GateLock& operator=(const GateLock&) = delete;
  ~GateLock();

  // Takes the lock of `gate`, making the folder (with missing parents) when
  // missing; the same folder reached by another path is the same gate.
  // While another process holds the lock, fails at once (kind Other) with
  // gate_in_use_text; a folder that cannot be made or opened fails with
  // kind Io. Any thread may call.
  static Result<GateLock> take(const std::filesystem::path& gate);
  // take for a writer that must not bring back a gate folder that is gone
  // (a deletion, a record written beside the files): a missing folder fails
  // with kind Io (ENOENT) and nothing is made.
  static Result<GateLock> take_existing(const std::filesystem::path& gate);

  // True when this hold took the lock, rather than joining a hold of another
  // job of this process: no job of this program was working in the gate.
  bool first() const { return first_; }

 private:
  GateLock(std::uint64_t device, std::uint64_t inode, bool first) : device_(device), inode_(inode), first_(first), held_(true) {}
  static Result<GateLock> lock_folder(const std::filesystem::path& gate);
  void release();

  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  bool first_ = false;
  bool held_ = false;  // false once moved from
};

// "another program is working in the gate {gate}: only one can use a gate at a time"
std::string gate_in_use_text(const std::filesystem::path& gate);

// Tells whether a gate-relative path ('/'-separated) is a file of the
// release a run installs: its "<path>.qxtmp" is then that run's own.
using ReleasePath = std::function<bool(std::string_view relative)>;

// The start of a run that changes `gate`: takes its lock (GateLock::take)
// and, when no other job of this program is working there (first()),
// removes what an interrupted run of this program left, anywhere in the gate
// outside its state folder: every download ledger ("<file>.qxpart.ledger")
// whose staging file ("<file>.qxpart") is gone, every ledger's temporary
// file ("<file>.qxpart.ledger.qxtmp"), every second copy of a piece
// ("<file>.qxpart.<index>.qxtmp"), and the temporary file of an archive
// entry ("<file>.qxtmp") when `release_path` names <file>. Other ".qxtmp"
// files are another writer's (the patcher unpacking into a folder inside
// the gate) and stay. Links to folders are not followed; removal failures
// are ignored.
Result<GateLock> begin_gate_run(const std::filesystem::path& gate, const ReleasePath& release_path);

}  // namespace qx
