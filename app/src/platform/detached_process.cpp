#include "platform/detached_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

extern char** environ;

namespace qx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The file to execute, found before forking: the search allocates, which the
// child of a threaded process must not do.
std::optional<fs::path> resolve_program(const fs::path& program) {
  if (program.native().find('/') != std::string::npos) return program;
  const char* env_path = std::getenv("PATH");
  std::string_view search = env_path != nullptr ? env_path : kDefaultPath;
  while (true) {
    auto colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Runs in the forked child, so only async-signal-safe calls: sends errno
// down the report pipe and leaves.
[[noreturn]] void report_and_exit(int report_fd) {
  int error_number = errno;
  [[maybe_unused]] ssize_t n = ::write(report_fd, &error_number, sizeof error_number);
  ::_exit(127);
}

// The grandchild's set-up before exec; async-signal-safe calls only.
// `null_fd` below 0 keeps this process's streams.
[[noreturn]] void exec_program(const char* file, char* const* argv, int null_fd, int report_fd) {
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
  }
  // Sockets, lock files and pipes of this process are none of the program's
  // business; the report pipe is close-on-exec already.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  // Ignored signals (SIGPIPE in this process) would stay ignored after exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(file, argv, environ);
  report_and_exit(report_fd);
}

}  // namespace

Status start_detached(const fs::path& program, const std::vector<std::string>& args, DetachedStreams streams) {
  auto file = resolve_program(program);
  if (!file) return fail(io_error(program, ENOENT));

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const bool to_null = streams == DetachedStreams::Null;
  Fd null_fd(to_null ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1);
  if (to_null && null_fd.get() < 0) return fail(io_error("/dev/null", errno));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(io_error(program, errno));
  Fd report_read(pipe_fds[0]);
  Fd report_write(pipe_fds[1]);

  // Fork twice: the middle process leaves at once and is reaped here, so the
  // program is adopted by init and never waited for.
  pid_t middle = ::fork();
  if (middle < 0) return fail(io_error(program, errno));
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) report_and_exit(report_write.get());
    if (child > 0) ::_exit(0);
    exec_program(file->c_str(), argv.data(), null_fd.get(), report_write.get());
  }
  report_write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file without a report: the program was executed.
  int error_number = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &error_number, sizeof error_number);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error_number)) return fail(io_error(program, error_number));
  return {};
}

}  // namespace qx
