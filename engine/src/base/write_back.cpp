#include "base/write_back.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/util.hpp"

namespace qx {

void start_write_back(const UniqueFd& file) {
  // Length 0: from the offset to the end of the file.
  (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

GatheredWrites::GatheredWrites(const UniqueFd& file, std::uint64_t offset, std::uint64_t expected,
                               std::filesystem::path path)
    : file_(file), offset_(offset), expected_(expected), path_(std::move(path)) {}

Status GatheredWrites::add(std::string_view chunk) {
  // A chunk as large as a write worth making goes to the file as it is:
  // gathering it would only copy it once more.
  if (gathered_.empty() && chunk.size() >= kDirectBytes) {
    if (auto written = write_all_at(file_, chunk, offset_, path_); !written) return written;
    offset_ += chunk.size();
    return {};
  }
  // Sized once, when small chunks first come, for the writes they make up.
  if (gathered_.capacity() < kGatherBytes) gathered_.reserve(static_cast<std::size_t>(std::min(expected_, kGatherBytes)));
  gathered_.append(chunk);
  return gathered_.size() >= kGatherBytes ? finish() : Status{};
}

Status GatheredWrites::finish() {
  if (gathered_.empty()) return {};
  if (auto written = write_all_at(file_, gathered_, offset_, path_); !written) return written;
  offset_ += gathered_.size();
  gathered_.clear();
  return {};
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
