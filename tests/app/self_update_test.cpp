// The self-update and the channel switch end to end: the headless driver
// replaces itself with a build published by qx-publish on nginx mirrors,
// restarts into it and exits; failures come back as "qx://selfupdate"
// error events with nothing left beside the executable.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/headless_driver.hpp"
#include "app/mirror_session.hpp"
#include "base/test_points.hpp"
#include "jobs/self_update_job.hpp"
#include "core/app.hpp"
#include "net/selfupdate.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;
using test::get_file;
using test::is_event;
using test::is_platform;
using test::MirrorSession;
using test::NginxServer;
using test::put_file;

constexpr std::string_view kEvent = "qx://selfupdate";

std::vector<json> downloading_ticks(const std::vector<json>& lines) {
  std::vector<json> ticks;
  for (const auto& line : lines) {
    if (is_event(line, kEvent) && line["payload"]["state"] == "downloading") ticks.push_back(line["payload"]);
  }
  return ticks;
}

// Access-log lines whose request names `path`, with the bytes nginx sent.
struct Served {
  std::string line;
  std::uint64_t bytes = 0;
};
std::vector<Served> served(const NginxServer& nginx, const std::string& path) {
  std::vector<Served> out;
  std::istringstream log(nginx.access_log());
  std::string line;
  const std::regex form(R"re(^\S+ "GET (\S+) [^"]*" \d+ (\d+) )re");
  while (std::getline(log, line)) {
    std::smatch m;
    if (std::regex_search(line, m, form) && m[1] == path) out.push_back({line, std::stoull(m[2])});
  }
  return out;
}

NginxServer::Options limited(const std::string& rate) {
  NginxServer::Options options;
  options.limit_rate = rate;
  return options;
}

class SelfUpdateFlowTest : public ::testing::Test {
 protected:
  SelfUpdateFlowTest() : exe_(test::install_driver(dir_ / "bin")) {}

  // A copy of the driver as the build a mirror offers.
  fs::path driver_build() {
    fs::path build = dir_ / "pub" / "bin" / "new-build";
    fs::create_directories(build.parent_path());
    fs::copy_file(test::headless_binary(), build, fs::copy_options::overwrite_existing);
    return build;
  }
  // The release record of `folder` ("launcher" or "launcher-beta") for
  // `exe` (relative to dir_/pub), published into `mirror`.
  void publish_release(const fs::path& mirror, const std::string& folder, const std::string& exe,
                       const std::string& version, const std::string& path = "quillarc-headless") {
    test::publish_recipe(
        json{{"launchers", {{{"channel", folder}, {"exe", exe}, {"path", path}, {"version", version}}}}},
        dir_ / "pub", mirror);
  }
  std::unique_ptr<MirrorSession> session(const NginxServer& nginx) {
    return std::make_unique<MirrorSession>(exe_, dir_ / "xdg", nginx.bases());
  }
  fs::path config() const { return dir_ / "xdg" / "Quillarc" / "config.json"; }
  fs::path old_exe() const { return fs::path(exe_.string() + ".old"); }
  fs::path new_exe() const { return fs::path(exe_.string() + ".new"); }

  // From "restarting" on: the detached start of the new build with the
  // post-update arguments, then exit 0 of this process about 1.4 s later;
  // then the new build answers on the same pipe and removes "<exe>.old".
  void expect_restart_into_new_build(MirrorSession& driver, const std::string& latest) {
    json restarting = driver.until([](const json& line) {
      return is_event(line, kEvent) && line["payload"]["state"] != "downloading";
    })["payload"];
    ASSERT_EQ(restarting, (json{{"latest", latest}, {"state", "restarting"}}));
    auto restarted_at = driver.last_match_read_at();
    json spawn = driver.until([](const json& line) { return is_platform(line, "spawn_detached"); });
    EXPECT_EQ(spawn["program"], exe_.string());
    EXPECT_EQ(spawn["args"], (json{"postupdate", "--old", old_exe().string()}));
    json exit = driver.until([](const json& line) { return is_platform(line, "exit"); });
    EXPECT_EQ(exit["status"], 0);
    EXPECT_GE(driver.last_match_read_at() - restarted_at, std::chrono::milliseconds(1'300));

    // Once the old process is gone, the new build reads the same input.
    EXPECT_EQ(driver.wait_exit(), 0);
    json version = driver.call("app_version");
    EXPECT_EQ(version["ok"], kAppVersion) << version;
    EXPECT_TRUE(eventually([&] { return !fs::exists(old_exe()); })) << "the new build removes <exe>.old";
    EXPECT_FALSE(fs::exists(new_exe()));
    EXPECT_FALSE(fs::equivalent(exe_, test::headless_binary())) << "the executable was replaced";
    EXPECT_EQ(driver.finish(), 0);
  }

  fs::path pid_file() const { return dir_ / "broken.pid"; }
  fs::path log_file() const { return exe_.parent_path() / "quillarc.log"; }

  // Ends the build that wrote its pid to pid_file(), if one did.
  void end_recorded_build() {
    if (!fs::exists(pid_file())) return;
    const pid_t pid = std::stoi(get_file(pid_file()));
    ::kill(pid, SIGKILL);
    fs::remove(pid_file());
  }

  // Publishes `script` as the build 1.0.13 and runs an update into it, which
  // must fail with "{reason}; the old one is back in place": this build is
  // back at the executable's path, keeps answering, takes a new attempt, and
  // the executable starts afterwards. A build that wrote its pid to
  // pid_file() was ended.
  void expect_rolled_back(const std::string& name, const std::string& script, const std::string& reason) {
    SCOPED_TRACE(name);
    const std::string running_bytes = get_file(exe_);
    fs::remove_all(dir_ / "m1");
    put_file(dir_ / "pub" / "bin" / "broken", script);
    publish_release(dir_ / "m1", "launcher", "bin/broken", "1.0.13", "broken");
    NginxServer nginx({dir_ / "m1"}, dir_ / "nginx");
    auto driver = session(nginx);
    EXPECT_EQ(driver->call("self_update_start")["ok"], nullptr);
    auto is_error = [](const json& line) { return is_event(line, kEvent) && line["payload"]["state"] == "error"; };
    json error = driver->until(is_error)["payload"];
    EXPECT_EQ(error["message"],
              fmt::format("self-update could not start the new build ({}); the old one is back in place", reason));
    // The swap did happen and the new build was started from the executable's path.
    bool started = false;
    for (const auto& line : driver->lines()) started = started || is_platform(line, "spawn_detached");
    EXPECT_TRUE(started);
    EXPECT_TRUE(get_file(exe_) == running_bytes) << "the old build is back";
    EXPECT_FALSE(fs::exists(old_exe()));
    EXPECT_FALSE(fs::exists(rollback_record_path(exe_)));
    EXPECT_FALSE(fs::exists(new_exe()));
    // This launcher runs on, and a new attempt is accepted once the flag clears.
    EXPECT_EQ(driver->call("app_version")["ok"], kAppVersion);
    EXPECT_TRUE(eventually([&] { return driver->call("self_update_start").contains("ok"); }));
    driver->until(is_error);
    EXPECT_EQ(driver->finish(), 0);
    for (const auto& line : driver->lines()) EXPECT_FALSE(is_platform(line, "exit")) << line;
    if (fs::exists(pid_file())) {
      const pid_t broken = std::stoi(get_file(pid_file()));
      EXPECT_NE(::kill(broken, 0), 0) << "the build that did not come up was ended";
      fs::remove(pid_file());
    }
    MirrorSession next(exe_, dir_ / "xdg", nginx.bases());
    EXPECT_EQ(next.call("app_version")["ok"], kAppVersion) << "the launcher starts";
    EXPECT_EQ(next.finish(), 0);
  }

  test::GateDir dir_;
  fs::path exe_;
};

TEST_F(SelfUpdateFlowTest, NewerBuildIsDownloadedSwappedInAndStarted) {
  driver_build();
  publish_release(dir_ / "m1", "launcher", "bin/new-build", "1.0.13");
  const std::uint64_t size = fs::file_size(dir_ / "pub" / "bin" / "new-build");
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx", limited("4m"));
  auto driver = session(nginx);

  int first = driver->send("self_update_start");
  int second = driver->send("self_update_start");
  // Both run as tasks: whichever sets the flag first starts the run.
  json one = driver->answer(first);
  json other = driver->answer(second);
  one.erase("id");
  other.erase("id");
  EXPECT_EQ((std::multiset<std::string>{one.dump(), other.dump()}),
            (std::multiset<std::string>{R"({"ok":null})", R"({"err":"update already in progress"})"}));

  ASSERT_NO_FATAL_FAILURE(expect_restart_into_new_build(*driver, "1.0.13"));
  auto ticks = downloading_ticks(driver->lines());
  ASSERT_GE(ticks.size(), 3u);
  EXPECT_EQ(ticks.front()["done"], 0) << "the first tick goes out before the first byte";
  std::uint64_t before = 0;
  bool between = false;
  for (const auto& tick : ticks) {
    EXPECT_EQ(tick["total"], size);
    EXPECT_EQ(tick["latest"], "1.0.13");
    std::uint64_t done = tick["done"];
    EXPECT_GE(done, before) << "one mirror: done only grows";
    before = done;
    between = between || (done > 0 && done < size);
  }
  EXPECT_TRUE(between) << "ticks while the body streams";
  // The request carried the running build's identity.
  auto exe_requests = served(nginx, "/launcher/quillarc-headless");
  ASSERT_EQ(exe_requests.size(), 1u);
  EXPECT_NE(exe_requests[0].line.find(fmt::format("\"{}\" \"stable\"", kAppVersion)), std::string::npos)
      << exe_requests[0].line;
}

// A leftover "<exe>.new" that is a link is removed, never written through:
// the file it points to keeps its bytes, and the build is installed.
TEST_F(SelfUpdateFlowTest, LeftoverNewExeLinkIsNotWrittenThrough) {
  driver_build();
  publish_release(dir_ / "m1", "launcher", "bin/new-build", "1.0.13");
  const fs::path victim = dir_ / "player" / "keep.bin";
  put_file(victim, "the player's file\n");
  fs::create_symlink(victim, new_exe());
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx");
  auto driver = session(nginx);
  EXPECT_EQ(driver->call("self_update_start")["ok"], nullptr);
  ASSERT_NO_FATAL_FAILURE(expect_restart_into_new_build(*driver, "1.0.13"));
  EXPECT_EQ(get_file(victim), "the player's file\n");
  EXPECT_FALSE(fs::is_symlink(exe_));
}

TEST_F(SelfUpdateFlowTest, CorruptFirstMirrorIsDeletedAndTheNextOneInstalls) {
  driver_build();
  publish_release(dir_ / "m1", "launcher", "bin/new-build", "1.0.13");
  publish_release(dir_ / "m2", "launcher", "bin/new-build", "1.0.13");
  {
    // Same length, one byte changed: only the digest can tell.
    std::fstream corrupt(dir_ / "m1" / "launcher" / "quillarc-headless", std::ios::in | std::ios::out | std::ios::binary);
    corrupt.seekp(1000);
    corrupt.put('\x7f');
  }
  NginxServer nginx({dir_ / "m1", dir_ / "m2"}, dir_ / "nginx", limited("6m"));
  auto driver = session(nginx);
  EXPECT_EQ(driver->call("self_update_start")["ok"], nullptr);
  ASSERT_NO_FATAL_FAILURE(expect_restart_into_new_build(*driver, "1.0.13"));

  auto ticks = downloading_ticks(driver->lines());
  bool dropped = false;
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    dropped = dropped || ticks[i]["done"].get<std::uint64_t>() < ticks[i - 1]["done"].get<std::uint64_t>();
  }
  EXPECT_TRUE(dropped) << "done starts again from 0 for the second mirror";
  EXPECT_EQ(served(nginx, "/launcher/quillarc-headless").size(), 2u);
}

TEST_F(SelfUpdateFlowTest, WrongBuildsAndUnsafePathsFailWithTheirTextAndLeaveNothing) {
  const std::string build = test::pattern_bytes(300'000, 7);
  put_file(dir_ / "pub" / "bin" / "app", build);
  struct Case {
    std::string name;
    std::string path;            // the record's path
    std::vector<std::string> served;  // what each mirror serves at that path
    std::string message;
    bool downloads;
  };
  std::string flipped = build;
  flipped[5] ^= 1;
  const std::vector<Case> cases = {
      {"every mirror wrong", "app", {build.substr(1), flipped}, "integrity: launcher exe hash/size mismatch", true},
      {"slash", "sub/app", {build}, "unsafe launcher path", false},
      {"backslash", "sub\\app", {build}, "unsafe launcher path", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "mirrors");
    std::vector<fs::path> roots;
    for (std::size_t i = 0; i < c.served.size(); ++i) {
      fs::path root = dir_ / "mirrors" / std::to_string(i);
      publish_release(root, "launcher", "bin/app", "1.0.13", c.path);
      put_file(root / "launcher" / c.path, c.served[i]);
      roots.push_back(root);
    }
    NginxServer nginx(roots, dir_ / "mirrors" / "nginx");
    auto driver = session(nginx);
    EXPECT_EQ(driver->call("self_update_start")["ok"], nullptr);
    json error = driver->until([](const json& line) {
      return is_event(line, kEvent) && line["payload"]["state"] != "downloading";
    })["payload"];
    EXPECT_EQ(error, (json{{"message", c.message}, {"state", "error"}}));
    // The flag is cleared right after the error event: a new run is accepted.
    EXPECT_TRUE(eventually([&] { return driver->call("self_update_start").contains("ok"); }));
    EXPECT_EQ(driver->event(kEvent)["state"], "downloading");
    // The second run fails as the first did; read its end before the input
    // closes, which would stop it.
    json again = driver->until([](const json& line) {
      return is_event(line, kEvent) && line["payload"]["state"] != "downloading";
    })["payload"];
    EXPECT_EQ(again, (json{{"message", c.message}, {"state", "error"}}));
    EXPECT_EQ(driver->finish(), 0);
    EXPECT_FALSE(fs::exists(new_exe()));
    EXPECT_TRUE(fs::equivalent(exe_, test::headless_binary()));
    std::string url_path = "/launcher/" + c.path;
    EXPECT_EQ(served(nginx, url_path).size(), c.downloads ? 2 * c.served.size() : 0u) << nginx.access_log();
  }
}

TEST_F(SelfUpdateFlowTest, BodyLongerThanTheRecordIsCutOffAtItsSize) {
  put_file(dir_ / "pub" / "bin" / "app", test::pattern_bytes(100'000, 3));
  publish_release(dir_ / "m1", "launcher", "bin/app", "1.0.13", "app");
  {
    // 1 GiB of holes in place of the 100 kB build.
    std::ofstream(dir_ / "m1" / "launcher" / "app", std::ios::trunc);
    fs::resize_file(dir_ / "m1" / "launcher" / "app", 1ull << 30);
  }
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx");
  auto driver = session(nginx);
  EXPECT_EQ(driver->call("self_update_start")["ok"], nullptr);
  json error = driver->until([](const json& line) {
    return is_event(line, kEvent) && line["payload"]["state"] == "error";
  })["payload"];
  EXPECT_EQ(error["message"], "integrity: launcher exe hash/size mismatch");
  EXPECT_EQ(driver->finish(), 0);
  EXPECT_FALSE(fs::exists(new_exe()));
  auto requests = served(nginx, "/launcher/app");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_LT(requests[0].bytes, 64u << 20) << "the transfer stopped soon after the signed size";
}

TEST_F(SelfUpdateFlowTest, ChannelSwitchRefusesFirstStoresThenInstallsTheChannelsBuild) {
  driver_build();
  publish_release(dir_ / "m1", "launcher", "bin/new-build", "1.0.11");  // older than the running build
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx", limited("4m"));
  auto driver = session(nginx);

  EXPECT_EQ(driver->call("switch_update_channel", {{"channel", "Beta"}})["err"], "unknown update channel");
  EXPECT_FALSE(fs::exists(config())) << "a refused switch stores nothing";

  // Nothing published for beta: the stable record answers and the switch
  // ends there, with the channel the player chose still stored.
  EXPECT_EQ(driver->call("switch_update_channel", {{"channel", "beta"}})["ok"], nullptr);
  EXPECT_EQ(driver->event(kEvent),
            (json{{"message", "the beta channel has nothing published yet, so nothing changed"}, {"state", "error"}}));
  EXPECT_EQ(json::parse(get_file(config()))["update_channel"], "beta");
  EXPECT_EQ(driver->call("get_settings")["ok"]["update_channel"], "beta");
  // The signature is asked first; nothing is published there.
  EXPECT_EQ(served(nginx, "/launcher-beta/launcher.json.sig").size(), 1u);

  // Back to stable: its older build is installed.
  // The error event above goes out before the running flag clears.
  EXPECT_EQ(test::start_when_free(*driver, "switch_update_channel", {{"channel", "stable"}})["ok"], nullptr);
  EXPECT_EQ(json::parse(get_file(config()))["update_channel"], "stable");
  EXPECT_EQ(driver->event(kEvent)["state"], "downloading");
  // While it runs, another switch is refused before anything is stored.
  EXPECT_EQ(driver->call("switch_update_channel", {{"channel", "beta"}})["err"], "an update is already running");
  EXPECT_EQ(json::parse(get_file(config()))["update_channel"], "stable");
  EXPECT_EQ(driver->call("self_update_start")["err"], "update already in progress");
  EXPECT_EQ(driver->call("get_settings")["ok"]["update_channel"], "stable");

  ASSERT_NO_FATAL_FAILURE(expect_restart_into_new_build(*driver, "1.0.11"));
  auto exe_requests = served(nginx, "/launcher/quillarc-headless");
  ASSERT_EQ(exe_requests.size(), 1u);
  EXPECT_NE(exe_requests[0].line.find("\"stable\""), std::string::npos) << exe_requests[0].line;
}

// One mirror replays an older launcher record, validly signed, beside one
// that offers a newer: the update takes the newer record and its build
// whichever mirror is listed first, and the older record's build is never
// asked for.
TEST_F(SelfUpdateFlowTest, AReplayedOlderRecordDoesNotHideTheNewerOneInEitherOrder) {
  driver_build();
  publish_release(dir_ / "replay", "launcher", "bin/new-build", "1.0.13", "quillarc-older");
  publish_release(dir_ / "honest", "launcher", "bin/new-build", "1.0.14");
  struct Case {
    const char* name;
    std::vector<fs::path> roots;
  };
  const std::vector<Case> cases = {
      {"replay listed first", {dir_ / "replay", dir_ / "honest"}},
      {"newer listed first", {dir_ / "honest", dir_ / "replay"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NginxServer nginx(c.roots, dir_ / fmt::format("nginx-{}", n));
    MirrorSession driver(exe_, dir_ / fmt::format("xdg-{}", n++), nginx.bases());
    EXPECT_EQ(driver.call("self_update_start")["ok"], nullptr);
    const json first = driver.event(kEvent);
    EXPECT_EQ(first["state"], "downloading") << first;
    EXPECT_EQ(first["latest"], "1.0.14") << first;
    ASSERT_NO_FATAL_FAILURE(expect_restart_into_new_build(driver, "1.0.14"));
    EXPECT_EQ(served(nginx, "/launcher/launcher.json.sig").size(), 2u) << "both mirrors were heard";
    // The newer build is sought on every mirror (the replaying one has none)
    // and comes whole once.
    const auto builds = served(nginx, "/launcher/quillarc-headless");
    EXPECT_EQ(std::count_if(builds.begin(), builds.end(),
                            [](const Served& s) { return s.line.find("HTTP/1.1\" 200 ") != std::string::npos; }),
              1)
        << nginx.access_log();
    EXPECT_EQ(served(nginx, "/launcher/quillarc-older").size(), 0u) << nginx.access_log();
  }
}

// A build that does not come up: one that fails at once and one that stays
// silent. Each is ended, the running build is back at the executable's path,
// it keeps answering, the error event says why, and the executable starts
// afterwards.
TEST_F(SelfUpdateFlowTest, BuildThatDoesNotComeUpIsRolledBackAndThisOneRunsOn) {
  expect_rolled_back("exits 1 at once", "#!/bin/sh\nexit 1\n",
                     "the new build exited with status 1 before it said it was ready");
  expect_rolled_back("stays silent", fmt::format("#!/bin/sh\necho $$ > '{}'\nexec sleep 300\n", pid_file().string()),
                     "the new build did not say it was ready within 15 s");
}

// A build that says it runs and dies within 2 s, before its core started,
// and one from before the core's answer, which never answers and deletes
// "<exe>.old" at its start: the old build is back either way (from the
// running build's bytes when its copy is gone), never a double failure.
TEST_F(SelfUpdateFlowTest, BuildThatDiesAfterSayingItRunsOrDeletesTheOldCopyLeavesALauncherThatStarts) {
  expect_rolled_back("says it runs and dies within 2 s", "#!/bin/sh\nprintf R >&3\nsleep 1\nexit 1\n",
                     "the new build exited with status 1 before it said it was ready");
  expect_rolled_back("never answers and deletes <exe>.old",
                     fmt::format("#!/bin/sh\nrm -f \"$3\"\necho $$ > '{}'\nexec sleep 300\n", pid_file().string()),
                     "the new build did not say it was ready within 15 s");
}

// A new build that dies after its predecessor let go, before its core
// started (here: the update cut off right after the swap, the old build kept
// whole at "<exe>.old"): the next start puts the old build back, runs it and
// says so in the log.
TEST_F(SelfUpdateFlowTest, OldBuildKeptForAnUnconfirmedStartIsPutBackAtTheNextStart) {
  ASSERT_TRUE(keep_rollback_copy(exe_));
  struct stat before {};
  ASSERT_EQ(::stat(old_exe().c_str(), &before), 0);
  // Another build in its place (the driver with a byte more still runs).
  const fs::path next_build = dir_ / "bin" / "next";
  put_file(next_build, get_file(test::headless_binary()) + "\n");
  fs::permissions(next_build, fs::perms::owner_all);
  fs::rename(next_build, exe_);
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx");
  MirrorSession next(exe_, dir_ / "xdg", nginx.bases());
  EXPECT_EQ(next.call("app_version")["ok"], kAppVersion);
  EXPECT_EQ(next.finish(), 0);
  struct stat after {};
  ASSERT_EQ(::stat(exe_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the kept build is in place";
  EXPECT_FALSE(fs::exists(fs::symlink_status(old_exe())));
  EXPECT_FALSE(fs::exists(rollback_record_path(exe_)));
  EXPECT_THAT(get_file(log_file()), ::testing::HasSubstr("is back at " + exe_.string()));
}

// Whatever else stands at "<exe>.old" at a start (an empty file such as an
// update cut off while copying leaves, a foreign file, a copy that is not
// the recorded one) is never put over the executable: both stay as they
// are, the launcher starts, and the log says why.
TEST_F(SelfUpdateFlowTest, EmptyOrForeignRollbackCopyIsLeftAloneAtAStart) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"empty", [&] { put_file(old_exe(), ""); }, "it is empty"},
      {"foreign", [&] { put_file(old_exe(), "#!/bin/sh\necho someone else's\n"); }, "it has no record"},
      {"not the recorded copy",
       [&] {
         ASSERT_TRUE(keep_rollback_copy(exe_));
         fs::remove(old_exe());
         put_file(old_exe(), test::pattern_bytes(4096, 9));
       },
       "it is not the copy its record describes"},
  };
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_file());
    c.arrange();
    const std::string kept = get_file(old_exe());
    MirrorSession next(exe_, dir_ / "xdg", nginx.bases());
    EXPECT_EQ(next.call("app_version")["ok"], kAppVersion);
    EXPECT_EQ(next.finish(), 0);
    EXPECT_TRUE(fs::equivalent(exe_, test::headless_binary())) << "the executable is untouched";
    EXPECT_EQ(get_file(old_exe()), kept) << "the copy is left as it is";
    EXPECT_THAT(get_file(log_file()), ::testing::HasSubstr(old_exe().string() + " is left as it is"));
    EXPECT_THAT(get_file(log_file()), ::testing::HasSubstr(c.reason));
    fs::remove(old_exe());
    fs::remove(rollback_record_path(exe_));
  }
}

// On a file system without hard links the rollback copy is a copy of the
// bytes; an update ended (as by a power cut) the moment that copy's file
// is created leaves a launcher that starts, whole, with nothing beside it.
TEST_F(SelfUpdateFlowTest, UpdateWithoutHardLinksKilledAsTheCopyIsCreatedLeavesAWholeLauncher) {
  driver_build();
  publish_release(dir_ / "m1", "launcher", "bin/new-build", "1.0.13");
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx");
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, exe_.parent_path().c_str(), IN_CREATE), 0);
  MirrorSession driver(exe_, dir_ / "xdg", nginx.bases(), {"QX_REFUSE_HARD_LINKS=1"});
  EXPECT_EQ(driver.call("self_update_start")["ok"], nullptr);
  // The first file named after "<exe>.old" ends the update.
  const std::string copy_prefix = old_exe().filename().string();
  std::string created;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (created.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = event->len > 0 ? event->name : "";
      if (created.empty() && name.starts_with(copy_prefix)) {
        driver.kill_now();
        created = name;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  ASSERT_FALSE(created.empty()) << "the update never made its copy";
  driver.finish();

  MirrorSession next(exe_, dir_ / "xdg", nginx.bases());
  EXPECT_EQ(next.call("app_version")["ok"], kAppVersion) << "the launcher starts";
  EXPECT_EQ(next.finish(), 0);
  EXPECT_TRUE(get_file(exe_) == get_file(test::headless_binary())) << "its file is whole";
  for (const auto& entry : fs::directory_iterator(exe_.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(exe_.filename().string() + "."))
        << entry.path() << " is left beside the launcher (" << created << " was the first made)";
  }
}

// After an update whose new build failed (it said it runs, deleted the copy
// and exited), the process runs from a file that is no longer on disk; a
// second update in the same run starts from the build at the executable's
// path and lands.
TEST_F(SelfUpdateFlowTest, SecondUpdateAfterARollbackStartsFromTheBuildOnDisk) {
  put_file(dir_ / "pub" / "bin" / "broken", "#!/bin/sh\nprintf R >&3\nrm -f \"$3\"\nexit 1\n");
  publish_release(dir_ / "m1", "launcher", "bin/broken", "1.0.13");
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx");
  auto driver = session(nginx);
  auto is_end = [](const json& line) { return is_event(line, kEvent) && line["payload"]["state"] == "error"; };
  EXPECT_EQ(driver->call("self_update_start")["ok"], nullptr);
  EXPECT_EQ(driver->until(is_end)["payload"]["message"],
            "self-update could not start the new build (the new build exited with status 1 before it said it was "
            "ready); the old one is back in place");

  fs::remove_all(dir_ / "m1");
  driver_build();
  publish_release(dir_ / "m1", "launcher", "bin/new-build", "1.0.13");
  EXPECT_TRUE(eventually([&] { return driver->call("self_update_start").contains("ok"); }));
  ASSERT_NO_FATAL_FAILURE(expect_restart_into_new_build(*driver, "1.0.13"));
}

// A switch to an older build from before the core's answer: it says it
// runs, removes "<exe>.old" and runs on without another word. It has
// started, so the switch lands: this build hands over and exits.
TEST_F(SelfUpdateFlowTest, SwitchToAnOlderBuildThatSaysItRunsLands) {
  const std::string older = fmt::format("#!/bin/sh\nprintf R >&3\nrm -f \"$3\"\necho $$ > '{}'\nexec sleep 300\n",
                                        pid_file().string());
  put_file(dir_ / "pub" / "bin" / "older", older);
  publish_release(dir_ / "m1", "launcher", "bin/older", "1.0.11");
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx");
  auto driver = session(nginx);
  EXPECT_EQ(driver->call("switch_update_channel", {{"channel", "stable"}})["ok"], nullptr);
  json exit = driver->until([](const json& line) {
    return is_platform(line, "exit") || (is_event(line, kEvent) && line["payload"]["state"] == "error");
  });
  EXPECT_EQ(exit, (json{{"platform", "exit"}, {"status", 0}}));
  EXPECT_EQ(driver->wait_exit(), 0);
  EXPECT_TRUE(get_file(exe_) == older) << "the older build is in place";
  EXPECT_TRUE(fs::exists(pid_file()));
  if (fs::exists(pid_file())) {
    EXPECT_EQ(::kill(std::stoi(get_file(pid_file())), 0), 0) << "and runs";
  }
  end_recorded_build();
  EXPECT_FALSE(fs::exists(old_exe()));
  driver->finish();
}

// The update ended at once (as by a power cut or SIGKILL) right before and
// right after each rename it makes (on a file system without hard links,
// where the rollback copy is a copy of the bytes, right after each): whatever
// was cut off, the executable's path holds a whole build that starts, and
// that start clears what the update left.
TEST_F(SelfUpdateFlowTest, UpdateKilledAtEachRenameLeavesABuildThatStarts) {
  driver_build();
  publish_release(dir_ / "m1", "launcher", "bin/new-build", "1.0.13");
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx");
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"QX_REFUSE_HARD_LINKS=0", "QX_KILL_BEFORE_RENAME"},
      {"QX_REFUSE_HARD_LINKS=0", "QX_KILL_AFTER_RENAME"},
      {"QX_REFUSE_HARD_LINKS=1", "QX_KILL_AFTER_RENAME"},
  };
  for (const auto& [links, point] : runs) {
    bool killed_in_swap = false;
    bool went_through = false;
    for (int n = 1; n <= 20 && !went_through; ++n) {
      SCOPED_TRACE(fmt::format("{} {}={}", links, point, n));
      fs::remove(exe_);
      exe_ = test::install_driver(dir_ / "bin");
      MirrorSession driver(exe_, dir_ / "xdg", nginx.bases(), {fmt::format("{}={}", point, n), links});
      driver.send("self_update_start");
      const int status = driver.wait_exit(std::chrono::seconds(60));
      ASSERT_TRUE(status == 0 || status == kKilledBeforeRenameStatus) << status;
      // Not cut off (status 0): the new build took over the same input.
      went_through = status == 0;
      killed_in_swap = killed_in_swap || (!went_through && fs::exists(fs::symlink_status(old_exe())));
      driver.finish();
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(exe_)));
      MirrorSession next(exe_, dir_ / "xdg", nginx.bases());
      EXPECT_EQ(next.call("app_version")["ok"], kAppVersion);
      EXPECT_FALSE(fs::exists(fs::symlink_status(new_exe())));
      EXPECT_FALSE(fs::exists(fs::symlink_status(old_exe())));
      EXPECT_TRUE(get_file(exe_) == get_file(test::headless_binary()) ||
                  get_file(exe_) == get_file(dir_ / "pub" / "bin" / "new-build"))
          << "a whole build";
      EXPECT_EQ(next.finish(), 0);
    }
    EXPECT_TRUE(went_through) << links << " " << point;
    EXPECT_TRUE(killed_in_swap) << links << " " << point << ": a kill point fell inside the swap";
  }
}

