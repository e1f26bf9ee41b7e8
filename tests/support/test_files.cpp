/*
 * Implements the tests' fixture helpers with POSIX calls and standard file streams. A path goes
 * through shell_quote before it is put into a command, which run_output or run_status then gives
 * to the shell. The two classes change something outside themselves, a folder or a process limit,
 * and undo it in their destructors.
 */
#include "support/test_files.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qx::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Deleting entries needs write and search rights on the folder, so the owner's are added back
  // first. The error_code overloads report failure through ec, so the destructor does not throw
  // for it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void put_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string get_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string from_hex(std::string_view hex) {
  std::string out;
  // Two digits make one byte: "0aFF" gives 0x0A, 0xFF. A last odd digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string shell_quote(const fs::path& path) {
  std::string out = "'";
  // Single quotes have no escape in sh, so a quote closes the string, adds \' and reopens it: a'b
  // becomes 'a'\''b'.
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

int run_status(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

DescriptorLimit::~DescriptorLimit() {
  if (!lowered_) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = static_cast<rlim_t>(before_);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool DescriptorLimit::set() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // dup returns the lowest free number, and the limit is one above the highest number allowed.
  // With 5 free and spare_ 2 the limit becomes 7, leaving 5 and 6.
  const int lowest_free = ::dup(0);
  if (lowest_free < 0) return false;
  ::close(lowest_free);
  before_ = limit.rlim_cur;
  limit.rlim_cur = static_cast<rlim_t>(lowest_free + spare_);
  lowered_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  return lowered_;
}

}  // namespace qx::test
