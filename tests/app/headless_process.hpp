// Runs the headless driver as a child process and talks JSON lines to it.
// Each process works on its own copy of the driver binary inside the test's
// temp folder, so that the log beside the executable and the "<exe>.old"
// leftovers stay inside that folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace qx::test {

// True for an answer that refuses a command because a job still holds what
// it needs ("... is already running").
inline bool refused_as_running(const nlohmann::json& reply) {
  auto err = reply.find("err");
  return err != reply.end() && err->is_string() && err->get<std::string>().ends_with("is already running");
}

// Sends a job's start command through `session` (anything with call()) and
// gives the answer. A job's last event goes out just before it lets go of
// what it holds, so a start right after that event may still be refused as
// running: this asks again for a few seconds.
template <class Session>
nlohmann::json start_when_free(Session& session, const std::string& cmd, const nlohmann::json& args) {
  for (int attempt = 1;; ++attempt) {
    nlohmann::json reply = session.call(cmd, args);
    if (!refused_as_running(reply) || attempt == 100) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline std::filesystem::path headless_binary() { return std::filesystem::path(QX_BINARY_DIR) / "app" / "quillarc-headless"; }

// Links (or, across file systems, copies) the driver into `folder` and gives
// the new path; the driver then sees that path as its own executable.
inline std::filesystem::path install_driver(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto target = folder / "quillarc-headless";
  std::error_code error;
  std::filesystem::create_hard_link(headless_binary(), target, error);
  if (error) {
    std::filesystem::copy_file(headless_binary(), target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  }
  return target;
}

class HeadlessProcess {
 public:
  // Starts `exe` with `args` and the current environment plus `env`
  // ("NAME=value" entries, replacing variables of the same name).
  HeadlessProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
    ::signal(SIGPIPE, SIG_IGN);  // a driver that died must fail the test, not kill it
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<std::string> argv_text{exe.string()};
    // The driver's code host defaults to the build's, a real service: a test
    // that names none gets a closed loopback port, so nothing leaves the machine.
    if (std::find(args.begin(), args.end(), "--code-api-base") == args.end()) {
      argv_text.insert(argv_text.end(), {"--code-api-base", "https://127.0.0.1:9", "--code-web-base",
                                         "https://127.0.0.1:9"});
    }
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& mine : env) {
        if (entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1)) replaced = true;
      }
      if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    }
  }
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;
  ~HeadlessProcess() {
    close_input();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  void send_line(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(in_, p, left);
      if (n <= 0) throw std::runtime_error("write to driver failed");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  void send(int id, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    send_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  }

  // The next output line as JSON, or nothing at the end of output or after
  // `timeout`.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(line);
        return nlohmann::json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends a call and gives its answer line ({"id", "ok"} or {"id", "err"}),
  // keeping the event and platform lines met on the way in `others()`.
  nlohmann::json call(int id, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    send(id, cmd, args);
    return answer(id);
  }

  nlohmann::json answer(int id) {
    for (;;) {
      auto line = next();
      if (!line) throw std::runtime_error("no answer for id " + std::to_string(id));
      if (line->contains("id") && (*line)["id"] == id) return *line;
      others_.push_back(*line);
    }
  }

  // Closes the driver's input and waits for it to end; gives the exit status
  // (-1 when it did not end within `timeout` or ended by a signal).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    close_input();
    while (next(timeout)) {
    }
    return wait_exit(timeout);
  }

  // Waits for the process to end, its input left open (a program it started
  // may still read it); gives the exit status as finish() does.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (exited_) return exit_status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_status_;
      }
      ::usleep(10'000);
    }
    return -1;
  }

  // Ends the driver at once, as a power cut or SIGKILL would.
  void kill_now() {
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGKILL);
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The driver's peak resident memory so far (VmHWM, KiB), read from
  // /proc while it runs; nothing once it has ended or when not readable.
  std::optional<std::uint64_t> peak_memory_kib() const {
    if (exited_ || pid_ <= 0) return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return std::nullopt;
  }

  const std::vector<nlohmann::json>& others() const { return others_; }
  const std::vector<std::string>& raw_lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_status_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<nlohmann::json> others_;
  std::vector<std::string> lines_;
};

}  // namespace qx::test
