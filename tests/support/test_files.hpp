// Small file and shell helpers shared by the tests: a temp folder that cleans
// up after itself, whole-file reads and writes, hex, and running a command.
// Failures of the helpers themselves throw: a test that cannot set up its
// fixture should stop at once rather than check against a half-made one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qx::test {

// A fresh folder under the system temp folder (mkdtemp, named
// "<prefix>-XXXXXX"); removed with everything in it when the object goes
// away, even when a test left it read-only.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qx-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file, creating its folders.
void put_file(const std::filesystem::path& path, std::string_view data);
// The whole file; empty when it cannot be read.
std::string get_file(const std::filesystem::path& path);

// The bytes of lower-case or upper-case hex (`hex` must be well-formed);
// base/sha256.hpp has the other way.
std::string from_hex(std::string_view hex);

// `path` in single quotes for /bin/sh, quotes inside it escaped.
std::string shell_quote(const std::filesystem::path& path);
// Runs `command` with /bin/sh and returns its standard output (empty when it
// cannot be started).
std::string run_output(const std::string& command);
// Runs `command` with /bin/sh; its exit status, or -1 when it did not exit.
int run_status(const std::string& command);

// The process's limit on open descriptors set so that only `spare` more can
// be opened, for as long as the value lives; the limit it found comes back
// after. set() is false when the limit could not be read or set.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) : spare_(spare) {}
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit();
  bool set();

 private:
  int spare_;
  bool lowered_ = false;
  unsigned long long before_ = 0;  // the soft limit found
};

}  // namespace qx::test
