// One core per settings folder: a second driver on the same settings folder
// is refused at start-up while the first one works, and the first one's sync
// goes on undisturbed.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_driver.hpp"
#include "app/headless_process.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Driver;
using test::HeadlessProcess;
using test::NginxServer;
using test::put_file;

TEST(OneCoreTest, ASecondStartOnTheSameSettingsEndsWithinThreeSecondsWhileTheFirstSyncGoesOn) {
  test::GateDir dir;
  const fs::path src = dir / "src";
  put_file(src / "a.bin", test::pattern_bytes(300'000, 1));
  put_file(src / "sub" / "b.bin", test::pattern_bytes(200'000, 2));
  test::run_publisher({"v1", "--src", src.string(), "--out", (dir / "mirror").string(), "--product", "client",
                       "--version", "1.0", "--title", "Quill Client", "--segment-size", "65536"});
  // Slow enough that the sync is still downloading when the second start
  // has come and gone.
  NginxServer nginx({dir / "mirror"}, dir / "nginx", {.limit_rate = "40k", .tls_cert = {}, .tls_key = {}});
  const fs::path exe = test::install_driver(dir / "bin");
  const fs::path gate = dir / "gate";

  Driver first(exe, dir / "xdg", nginx.bases());
  ASSERT_EQ(first.call("set_settings", {{"workers", 1}})["ok"], nullptr);
  test::create_gate(first, gate);
  ASSERT_EQ(first.start("start_sync", {{"product", "client"}})["ok"], nullptr);
  first.until([](const json& line) {
    return test::is_phase(line) && line["payload"]["state"] == "downloading";
  });

  const auto started = std::chrono::steady_clock::now();
  HeadlessProcess second(exe, {},
                         {"XDG_CONFIG_HOME=" + (dir / "xdg").string(), "QUILLARC_MIRRORS=" + nginx.bases()[0]});
  // The bound is the one the program promises; the refusal comes at start-up,
  // before any command is read, so its real time is far below it.
  const int status = second.wait_exit(std::chrono::seconds(3));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(status, 101) << "the second start had not ended 3 s later (" << took << " s)";
  EXPECT_FALSE(second.next(std::chrono::milliseconds(0))) << "a refused start answers nothing";

  json last = first.until_final_phase();
  EXPECT_EQ(last["payload"]["state"], "complete") << last;
  EXPECT_TRUE(test::sums_match(src, gate, dir / "sums"));
  EXPECT_EQ(first.finish(), 0);

  // Once the first has ended, the folder is free again.
  HeadlessProcess third(exe, {}, {"XDG_CONFIG_HOME=" + (dir / "xdg").string(), "QUILLARC_MIRRORS=" + nginx.bases()[0]});
  EXPECT_TRUE(third.call(1, "app_version")["ok"].is_string());
  EXPECT_EQ(third.finish(), 0);
}

}  // namespace
}  // namespace qx
