#include "platform/detached_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::get_file;
using test::put_file;

// Waits up to a few seconds for `path` to hold `size` bytes or more: the
// started program runs on its own, unwaited.
bool wait_for_file(const fs::path& path, std::size_t size = 1) {
  for (int i = 0; i < 500; ++i) {
    std::error_code error;
    if (fs::exists(path, error) && fs::file_size(path, error) >= size) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A program that writes its arguments, one per line, then its session id
// into `out` (whole, by a rename).
fs::path write_probe(const fs::path& dir, const fs::path& out) {
  fs::path probe = dir / "probe";
  put_file(probe, "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + test::shell_quote(out) + ".tmp\n"
                  "cut -d' ' -f6 /proc/$$/stat >> " + test::shell_quote(out) + ".tmp\n"
                  "mv " + test::shell_quote(out) + ".tmp " + test::shell_quote(out) + "\n");
  fs::permissions(probe, fs::perms::owner_all);
  return probe;
}

TEST(DetachedProcessTest, ArgumentsArriveVerbatimWithoutAShell) {
  test::TempDir dir;
  fs::path out = dir / "args";
  fs::path probe = write_probe(dir.path(), out);
  std::string tricky = "a b; touch " + (dir / "injected").string() + " $(id) `id` \"q\" 'q' *";
  ASSERT_TRUE(start_detached(probe, {tricky, "", "file:///tmp/x%20y"}));
  ASSERT_TRUE(wait_for_file(out));
  std::string text = get_file(out);
  std::string expected_args = tricky + "\n\nfile:///tmp/x%20y\n";
  ASSERT_EQ(text.substr(0, expected_args.size()), expected_args);
  EXPECT_FALSE(fs::exists(dir / "injected"));
  // A session of its own: its session id is its own, not ours.
  std::string sid = text.substr(expected_args.size());
  EXPECT_NE(sid, std::to_string(::getsid(0)) + "\n");
}

TEST(DetachedProcessTest, ProgramIsFoundThroughPath) {
  test::TempDir dir;
  fs::path out = dir / "args";
  write_probe(dir.path(), out);
  std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  Status started = start_detached("probe", {"one"});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(started) << started.error().display();
  ASSERT_TRUE(wait_for_file(out));
  EXPECT_EQ(get_file(out).substr(0, 4), "one\n");
}

TEST(DetachedProcessTest, ProgramsThatCannotRunAreReported) {
  test::TempDir dir;
  put_file(dir / "not-executable", "#!/bin/sh\n");
  fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  put_file(dir / "bad-interpreter", "#!/nonexistent/interpreter\n");
  fs::permissions(dir / "bad-interpreter", fs::perms::owner_all);
  struct Case {
    fs::path program;
    std::string text;
  } cases[] = {
      {"qx-no-such-program-anywhere", "io: qx-no-such-program-anywhere: No such file or directory"},
      {dir / "missing", "io: " + (dir / "missing").string() + ": No such file or directory"},
      {dir / "bad-interpreter", "io: " + (dir / "bad-interpreter").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Status started = start_detached(c.program, {});
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().display(), c.text);
  }
  // Not even root may execute a file without any execute bit.
  Status started = start_detached(dir / "not-executable", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "io: " + (dir / "not-executable").string() + ": Permission denied");
}

// A new build of the program must say on descriptor 3 that its core has
// started, or that it runs (all a build from before the core's answer says)
// and still run when the wait is over; one that ends first (also after
// saying that it runs), closes the channel or stays silent is ended and
// reported, never left running beside this one.
TEST(DetachedProcessTest, NewBuildMustSayItRuns) {
  test::TempDir dir;
  const fs::path pid = dir / "pid";
  const fs::path args = dir / "args";
  const std::string record = "echo $$ > " + test::shell_quote(pid) + ".tmp; mv " + test::shell_quote(pid) +
                             ".tmp " + test::shell_quote(pid) + "\n";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: ready
    bool still_running;
  };
  const std::vector<Case> cases = {
      {"says ready", "printf '%s\\n' \"$@\" > " + test::shell_quote(args) + "\nprintf R >&3\nprintf C >&3\nexec sleep 30\n", "",
       true},
      {"says it runs, then exits 1", "printf R >&3\nsleep 0.2\nexit 1\n",
       "the new build exited with status 1 before it said it was ready", false},
      {"says only that it runs and runs on", "printf R >&3\nexec sleep 30\n", "", true},
      {"says only that it runs, closes the channel and runs on", "printf R >&3\nexec 3>&-\nexec sleep 30\n", "",
       true},
      {"says only that it runs, closes the channel and exits 3", "printf R >&3\nexec 3>&-\nsleep 0.2\nexit 3\n",
       "the new build exited with status 3 before it said it was ready", false},
      {"exits 1", "exit 1\n", "the new build exited with status 1 before it said it was ready", false},
      {"killed", "kill -9 $$\n", "the new build was ended by signal 9 before it said it was ready", false},
      {"closes the channel", "exec 3>&-\nexec sleep 30\n",
       "the new build closed its ready channel without saying it was ready", false},
      {"silent", "exec sleep 30\n", "the new build did not say it was ready within 1 s", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid);
    const fs::path program = dir / "build";
    put_file(program, "#!/bin/sh\n" + record + c.body);
    fs::permissions(program, fs::perms::owner_all);
    Status started = start_and_await_ready(program, {"postupdate", "--old", "x.old"}, std::chrono::seconds(1));
    if (c.error.empty()) {
      ASSERT_TRUE(started) << started.error().display();
      if (c.name == "says ready") {
        EXPECT_EQ(get_file(args), "postupdate\n--old\nx.old\n--ready-fd\n3\n");
      }
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().display(), c.error);
    }
    // A build that failed was reaped before the call returned: its pid file
    // is whole or was never written.
    if (c.still_running) {
      ASSERT_TRUE(wait_for_file(pid));
    }
    if (!fs::exists(pid)) continue;
    const pid_t child = std::stoi(get_file(pid));
    // Reaped (or, when ready, still ours to end here).
    EXPECT_EQ(::kill(child, 0) == 0, c.still_running);
    if (c.still_running) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  Status missing = start_and_await_ready(dir / "absent", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  put_file(dir / "garbage", std::string("\x7f" "ELF garbage", 12));
  fs::permissions(dir / "garbage", fs::perms::owner_all);
  Status garbage = start_and_await_ready(dir / "garbage", {});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), ErrorKind::Io) << garbage.error().display();
}

}  // namespace
}  // namespace qx
