// The Linux desktop facilities over a private session bus: a stand-in
// notification service receives what the platform layer sends.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path tool(const char* name) { return fs::path(QX_BINARY_DIR) / "tests" / "tools" / name; }

// Runs a shell command and gives its output lines parsed as JSON.
std::vector<json> run_lines(const std::string& cmd, int& status) {
  // When the pipe can't be opened, the list comes back empty and status keeps the caller's value;
  // callers start it at -1 so that this case can't pass for exit code 0.
  std::vector<json> lines;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string text;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  // pclose waits for the shell and gives its wait status, not a bare exit code: exit code 1 shows
  // as 256 on Linux, while 0 still means success.
  status = ::pclose(pipe);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Exceptions are off, so a line that isn't JSON is dropped; the size checks in the tests count
    // JSON lines only.
    json line = json::parse(text.substr(start, end - start), nullptr, false);
    if (!line.is_discarded()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class LinuxNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::run_status("command -v dbus-run-session >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-run-session missing";
  }
  // The programs are nested: dbus-run-session starts a bus of its own and runs the sink, which
  // gets the sender's command line after the second --. send_args goes into the shell text
  // unquoted, so a caller must quote an argument with spaces itself.
  std::vector<json> under_bus(const std::string& send_args, int& status) {
    return run_lines("dbus-run-session -- '" + tool("qx-notify-sink").string() + "' --timeout-ms 15000 -- '" +
                         tool("qx-notify-send").string() + "' " + send_args + " 2>/dev/null",
                     status);
  }
};

TEST_F(LinuxNotifyTest, NotificationReachesTheSessionBusService) {
  int status = -1;
  auto lines = under_bus("notify QUILLARC 'Quill Client is ready · all 3 files verified'", status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 2u) << json(lines);
  EXPECT_EQ(lines[0], (json{{"notify",
                             {{"app", "QUILLARC"},
                              {"summary", "QUILLARC"},
                              {"body", "Quill Client is ready · all 3 files verified"}}}}));
  EXPECT_EQ(lines[1], (json{{"exit", 0}}));
}

TEST_F(LinuxNotifyTest, LauncherProgressIsSignalled) {
  int status = -1;
  auto lines = under_bus("progress normal 42", status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 2u) << json(lines);
  EXPECT_EQ(lines[0]["launcher"]["uri"], "application://quillarc.desktop");
  // The percentage 42 given to the sender arrives as the fraction 0.42.
  EXPECT_DOUBLE_EQ(lines[0]["launcher"]["progress"].get<double>(), 0.42);
  EXPECT_EQ(lines[0]["launcher"]["visible"], true);

  lines = under_bus("progress none 0", status);
  ASSERT_EQ(lines.size(), 2u) << json(lines);
  EXPECT_EQ(lines[0]["launcher"]["visible"], false);
}

TEST_F(LinuxNotifyTest, SilentWithoutABus) {
  // The address names a socket path that doesn't exist, so no session bus answers there; the
  // sender must still exit with 0.
  std::string env = "env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus ";
  for (const char* args : {"notify QUILLARC body", "progress normal 5"}) {
    EXPECT_EQ(test::run_status(env + test::shell_quote(tool("qx-notify-send")) + " " + args + " 2>/dev/null"), 0) << args;
  }
}

}  // namespace
}  // namespace qx
