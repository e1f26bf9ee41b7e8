/*
 * Wraps POSIX file calls so that failures come back as values naming the path, and builds path
 * checks, whole-file reads, copies and replacements on them. A replacement writes a temporary
 * file, flushes it if asked, closes it and only then renames it onto the target, so the target
 * name leads to the old content or the complete new one. Reads size their buffer from the file's
 * metadata but still go on to end of file or a limit. Descriptors travel in UniqueFd, which closes
 * the one it holds when it is given another.
 */
#include "base/util.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/file_meta.hpp"
#include "base/test_points.hpp"

namespace qx {

// ---- Safe paths ------------------------------------------------------------

namespace {

bool is_control(char c) {
  // Where char is signed, bytes from 0x80 up would compare as negative and count as control
  // characters, so names with UTF-8 letters would be refused without this cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Folds only A to Z and ignores the locale; bytes of multi-byte characters must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ends_with_ascii_nocase(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && equals_ascii_nocase(name.substr(name.size() - suffix.size()), suffix);
}

bool is_working_name(std::string_view last) {
  // One ledger suffix is taken off first, so the ledger of a staging or temporary file counts as a
  // working name too, while the ledger suffix by itself does not make one.
  if (ends_with_ascii_nocase(last, kLedgerSuffix)) last.remove_suffix(kLedgerSuffix.size());
  return ends_with_ascii_nocase(last, kStagingSuffix) || ends_with_ascii_nocase(last, kExtractTempSuffix);
}

// Keeps an error message on one line whatever the path holds: byte 0x1b becomes the four
// characters \x1b. A backslash already in the path is not doubled, so the result is for reading
// and cannot be turned back reliably.
std::string escaped_for_display(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

EngineError unsafe_path_error(std::string_view path) {
  return EngineError::other(fmt::format("unsafe path: {}", escaped_for_display(path)));
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // Refused anywhere in the path, because other systems read a backslash as a separator and a
  // colon as part of a drive name.
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  if (std::any_of(path.begin(), path.end(), is_control)) return false;
  std::size_t start = 0;
  while (true) {
    // Walks the parts between slashes. For "a/../b" the first part is "a", start moves to 2 and
    // the second part ".." is refused. For "a/" start moves to 2, the end of the text, and the
    // empty part there is refused, as is the one inside "a//b".
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    // The state folder is reserved only at the top of the tree, in any letter case; deeper down
    // the same name is allowed.
    if (start == 0 && equals_ascii_nocase(part, kStateFolderName)) return false;
    // Working names are refused only for the last part, so a folder along the way may carry such a
    // suffix.
    if (slash == std::string_view::npos) return !is_working_name(part);
    start = slash + 1;
  }
}

Result<std::filesystem::path> safe_relative_path(std::string_view path) {
  // Checked, the text is already a relative path of plain names joined by
  // single slashes.
  if (!is_safe_relative_path(path)) return fail(unsafe_path_error(path));
  return std::filesystem::path(path);
}

// ---- File descriptors ------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The source gives up its descriptor before this object takes it, so the two never own it at
  // once.
  if (this != &other) reset(other.release());
  return *this;
}

// Afterwards the caller owns the descriptor and must close it.
int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// The held descriptor is closed before the new one is stored, so the argument must not be the
// number already held.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

Result<UniqueFd> open_with(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started later. The mode matters only when
    // O_CREAT makes a new file, and the process's umask narrows it.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_error(path, errno));
  return UniqueFd(fd);
}

EngineError io_error_maybe_path(const std::filesystem::path& path, int error_number) {
  // A caller that has only a descriptor may pass an empty path; the message then carries just the
  // system's error text.
  if (path.empty()) return EngineError::io(std::strerror(error_number));
  return io_error(path, error_number);
}

}  // namespace

Result<UniqueFd> open_read(const std::filesystem::path& path) { return open_with(path, O_RDONLY); }

Result<UniqueFd> open_write(const std::filesystem::path& path, OpenWrite mode) {
  switch (mode) {
    case OpenWrite::Existing: return open_with(path, O_RDWR);
    case OpenWrite::Create: return open_with(path, O_RDWR | O_CREAT);
    case OpenWrite::CreateTruncate: return open_with(path, O_RDWR | O_CREAT | O_TRUNC);
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so staging
    // data is not written through a link into some other file.
    case OpenWrite::StagingResume: return open_with(path, O_RDWR | O_CREAT | O_NOFOLLOW);
    case OpenWrite::StagingExisting: return open_with(path, O_RDWR | O_NOFOLLOW);
  }
  return fail(EngineError::other("bad open mode"));
}

// Cuts the file or extends it; bytes added by extending read as zeros.
Status set_file_length(const UniqueFd& file, std::uint64_t length, const std::filesystem::path& path) {
  int rc;
  do {
    rc = ::ftruncate(file.get(), static_cast<off_t>(length));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(io_error_maybe_path(path, errno));
  return {};
}

Result<std::uint64_t> file_length(const UniqueFd& file, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(file.get(), &st) < 0) return fail(io_error_maybe_path(path, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Status write_all_at(const UniqueFd& file, std::span<const std::byte> data, std::uint64_t offset,
                    const std::filesystem::path& path) {
  while (!data.empty()) {
    // pwrite may take fewer bytes than offered, so data and offset advance together: of 100 bytes
    // at offset 50, if 60 are taken, the next turn writes 40 at offset 110. The descriptor's own
    // position does not move.
    const ssize_t n = ::pwrite(file.get(), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_maybe_path(path, errno));
    }
    // A write that takes nothing would loop forever; the device is as good as full.
    if (n == 0) return fail(io_error_maybe_path(path, ENOSPC));
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status write_all_at(const UniqueFd& file, std::string_view data, std::uint64_t offset,
                    const std::filesystem::path& path) {
  return write_all_at(file, std::as_bytes(std::span(data.data(), data.size())), offset, path);
}

// Writes at the descriptor's own position, which moves along, so consecutive calls put their data
// one after the other.
Status write_all(const UniqueFd& file, std::span<const std::byte> data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(file.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_maybe_path(path, errno));
    }
    if (n == 0) return fail(io_error_maybe_path(path, ENOSPC));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status sync_file(const UniqueFd& file, const std::filesystem::path& path) {
  // Flushes the bytes and the metadata needed to read them back, such as a new size, but not
  // necessarily the mode or times; copy_into uses fsync for that reason.
  if (::fdatasync(file.get()) < 0) return fail(io_error_maybe_path(path, errno));
  return {};
}

// Makes changes to the folder's entries, such as a rename, last through a power cut. The parent
// path of a bare file name is empty, and stands for the current folder.
Status sync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  auto fd = open_with(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  if (::fsync(fd->get()) < 0) return fail(io_error(dir, errno));
  return {};
}

bool path_exists(const std::filesystem::path& path) { return path_info(path).has_value(); }

bool regular_file_at(const std::filesystem::path& path) {
  const std::optional<PathInfo> info = path_info(path);
  return info && info->regular;
}

std::optional<PathInfo> path_info(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a file reports that file and a dangling link counts
  // as absent. So does a path that fails for another reason, such as a folder that may not be
  // searched.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return PathInfo{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

void remove_file_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

void remove_file_or_empty_folder_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  // The error code overload does not throw on a system error, and a folder that still has entries
  // is left as it is.
  std::filesystem::remove(path, ec);
}

// Replaces whatever file stands at target in one step. Both paths must be on the same file system,
// since rename does not copy.
Status rename_onto(const std::filesystem::path& temp, const std::filesystem::path& target) {
  before_rename(temp, target);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(io_error(target, errno));
  after_rename(temp, target);
  return {};
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  before_rename(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved at once, because building the message allocates and may change errno.
    const int error_number = errno;
    return fail(EngineError::io(
        fmt::format("rename {} to {}: {}", from.string(), to.string(), std::strerror(error_number))));
  }
  after_rename(from, to);
  return {};
}

namespace {

constexpr int kBackupNames = 99;  // "<file>.bak.1" to "<file>.bak.99" when "<file>.bak" is taken

// The backup name for `target`, or nullopt when none is free.
std::optional<std::filesystem::path> backup_name(const std::filesystem::path& target) {
  std::filesystem::path bak = target;
  bak += ".bak";
  // A regular file at the plain backup name is accepted, and the rename then replaces that older
  // backup. Something else there, such as a folder, sends the search to the numbered names.
  if (const std::optional<FileMeta> held = file_meta_nofollow(bak); !held || held->regular) return bak;
  for (int n = 1; n <= kBackupNames; ++n) {
    std::filesystem::path other = bak;
    other += fmt::format(".{}", n);
    // Numbered names must be free, so those backups are not overwritten: with a folder at "a.bak"
    // and a file at "a.bak.1", the file "a" goes to "a.bak.2".
    if (surely_absent_nofollow(other)) return other;
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> move_to_backup(const std::filesystem::path& target) {
  auto bak = backup_name(target);
  if (!bak) return fail(EngineError::io(fmt::format("{}.bak: no free backup name", target.string())));
  if (Status moved = rename_path(target, *bak); !moved) return fail(moved.error());
  return *bak;
}

Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view data,
                    Flush flush) {
  // Gathers every step that fills the temporary file, so that one place below removes it whichever
  // step fails, and the target stays untouched until all have passed.
  const auto written = [&]() -> Status {
    auto fd = create_fresh(temp);
    if (!fd) return fail(fd.error());
    if (auto st = write_all_at(*fd, data, 0, temp); !st) return st;
    // The bytes must reach the device before the rename does; otherwise a power cut could leave
    // the target's name on a file whose content never arrived.
    if (flush == Flush::Durable) {
      if (auto st = sync_file(*fd, temp); !st) return st;
    }
    return close_checked(*fd, temp);
  }();
  if (!written) {
    remove_file_quietly(temp);
    return written;
  }
  before_rename(temp, path);
  if (::rename(temp.c_str(), path.c_str()) < 0) {
    // Kept before the clean-up, whose unlink may overwrite errno.
    const int error_number = errno;
    remove_file_quietly(temp);
    return fail(io_error(path, error_number));
  }
  // The new name is an entry in the folder, which needs its own flush. If that fails, the caller
  // gets an error although the new content already stands at path.
  if (flush == Flush::Durable) return sync_folder(path.parent_path());
  return {};
}

namespace {

std::filesystem::path temp_beside(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  // Appended to the full path, so the temporary file shares the target's folder and the rename
  // stays within it.
  temp += ".tmp";
  return temp;
}

}  // namespace

Status atomic_write(const std::filesystem::path& path, std::string_view data) {
  return replace_file(path, temp_beside(path), data, Flush::Durable);
}

// Leaves out both flushes: the replacement is still one rename, but a power cut soon afterwards
// may lose the new content.
Status write_file(const std::filesystem::path& path, std::string_view data) {
  return replace_file(path, temp_beside(path), data, Flush::None);
}

namespace {

// Reads `fd` to its end into `out`, whose size is the first guess at the
// length, doubling it as needed but never past `limit` bytes; `out` ends at
// what was read. A file that fills `limit` bytes is read no further.
Status read_to_end(int fd, const std::filesystem::path& path, std::string& out, std::uint64_t limit) {
  std::size_t filled = 0;
  while (true) {
    if (filled == out.size()) {
      if (filled >= limit) break;
      // The buffer must not start empty: doubling 0 stays 0, and a read of no bytes would look
      // like the end of the file. From 65536 it grows to 131072, then 262144, up to limit.
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(out.size() * 2, limit)));
    }
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(path, errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  auto fd = open_read(path);
  if (!fd) return fail(fd.error());
  // Sized from the file's length, so a large file (a hash cache, a
  // manifest) is read straight into place; reading on to end of file still
  // catches a file that grew meanwhile or reports no length.
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size);
  }
  // The extra byte lets the read that finds the end of the file run without growing the buffer: a
  // 1000-byte file gets 1001, the first read fills 1000 and the next returns 0.
  std::string out(expected > 0 ? expected + 1 : 65536, '\0');
  if (auto read = read_to_end(fd->get(), path, out, std::numeric_limits<std::uint64_t>::max()); !read) {
    return fail(read.error());
  }
  return out;
}

Result<std::string> read_record_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // The metadata first, so nothing but a regular file is even opened; the
  // descriptor is checked again, since the path may change in between (a
  // link planted since then fails to open).
  const auto not_regular = [&] {
    return fail(EngineError::io(fmt::format("{}: not a regular file", path.string())));
  };
  // A failed lstat is not reported here; the open below meets the same path and gives the error.
  if (struct stat named {}; ::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return not_regular();
  UniqueFd fd;
  do {
    // O_NONBLOCK keeps the open from waiting for a writer should a named pipe have taken the path
    // since the check, and O_NOFOLLOW turns a link there into ELOOP. A failed try leaves -1 in fd,
    // so the next reset closes nothing and errno is still the open's.
    fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return errno == ELOOP ? not_regular() : fail(io_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error(path, errno));
  if (!S_ISREG(st.st_mode)) return not_regular();
  const auto too_large = [&] {
    return fail(EngineError::io(fmt::format("{}: larger than {} bytes", path.string(), max_bytes)));
  };
  // Refused before the buffer is made, so an oversized file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  // One byte past the limit tells a file that grew beyond it meanwhile.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  // With max_bytes 100 the limit is 101: a file that has grown to 150 is read to 101 bytes and
  // then refused. At the largest value, adding 1 wraps to 0 and max keeps the original.
  const std::uint64_t limit = std::max(max_bytes, max_bytes + 1);  // no wrap at the top
  if (auto read = read_to_end(fd.get(), path, out, limit); !read) return fail(read.error());
  if (out.size() > max_bytes) return too_large();
  return out;
}

Status set_aside_unreadable(const std::filesystem::path& path, std::uint64_t max_bytes,
                            const std::function<bool(std::string_view)>& readable) {
  const Result<std::string> text = read_record_file(path, max_bytes);
  // The callback sees the text only if the read succeeded. A file that is too large, not regular
  // or not readable goes on to be set aside like one whose text is rejected.
  if (text && readable(*text)) return {};
  struct stat st {};
  // lstat looks at the name itself, so a dangling link still counts as present and is moved aside.
  if (!text && ::lstat(path.c_str(), &st) != 0) return {};  // nothing there
  std::filesystem::path bad = path;
  bad += ".bad";
  // An earlier file under the .bad name is replaced, so only the latest one is kept.
  if (::rename(path.c_str(), bad.c_str()) != 0) return fail(io_error(bad, errno));
  return {};
}

Result<UniqueFd> create_fresh(const std::filesystem::path& path) {
  // Removes the name rather than emptying the file, so other hard links and open descriptors keep
  // the old content. O_EXCL below then fails if something takes the name again in between.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_error(path, errno));
  return open_with(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
}

Result<UniqueFd> create_memory_file(const char* name) {
  // The file has no place in a folder and vanishes with its last reference; name is only a label.
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) return fail(EngineError::io(fmt::format("memory for {}: {}", name, std::strerror(errno))));
  return fd;
}

Result<UniqueFd> create_fresh_making_folders(const std::filesystem::path& path) {
  // Opens first and repairs only on failure, so the usual case costs one call. With a missing
  // folder, attempt 0 gets ENOENT and makes the folders, and attempt 1 creates the file. A
  // leftover file takes the EEXIST way instead. A path needing both repairs succeeds on attempt 2,
  // the last one that may fail.
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return UniqueFd(fd);
    const int error_number = errno;
    if (error_number == EINTR) continue;
    if (attempt >= 2) return fail(io_error(path, error_number));
    if (error_number == EEXIST) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_error(path, errno));
    } else if (error_number == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return fail(io_error(path.parent_path(), ec));
    } else {
      return fail(io_error(path, error_number));
    }
  }
}

namespace {

// A link count of 1 means no other name leads to the same bytes, so changing them changes no
// second file.
bool lone_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

}  // namespace

bool lone_regular_file(const UniqueFd& file) {
  struct stat st {};
  return ::fstat(file.get(), &st) == 0 && lone_regular(st);
}

bool lone_regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is judged as a link and gives false.
  return ::lstat(path.c_str(), &st) == 0 && lone_regular(st);
}

bool names_open_file(const std::filesystem::path& path, const UniqueFd& file) {
  struct stat named {};
  struct stat open {};
  if (::lstat(path.c_str(), &named) != 0 || ::fstat(file.get(), &open) != 0) return false;
  // Device and inode together identify a file, and the inode cannot be reused while the descriptor
  // holds it open. A second hard link also makes the answer false, as does a failure of either
  // lookup.
  return lone_regular(named) && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

Status copy_file_bytes(const UniqueFd& from, const UniqueFd& to, std::uint64_t length,
                       const std::filesystem::path& path) {
  loff_t in = 0;
  loff_t out = 0;
  while (static_cast<std::uint64_t>(in) < length) {
    // With explicit offsets the descriptors' own positions are neither used nor moved. The call
    // may copy less than asked and advances both offsets by what it copied; 0 before length is
    // reached means the source has ended.
    const ssize_t n = ::copy_file_range(from.get(), &in, to.get(), &out,
                                        static_cast<std::size_t>(length - static_cast<std::uint64_t>(in)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(path, errno));
    if (n == 0) return fail(EngineError::io(fmt::format("{}: shorter than {} bytes", path.string(), length)));
  }
  return {};
}

Status close_checked(UniqueFd& file, const std::filesystem::path& path) {
  // Ownership is dropped before the close, so the descriptor is not closed twice even when close
  // reports an error. Some file systems report a failed write only here, which is why the result
  // is checked.
  if (::close(file.release()) != 0) return fail(io_error(path, errno));
  return {};
}

Status link_path(const std::filesystem::path& existing, const std::filesystem::path& name) {
  if (hard_links_refused() || ::link(existing.c_str(), name.c_str()) != 0) {
    // When links are refused, link was not called and errno holds nothing useful, so EPERM is
    // supplied.
    const int error_number = hard_links_refused() ? EPERM : errno;
    return fail(EngineError::io(
        fmt::format("link {} to {}: {}", existing.string(), name.string(), std::strerror(error_number))));
  }
  return {};
}

Status remove_file(const std::filesystem::path& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_error(path, errno));
  return {};
}

namespace {

Status copy_into(const UniqueFd& source, const std::filesystem::path& from, UniqueFd& target,
                 const std::filesystem::path& to, unsigned mode) {
  Result<std::uint64_t> length = file_length(source, from);
  if (!length) return fail(length.error());
  if (Status copied = copy_file_bytes(source, target, *length, to); !copied) return copied;
  // Sets the exact mode, which open could not do because the umask applies there. The descriptor
  // stays writable even if the new mode is read-only.
  if (::fchmod(target.get(), static_cast<mode_t>(mode)) != 0) return fail(io_error(to, errno));
  // fsync, not fdatasync: the mode must reach the device with the bytes.
  if (::fsync(target.get()) != 0) return fail(io_error(to, errno));
  return close_checked(target, to);
}

}  // namespace

Status copy_file_flushed(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
  // Opened before create_fresh, which removes whatever stands at the target: a missing source
  // therefore leaves the old target alone.
  Result<UniqueFd> source = open_read(from);
  if (!source) return fail(source.error());
  Result<UniqueFd> target = create_fresh(to);
  if (!target) return fail(target.error());
  Status copied = copy_into(*source, from, *target, to, mode);
  // A partial copy is not left under the final name. On success the folder itself is not flushed;
  // a caller that needs the name to last calls sync_folder.
  if (!copied) remove_file_quietly(to);
  return copied;
}

Status set_mode_flushed(const std::filesystem::path& path, unsigned mode) {
  // The check and the change below act on this one open file, so a path swapped meanwhile cannot
  // redirect them. Reading access is enough, since fchmod depends on ownership, not on how the
  // file was opened.
  Result<UniqueFd> file = open_with(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return fail(file.error());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return fail(io_error(path, errno));
  if (!S_ISREG(info.st_mode)) return fail(EngineError::io(fmt::format("{}: not a regular file", path.string())));
  if (::fchmod(file->get(), static_cast<mode_t>(mode)) != 0) return fail(io_error(path, errno));
  if (::fsync(file->get()) != 0) return fail(io_error(path, errno));
  return {};
}

}  // namespace qx
