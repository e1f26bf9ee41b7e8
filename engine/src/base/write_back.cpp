#include "base/write_back.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/util.hpp"

namespace qx {

void start_write_back(const UniqueFd& file) {
  // Length 0: from the offset to the end of the file.
  (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void start_write_back(const UniqueFd& file, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;  // 0 would mean the whole rest of the file
  (void)::sync_file_range(file.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Status flush_file_system(const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_error(dir, errno));
  const UniqueFd held(fd);
  if (::syncfs(held.get()) != 0) return fail(io_error(dir, errno));
  return {};
}

}  // namespace qx
