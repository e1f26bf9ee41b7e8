/*
 * Runs the publisher tool as a child process, waits for it to end and turns a failed start or an
 * unsuccessful exit into an exception.
 */
#include "support/publisher.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

extern char** environ;

namespace qx::test {

std::filesystem::path publisher_path() {
#ifdef QX_PUBLISHER
  return std::filesystem::path(QX_PUBLISHER);
#else
  return std::filesystem::path(QX_BINARY_DIR) / "tests" / "tools" / "qx-publish";
#endif
}

void run_publisher(const std::vector<std::string>& args) {
  std::vector<std::string> all{publisher_path().string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into `all`, which must not change until the spawn is done.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + all[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal counts as failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("publisher failed");
}

}  // namespace qx::test
