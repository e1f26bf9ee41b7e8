// The Linux forms of the desktop hand-offs: xdg-open started with an argument
// vector (a stand-in xdg-open on PATH records what it was given), folders as
// file:// addresses, and where the runtime check looks for Windows.
#include "platform/file_uri.hpp"
#include "platform/linux_platform.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::get_file;
using test::put_file;

// Puts a stand-in xdg-open first on PATH for the test's lifetime; it writes
// each argument on a line of its own into `log`.
class FakeXdgOpen {
 public:
  explicit FakeXdgOpen(const fs::path& dir) : log_(dir / "xdg-open.log") {
    fs::create_directories(dir / "bin");
    put_file(dir / "bin" / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                           test::shell_quote(log_) + ".tmp\nmv " + test::shell_quote(log_) +
                                           ".tmp " + test::shell_quote(log_) + "\n");
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeXdgOpen() { ::setenv("PATH", old_path_.c_str(), 1); }
  FakeXdgOpen(const FakeXdgOpen&) = delete;
  FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;

  // What the last start was given, once it has run; empty after `tries` ×
  // 10 ms without one.
  std::string take(int tries = 500) {
    for (int i = 0; i < tries && !fs::exists(log_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = get_file(log_);
    fs::remove(log_);
    return text;
  }

 private:
  fs::path log_;
  std::string old_path_;
};

TEST(LinuxDesktopTest, AddressesAndFoldersGoToXdgOpenAsOneArgument) {
  test::TempDir dir;
  FakeXdgOpen xdg(dir.path());
  LinuxPlatform platform;

  ASSERT_TRUE(platform.open_url("https://www.microsoft.com/en-us/download/details.aspx?id=35&x=$(id)"));
  EXPECT_EQ(xdg.take(), "https://www.microsoft.com/en-us/download/details.aspx?id=35&x=$(id)\n");

  fs::path gate = dir / "games" / "My gate #1 ü";
  fs::create_directories(gate / "sub");
  ASSERT_TRUE(platform.open_folder(gate / "sub" / ".."));
  EXPECT_EQ(xdg.take(), "file://" + fs::canonical(dir.path()).string() + "/games/My%20gate%20%231%20%C3%BC\n");

  put_file(dir / "a-file", "x");
  for (const fs::path& not_folder : {dir / "a-file", dir / "missing"}) {
    Status opened = platform.open_folder(not_folder);
    ASSERT_FALSE(opened) << not_folder;
    EXPECT_EQ(opened.error().display(), "io: " + not_folder.string() + ": not a folder");
  }
  EXPECT_EQ(xdg.take(30), "") << "nothing was started for a path that is not a folder";
}

TEST(LinuxDesktopTest, FolderAddressesAreCanonicalAndEscaped) {
  test::TempDir dir;
  fs::create_directories(dir / "plain");
  fs::create_directories(dir / "a%b?c");
  fs::create_directory_symlink(dir / "plain", dir / "link");
  std::string root = "file://" + fs::canonical(dir.path()).string();
  EXPECT_EQ(folder_file_uri(dir / "plain"), root + "/plain");
  EXPECT_EQ(folder_file_uri(dir / "link"), root + "/plain");
  EXPECT_EQ(folder_file_uri(dir / "a%b?c"), root + "/a%25b%3Fc");
  EXPECT_EQ(folder_file_uri(dir / "missing"), std::nullopt);
}

TEST(LinuxDesktopTest, WindowsFolderIsWindirElseTheWinePrefix) {
  struct Case {
    const char* windir;
    const char* wineprefix;
    const char* home;
    fs::path expected;
  } cases[] = {
      {"/w/Windows", "/p", "/h", "/w/Windows"},
      {nullptr, "/p", "/h", "/p/drive_c/windows"},
      {"", "/p", "/h", "/p/drive_c/windows"},
      {"/w/bad\xFF", "/p", "/h", "/p/drive_c/windows"},
      {nullptr, nullptr, "/h", "/h/.wine/drive_c/windows"},
      {nullptr, "", "/h", "/h/.wine/drive_c/windows"},
      {nullptr, nullptr, nullptr, "C:\\Windows"},
      {nullptr, nullptr, "", "C:\\Windows"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_folder_from(c.windir, c.wineprefix, c.home), c.expected)
        << (c.windir ? c.windir : "(unset)") << " " << (c.wineprefix ? c.wineprefix : "(unset)");
  }
}

}  // namespace
}  // namespace qx
