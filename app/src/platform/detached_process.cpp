#include "platform/detached_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include <fmt/format.h>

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

namespace qx {

namespace {

// What the new build's pipe said.
enum class ReadyWord : std::uint8_t { Ready, ExecFailed, Closed, Silent };

// The child of start_and_await_ready, before exec; async-signal-safe calls
// only. The pipe's write end becomes descriptor kReadyFd, inherited across
// exec; every other descriptor beyond the standard ones is closed by exec.
[[noreturn]] void exec_with_ready_fd(const char* file, char* const* argv, int ready_write) {
  ::setsid();
  if (ready_write != kReadyFd) {
    ::dup2(ready_write, kReadyFd);  // the copy is not close-on-exec
  } else {
    ::fcntl(kReadyFd, F_SETFD, 0);
  }
  ::syscall(SYS_close_range, static_cast<unsigned>(kReadyFd) + 1, ~0u, CLOSE_RANGE_CLOEXEC);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(file, argv, environ);
  char report[1 + sizeof(int)] = {'E'};
  int error_number = errno;
  std::memcpy(report + 1, &error_number, sizeof error_number);
  [[maybe_unused]] ssize_t n = ::write(kReadyFd, report, sizeof report);
  ::_exit(127);
}

// Reads the pipe until the word, its end, or the deadline; `runs` is set
// once the program has said that it runs.
ReadyWord await_word(int fd, std::chrono::steady_clock::time_point deadline, int& exec_error, bool& runs) {
  std::string got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadyWord::Silent;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return ReadyWord::Silent;
    char buffer[16];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadyWord::Closed;
    got.append(buffer, static_cast<std::size_t>(n));
    // "R" alone says only that the build runs (older parents wait for no
    // more); its core has started once "C" follows.
    if (got[0] == 'R') {
      runs = true;
      if (got.find(kCoreStartedWord) != std::string::npos) return ReadyWord::Ready;
      if (got.find_first_not_of(kRunningWord) != std::string::npos) return ReadyWord::Closed;
      continue;
    }
    if (got[0] != 'E') return ReadyWord::Closed;
    if (got.size() >= 1 + sizeof(int)) {
      std::memcpy(&exec_error, got.data() + 1, sizeof(int));
      return ReadyWord::ExecFailed;
    }
  }
}

// Gives `child` until `deadline` to end by itself (looked at once when the
// deadline has passed). Its wait status, or nothing while it runs on.
std::optional<int> wait_for_end(pid_t child, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return status;
    if (done < 0 && errno != EINTR) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(5'000);
  }
}

// Reaps `child`, giving it until `deadline` to end by itself and then
// ending its group. Its wait status, or nothing when it had to be ended.
std::optional<int> reap(pid_t child, std::chrono::steady_clock::time_point deadline) {
  if (std::optional<int> status = wait_for_end(child, deadline)) return status;
  int status = 0;
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

}  // namespace

Status start_and_await_ready(const fs::path& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds wait) {
  auto file = resolve_program(program);
  if (!file) return fail(io_error(program, ENOENT));
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  argv_text.emplace_back(kReadyFdArg);
  argv_text.emplace_back(kReadyFdText);
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(io_error(program, errno));
  Fd ready_read(pipe_fds[0]);
  Fd ready_write(pipe_fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  pid_t child = ::fork();
  if (child < 0) return fail(io_error(program, errno));
  if (child == 0) exec_with_ready_fd(file->c_str(), argv.data(), ready_write.get());
  ready_write.reset();

  int exec_error = 0;
  bool runs = false;
  std::optional<int> status;
  switch (await_word(ready_read.get(), deadline, exec_error, runs)) {
    case ReadyWord::Ready:
      return {};
    case ReadyWord::ExecFailed:
      (void)reap(child, deadline);
      return fail(io_error(program, exec_error));
    case ReadyWord::Silent:
      if (!runs) {
        (void)reap(child, std::chrono::steady_clock::now());
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
        return fail(EngineError::other(fmt::format("the new build did not say it was ready within {} s", secs)));
      }
      status = wait_for_end(child, deadline);
      break;
    case ReadyWord::Closed:
      // A build from before the core's answer says only that it runs; one
      // that still runs when the wait is over has started, and is left to run.
      status = runs ? wait_for_end(child, deadline) : reap(child, deadline);
      break;
  }
  if (runs && !status) return {};
  if (status && WIFSIGNALED(*status)) {
    return fail(EngineError::other(
        fmt::format("the new build was ended by signal {} before it said it was ready", WTERMSIG(*status))));
  }
  if (status && WIFEXITED(*status)) {
    return fail(EngineError::other(
        fmt::format("the new build exited with status {} before it said it was ready", WEXITSTATUS(*status))));
  }
  return fail(EngineError::other("the new build closed its ready channel without saying it was ready"));
}

namespace {

// True in a build started by start_and_await_ready, whose descriptor 3 is
// still the pipe it was given.
bool asked_to_announce(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "postupdate") return false;
  bool asked = false;
  for (std::size_t i = 2; i + 1 < args.size(); ++i) {
    if (args[i] == kReadyFdArg && args[i + 1] == kReadyFdText) asked = true;
  }
  if (!asked) return false;
  struct stat info {};
  return ::fstat(kReadyFd, &info) == 0 && S_ISFIFO(info.st_mode);
}

void write_word(char word) {
  // A reader that gave up must not end this process with SIGPIPE: the
  // signal is held back on this thread and a pending one taken away.
  sigset_t pipe_signal;
  sigset_t previous;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  ssize_t n = 0;
  do {
    n = ::write(kReadyFd, &word, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) {
    const timespec none{0, 0};
    (void)::sigtimedwait(&pipe_signal, nullptr, &none);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void announce_running(const std::vector<std::string>& args) {
  if (asked_to_announce(args)) write_word(kRunningWord);
}

void announce_ready(const std::vector<std::string>& args) {
  if (!asked_to_announce(args)) return;
  write_word(kCoreStartedWord);
  ::close(kReadyFd);
}

std::filesystem::path running_image() { return "/proc/self/exe"; }

Status exec_again(const std::filesystem::path& program) {
  std::string cmdline;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> words;
  for (std::size_t at = 0; at < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', at);
    words.emplace_back(cmdline.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (words.empty()) words.push_back(program.string());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return fail(io_error(program, errno));
}

}  // namespace qx
