// The end of the program with every mirror hanging: each network request of
// a command, a job or a background task takes the stop signal, so the end of
// the driver's input (the window's close) ends the process promptly.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_driver.hpp"
#include "app/headless_process.hpp"
#include "support/faulty_server.hpp"
#include "support/gate_fixture.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FaultyServer;
using test::HeadlessProcess;

// Requests that reached `server` whose request line holds `part`.
std::size_t requests_for(const FaultyServer& server, const std::string& part) {
  std::size_t count = 0;
  for (const auto& head : server.heads()) {
    if (head.substr(0, head.find('\n')).find(part) != std::string::npos) ++count;
  }
  return count;
}

// Waits, looking every 20 ms, until `done` holds; false after `limit`.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(ShutdownTest, EndOfInputEndsTheDriverWithinTwoSecondsWhileEveryMirrorHangs) {
  test::GateDir dir;
  std::vector<std::unique_ptr<FaultyServer>> mirrors;
  std::string list;
  for (int i = 0; i < 5; ++i) {
    mirrors.push_back(std::make_unique<FaultyServer>(test::Fault::Silent));
    list += (list.empty() ? "" : ",") + mirrors.back()->base();
  }
  const fs::path gate = dir / "gate";
  fs::create_directories(gate);
  HeadlessProcess d(test::install_driver(dir / "bin"), {},
                    {"XDG_CONFIG_HOME=" + (dir / "xdg").string(), "QUILLARC_MIRRORS=" + list});
  ASSERT_EQ(d.call(1, "__pick", {{"path", gate.string()}})["ok"], nullptr);
  ASSERT_TRUE(d.call(2, "create_instance", {{"name", "Main"}})["ok"].is_object());

  // A command of every kind that goes to the mirrors, and a job.
  d.send(3, "fetch_catalog");
  d.send(4, "fetch_changelog", {{"channel", nullptr}});
  d.send(5, "status", {{"product", "client"}});
  d.send(6, "list_instances");
  d.send(7, "lang_status", {{"variant", "renewal"}});
  d.send(8, "start_sync", {{"product", "client"}});
  const FaultyServer& first = *mirrors.front();
  // In flight: each has reached the first mirror, which never answers; the
  // heartbeat's release check (3 s after start) and the start-up's realm
  // record too.
  ASSERT_TRUE(wait_until(
      [&] {
        return requests_for(first, "catalog.json") >= 1 && requests_for(first, "changelog.json") >= 1 &&
               requests_for(first, "launcher.json") >= 1 && requests_for(first, "realm") >= 1 &&
               first.heads().size() >= 8;
      },
      std::chrono::seconds(30)))
      << "requests at the first mirror: " << json(first.heads()).dump();

  const auto closed = std::chrono::steady_clock::now();
  d.close_input();
  const int status = d.wait_exit(std::chrono::seconds(2));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  EXPECT_EQ(status, 0) << "the driver had not ended 2 s after its input closed (" << took << " s)";
}

}  // namespace
}  // namespace qx
