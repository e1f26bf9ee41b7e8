// Feeds arbitrary bytes to the zip extractor as an archive file: the
// directory reader, the local headers, both methods, the size and CRC checks
// and the path check all see hostile input. Every run starts from an empty
// destination; the file size limit keeps a decompression bomb off the disk.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/job_control.hpp"
#include "base/util.hpp"
#include "zip/zipx.hpp"

namespace {

namespace fs = std::filesystem;

fs::path& work_dir() {
  static fs::path dir;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "zip_fuzz.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) abort();
  work_dir() = pattern;
  // A write past the limit fails with EFBIG instead of killing the process.
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{64u << 20, 64u << 20};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = work_dir() / "in.zip";
  const fs::path out = work_dir() / "out";
  if (!qx::write_file(archive, std::string_view(reinterpret_cast<const char*>(data), size))) abort();
  qx::JobProgress progress;
  auto result = qx::extract_zip(archive, out, {"keep.txt"}, {"a.txt", "b/c.txt"}, &progress);
  // Every entry is counted, kept or not, when the run gets through.
  if (result && progress.extract_done.load() != progress.extract_total.load()) abort();
  // Whatever the entry names, nothing written may carry a control character
  // or a working name (a failed entry leaves no ".qxtmp" either).
  std::error_code ec;
  for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const char c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) abort();
    }
    if (name.ends_with(".qxtmp") || name.ends_with(".qxpart") || name == ".quillarc") abort();
  }
  ec.clear();
  fs::remove_all(out, ec);
  return 0;
}
