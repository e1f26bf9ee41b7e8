/*
 * Wraps the system calls that describe, lock, open and read files, so that a signal interrupting
 * an open, a lock or a read leads to a retry instead of a failure. The metadata reads end in one
 * conversion from the system's record and give nullopt on failure, while locks, folder opens and
 * reads return an error built from the path and errno. The tree reader keeps state between calls:
 * the folder it entered last stays open, and further files in that folder are looked up relative
 * to it.
 */
#include "base/file_meta.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace qx {

namespace {

// Times before the epoch come out right because tv_nsec counts forward from tv_sec: half a second
// before it is tv_sec -1 and tv_nsec 500'000'000, giving -500'000'000.
std::int64_t nanoseconds(const struct timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

FileMeta meta_of(const struct stat& st) {
  return FileMeta{.regular = S_ISREG(st.st_mode),
                  .folder = S_ISDIR(st.st_mode),
                  .link = S_ISLNK(st.st_mode),
                  .size = static_cast<std::uint64_t>(st.st_size),
                  .device = static_cast<std::uint64_t>(st.st_dev),
                  .inode = static_cast<std::uint64_t>(st.st_ino),
                  .links = static_cast<std::uint64_t>(st.st_nlink),
                  .mtime_ns = nanoseconds(st.st_mtim),
                  .ctime_ns = nanoseconds(st.st_ctim)};
}

// open(2) with EINTR retried; -1 with errno set on failure.
int open_retrying(const char* path, int flags, unsigned mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Rounds down: 1'999'999 ns gives 1. The negative case returns first because the cast to unsigned
// would turn it into a huge time.
std::uint64_t FileMeta::mtime_ms() const {
  if (mtime_ns < 0) return 0;
  return static_cast<std::uint64_t>(mtime_ns) / 1'000'000;
}

std::optional<FileMeta> file_meta(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return meta_of(st);
}

std::optional<FileMeta> file_meta_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return meta_of(st);
}

std::optional<FileMeta> file_meta(const UniqueFd& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::nullopt;
  return meta_of(st);
}

// A link whose target is gone counts as absent here, since stat follows it and fails with ENOENT;
// the nofollow variant finds the link itself and returns false.
bool surely_absent(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool surely_absent_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool is_mount_point(const std::filesystem::path& folder) {
  const std::optional<FileMeta> self = file_meta(folder);
  const std::optional<FileMeta> above = file_meta(folder / "..");
  if (!self || !above) return false;
  // The second test is for the top of the tree, where ".." leads back to the same folder: device
  // and inode both match, though no other device lies above.
  return above->device != self->device || above->inode == self->inode;
}

TreeMetaReader::TreeMetaReader(std::string root_prefix)
    : path_(std::move(root_prefix)), prefix_size_(path_.size()) {}

// Splits at the last '/': "a/b.txt" enters "a" and looks up "b.txt" there, while "b.txt" alone
// enters the root with an empty parent.
std::optional<FileMeta> TreeMetaReader::read(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view parent =
      slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
  enter(parent);
  struct stat st {};
  if (!folder_) {
    // No folder to look in; with no descriptor to spare the whole path is
    // read instead, so a shortage never makes a file missing.
    if (!short_of_descriptors_) return std::nullopt;
    // Cuts path_ back to the root prefix first, because enter() left the parent folder appended to
    // it.
    path_.resize(prefix_size_);
    path_ += path;
    if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
    return meta_of(st);
  }
  // A safe path has no empty component: the name after the last '/' is
  // never empty.
  const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  if (::fstatat(folder_.get(), name, &st, 0) != 0) return std::nullopt;
  return meta_of(st);
}

void TreeMetaReader::enter(std::string_view parent) {
  // A failed open is remembered as well: later files of the same parent are answered from folder_
  // and short_of_descriptors_ without another try. entered_ is needed because parent_ starts out
  // empty, which is also the name of the root.
  if (entered_ && parent == parent_) return;
  parent_.assign(parent);
  entered_ = true;
  path_.resize(prefix_size_);
  path_ += parent;
  // With an empty prefix and an empty parent there is nothing to open, so the working folder is
  // named explicitly.
  if (path_.empty()) path_ = ".";
  const int fd = open_retrying(path_.c_str(), O_PATH | O_DIRECTORY);
  // Read errno before the reset below, which may close the previous folder and change it.
  short_of_descriptors_ = fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM);
  folder_.reset(fd);
}

Status lock_exclusive(const UniqueFd& file, const std::filesystem::path& path) {
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(io_error(path, errno));
  }
  return {};
}

Result<bool> try_lock_exclusive(const UniqueFd& file, const std::filesystem::path& path) {
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail(io_error(path, errno));
  }
  return true;
}

Result<UniqueFd> open_folder(const std::filesystem::path& path) {
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(io_error(path, errno));
  return UniqueFd(fd);
}

std::optional<UniqueFd> open_regular_read(const std::filesystem::path& path) {
  // Checking the name first keeps devices and pipes from being opened at all; the flags and the
  // second check cover a path swapped in between.
  if (const std::optional<FileMeta> named = file_meta_nofollow(path); !named || !named->regular) return std::nullopt;
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  if (const std::optional<FileMeta> opened = file_meta(fd); !opened || !opened->regular) return std::nullopt;
  return fd;
}

Result<std::size_t> read_some(const UniqueFd& file, std::span<char> out, const std::filesystem::path& path) {
  while (true) {
    const ssize_t n = ::read(file.get(), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(io_error(path, errno));
  }
}

// Each short read moves the window on: 10 bytes wanted at offset 100 with 4 delivered leaves 6
// wanted at 104. An empty `out` succeeds without touching the file.
Status read_exact_at(const UniqueFd& file, std::span<std::byte> out, std::uint64_t offset,
                     const std::filesystem::path& path) {
  while (!out.empty()) {
    // off_t is signed, so a larger offset would turn negative in the cast; it is reported as the
    // end of the file instead.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) break;
    const ssize_t n = ::pread(file.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(path, errno));
    }
    if (n == 0) break;
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  if (out.empty()) return {};
  return fail(EngineError::io(fmt::format("{}: unexpected end of file", path.string())));
}

std::optional<std::string> cannot_create_file_in(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / fmt::format(".quillarc-write-check-{}", ::getpid());
  // O_EXCL makes success prove that a new entry was made, not that an existing file could be
  // opened.
  UniqueFd fd(open_retrying(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!fd) return std::string(std::strerror(errno));
  fd.reset();
  (void)::unlink(probe.c_str());
  return std::nullopt;
}

}  // namespace qx
