// The status check in-process against an nginx mirror: it writes the hash
// cache of a schema 1 gate, but never while that gate's files are being
// deleted, which would bring the deleted state folder back.
#include "jobs/status_job.hpp"

#include <cstdlib>
#include <filesystem>
#include <variant>

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "gates/gate_commands.hpp"
#include "gates/gate_deletion.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/signing.hpp"
#include "support/publisher.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::put_file;

class StatusJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put_file(dir_ / "src" / "a.txt", "12345");
    test::run_publisher({"v1", "--src", (dir_ / "src").string(), "--out", (dir_ / "mirror").string(), "--product",
                         "client", "--version", "1", "--title", "T", "--segment-size", "65536"});
    nginx_ = std::make_unique<test::NginxServer>(std::vector<fs::path>{dir_ / "mirror"}, dir_ / "nginx");
    ::setenv("QUILLARC_MIRRORS", nginx_->base(0).c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QUILLARC_MIRRORS"); }

  static Registry one_gate(const fs::path& folder) {
    Registry registry;
    registry.instances.push_back({"0000000a", "A", folder.string()});
    registry.active = "0000000a";
    return registry;
  }

  test::GateDir dir_;
  std::unique_ptr<test::NginxServer> nginx_;
};

TEST_F(StatusJobTest, TheCacheIsNotWrittenWhileTheGateIsBeingDeleted) {
  fs::path gate = dir_ / "gate";
  put_file(gate / "a.txt", "12345");
  put_file(gate / "player.cfg", "mine");
  test::AppFixture f(Cfg{}, one_gate(gate), test::test_key_ring());

  // Outside a deletion the check writes the cache it refreshed.
  Answer first = status_command(*f.app, StatusArgs{"client"});
  ASSERT_TRUE(std::holds_alternative<json>(first)) << std::get<Refusal>(first).text;
  EXPECT_EQ(std::get<json>(first)["state"], "uptodate");
  ASSERT_TRUE(fs::exists(gate / ".quillarc" / "cache.bin"));

  // A check that runs after the files are gone but before the deletion ends.
  Answer during;
  Answer deleted = delete_instance_files(*f.app, GateIdArgs{"0000000a"}, [&](const fs::path& folder) {
    DeleteCounts counts = delete_gate(folder);
    during = status_command(*f.app, StatusArgs{"client"});
    return counts;
  });
  ASSERT_TRUE(std::holds_alternative<json>(deleted));
  // a.txt, and the state folder with the cache the first check wrote.
  EXPECT_EQ(std::get<json>(deleted), (json{{"cleared_dirs", 1}, {"deleted_files", 2}}));
  ASSERT_TRUE(std::holds_alternative<json>(during));
  EXPECT_EQ(std::get<json>(during)["state"], "install");
  EXPECT_FALSE(fs::exists(gate / ".quillarc")) << "the state folder stays deleted";
  EXPECT_FALSE(fs::exists(gate / "a.txt"));
  EXPECT_TRUE(fs::exists(gate / "player.cfg"));
}

}  // namespace
}  // namespace qx