// The system calls of an update, traced: the new build's bytes reach the
// device before the rename that puts it over the executable, and the folder
// after it.
TEST_F(SelfUpdateFlowTest, NewBuildIsFlushedBeforeTheRenameAndTheFolderAfter) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  driver_build();
  publish_release(dir_ / "m1", "launcher", "bin/new-build", "1.0.13");
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx");
  const fs::path trace = dir_ / "trace.txt";
  MirrorSession driver(exe_, dir_ / "xdg", nginx.bases(), {},
                       {"/usr/bin/strace", "-f", "-y", "-qq", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                        "-o", trace.string()});
  EXPECT_EQ(driver.call("self_update_start")["ok"], nullptr);
  driver.until([](const json& line) { return is_platform(line, "exit"); });
  // The old process may still be reading: nothing more is sent; the new
  // build ends at the end of the input, and the tracer with it.
  EXPECT_EQ(driver.finish(), 0);

  std::vector<std::string> lines;
  {
    std::istringstream in(get_file(trace));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::string new_path = new_exe().string();
  const std::string folder = exe_.parent_path().string();
  auto find = [&](std::size_t from, auto pred) {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (pred(lines[i])) return i;
    }
    return lines.size();
  };
  auto has = [](const std::string& line, const std::string& text) { return line.find(text) != std::string::npos; };
  const std::size_t flushed = find(0, [&](const std::string& l) {
    return (has(l, "fsync(") || has(l, "fdatasync(")) && has(l, "<" + new_path + ">") && !has(l, "= -1");
  });
  const std::size_t renamed = find(0, [&](const std::string& l) {
    return has(l, "rename") && has(l, "\"" + new_path + "\"") && has(l, "\"" + exe_.string() + "\"") &&
           !has(l, "= -1");
  });
  ASSERT_LT(renamed, lines.size()) << get_file(trace);
  EXPECT_LT(flushed, renamed) << get_file(trace);
  const std::size_t folder_flushed = find(renamed + 1, [&](const std::string& l) {
    return has(l, "fsync(") && has(l, "<" + folder + ">") && !has(l, "= -1");
  });
  EXPECT_LT(folder_flushed, lines.size()) << get_file(trace);
}

