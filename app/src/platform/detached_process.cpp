#include "platform/detached_process.hpp"

#include <spawn.h>
#include <sys/types.h>

extern char** environ;

namespace qx {

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return fail(io_error(program, rc));
  // A session of its own: the child survives the end of this process and of
  // its terminal.
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (rc == 0) rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(io_error(program, rc));
  return {};
}

}  // namespace qx
