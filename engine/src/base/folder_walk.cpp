/*
 * Classifies, lists and removes directory entries, either by full path or by name relative to a
 * folder held open. Going down one level yields another held folder, so a walk keeps working on
 * the folders it opened even when paths above them are renamed.
 */
#include "base/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace qx {

namespace {

// `named` must come from a read that did not follow links, or the link case is never reached. A
// negative `folder` means `name` is a path of its own. A link to a folder and a link whose target
// is missing both give Other, not Folder or Missing.
EntryKind kind_from(const struct stat& named, int folder, const char* name) {
  if (S_ISREG(named.st_mode)) return EntryKind::File;
  if (S_ISDIR(named.st_mode)) return EntryKind::Folder;
  if (!S_ISLNK(named.st_mode)) return EntryKind::Other;
  struct stat target {};
  const int read = folder >= 0 ? ::fstatat(folder, name, &target, 0) : ::stat(name, &target);
  return read == 0 && S_ISREG(target.st_mode) ? EntryKind::FileLink : EntryKind::Other;
}

}  // namespace

std::optional<HeldFolder> HeldFolder::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  return HeldFolder(UniqueFd(fd));
}

// O_NOFOLLOW guards only the last component, so `name` has to be a single entry name without a
// '/'.
std::optional<HeldFolder> HeldFolder::enter(const std::string& name) const {
  int fd;
  do {
    fd = ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  return HeldFolder(UniqueFd(fd));
}

EntryKind HeldFolder::kind_of(const std::string& name) const {
  struct stat named {};
  if (::fstatat(fd_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Missing;
  return kind_from(named, fd_.get(), name.c_str());
}

// The duplicate shares its read position with fd_, so the stream is rewound before reading;
// otherwise a second call would start where the first one ended.
std::vector<std::string> HeldFolder::names() const {
  std::vector<std::string> names;
  const int copy = ::dup(fd_.get());  // closedir closes the descriptor it is given
  if (copy < 0) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy), ::closedir);
  if (!stream) {
    ::close(copy);
    return names;
  }
  ::rewinddir(stream.get());
  while (dirent* entry = ::readdir(stream.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

// Without AT_REMOVEDIR, unlinkat refuses a folder, so this cannot remove one by mistake.
bool HeldFolder::remove_file(const std::string& name) const { return ::unlinkat(fd_.get(), name.c_str(), 0) == 0; }

bool HeldFolder::remove_empty_folder(const std::string& name) const {
  return ::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

EntryKind entry_kind_at(const std::filesystem::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return EntryKind::Missing;
  return kind_from(named, -1, path.c_str());
}

bool remove_empty_folder_at(const std::filesystem::path& path) { return ::rmdir(path.c_str()) == 0; }

}  // namespace qx