// A self-update never cuts a job off: asked for while a throttled sync runs it
// is refused; when a sync starts while the update downloads, the update stops
// before its restart. Either way the sync ends with every byte right and the
// running build stays.
TEST_F(SelfUpdateFlowTest, NoUpdateWhileASyncRuns) {
  const fs::path src = dir_ / "src";
  put_file(src / "a.bin", test::pattern_bytes(120'000, 1));
  put_file(src / "b.bin", test::pattern_bytes(90'000, 2));
  test::run_publisher({"v1", "--src", src.string(), "--out", (dir_ / "m1").string(), "--product", "client",
                       "--version", "1.0", "--title", "Quill Client", "--segment-size", "65536"});
  put_file(dir_ / "pub" / "bin" / "app", test::pattern_bytes(300'000, 3));
  publish_release(dir_ / "m1", "launcher", "bin/app", "1.0.13", "app");
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx", limited("40k"));
  auto driver = session(nginx);
  auto downloading_phase = [](const json& line) {
    return test::is_phase(line) && line["payload"]["state"] == "downloading";
  };
  const fs::path gate = dir_ / "games" / "Main";
  fs::create_directories(gate);
  ASSERT_EQ(driver->call("__pick", {{"path", gate.string()}})["ok"], nullptr);
  ASSERT_EQ(driver->call("create_instance", {{"name", "Main"}})["ok"]["name"], "Main");

  // The sync first: the update is refused while it runs (held paused, so the
  // throttled transfer cannot end before the question is asked).
  ASSERT_EQ(driver->call("start_sync", {{"product", "client"}, {"takeUpdates", false}})["ok"], nullptr);
  driver->until(downloading_phase);
  ASSERT_EQ(driver->call("set_paused", {{"product", "client"}, {"paused", true}})["ok"], nullptr);
  EXPECT_EQ(driver->call("self_update_start")["err"], std::string(kSelfUpdateBusy));
  ASSERT_EQ(driver->call("set_paused", {{"product", "client"}, {"paused", false}})["ok"], nullptr);
  EXPECT_EQ(driver->until(test::is_final_phase)["payload"]["state"], "complete");
  EXPECT_TRUE(test::sums_match(src, gate, dir_ / "sums"));

  // The update first (its 300 kB take seconds at this rate): a sync started
  // while it downloads keeps it from the restart; the sync is held paused
  // until the update has given up.
  fs::remove_all(gate / "a.bin");
  EXPECT_EQ(driver->call("self_update_start")["ok"], nullptr);
  ASSERT_EQ(driver->event(kEvent)["state"], "downloading");
  ASSERT_EQ(driver->call("start_sync", {{"product", "client"}, {"takeUpdates", false}})["ok"], nullptr);
  driver->until(downloading_phase);
  ASSERT_EQ(driver->call("set_paused", {{"product", "client"}, {"paused", true}})["ok"], nullptr);
  json error = driver->until([](const json& line) {
    return is_event(line, kEvent) && line["payload"]["state"] == "error";
  })["payload"];
  EXPECT_EQ(error["message"], std::string(kSelfUpdateBusy));
  ASSERT_EQ(driver->call("set_paused", {{"product", "client"}, {"paused", false}})["ok"], nullptr);
  EXPECT_EQ(driver->until(test::is_final_phase)["payload"]["state"], "complete");
  EXPECT_TRUE(test::sums_match(src, gate, dir_ / "sums2"));
  EXPECT_EQ(driver->finish(), 0);
  for (const auto& line : driver->lines()) EXPECT_FALSE(is_platform(line, "spawn_detached")) << line;
  EXPECT_TRUE(fs::equivalent(exe_, test::headless_binary()));
  EXPECT_FALSE(fs::exists(new_exe()));
  EXPECT_FALSE(fs::exists(old_exe()));
}

// With no release record on the mirrors at all, the switch fails with the
// beta record's fetch error, and the stored channel is the chosen one all
// the same: the same rule as a channel with nothing published.
TEST_F(SelfUpdateFlowTest, ChannelSwitchWithNoReleaseRecordAtAllKeepsTheChosenChannel) {
  fs::create_directories(dir_ / "m1");
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx");
  auto driver = session(nginx);

  EXPECT_EQ(driver->call("switch_update_channel", {{"channel", "beta"}})["ok"], nullptr);
  json error = driver->event(kEvent);
  EXPECT_EQ(error["state"], "error");
  const std::string message = error["message"];
  EXPECT_TRUE(message.starts_with("http: ") && message.find("/launcher-beta/launcher.json.sig: HTTP status 404") !=
                                                    std::string::npos)
      << message;
  EXPECT_EQ(json::parse(get_file(config()))["update_channel"], "beta");
  EXPECT_EQ(driver->call("get_settings")["ok"]["update_channel"], "beta");
  auto stable_asked = served(nginx, "/launcher/launcher.json.sig");
  ASSERT_EQ(stable_asked.size(), 1u) << "stable is asked after beta";
  EXPECT_NE(stable_asked[0].line.find("\"beta\""), std::string::npos) << "requests name the stored channel";
  EXPECT_EQ(driver->finish(), 0);
}

}  // namespace
}  // namespace qx
