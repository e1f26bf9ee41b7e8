/*
 * Runs the app's startup steps against temporary folders and compares what they leave in memory
 * with what they leave on disk. Each test prepares a config, a registry or files first, builds the
 * fixture from them, then calls one startup function, because that function reads the state it is
 * given. The registry tests look at both the locked in-memory copy and the saved file, while the
 * setup test reads the default headers of the HTTP client.
 */
#include "gates/gates.hpp"

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "net/http_client.hpp"
#include "records/registry.hpp"
#include "wiring/startup.hpp"

namespace qx {
namespace {

using test::put_file;

Registry registry_of(std::vector<RegistryEntry> entries, std::optional<std::string> active) {
  Registry registry;
  registry.instances = std::move(entries);
  registry.active = std::move(active);
  return registry;
}

TEST(GatesTest, EmptyRegistryIsSeededWithMainFromTheClientFolder) {
  test::GateDir gate;
  put_file(gate / ".quillarc" / "installed.json", R"({"artifacts": {}})");
  Cfg cfg;
  cfg.install_dirs["client"] = gate.path().string();
  test::AppFixture fx(cfg);
  seed_registry(*fx.app);

  Registry registry = *fx.app->state().registry.lock();
  // Stops the test here on a wrong count, since the lines below index entry 0.
  ASSERT_EQ(registry.instances.size(), 1u);
  EXPECT_EQ(registry.instances[0].name, "Main");
  EXPECT_EQ(registry.instances[0].path, gate.path().string());
  EXPECT_EQ(registry.active, registry.instances[0].id);
  EXPECT_EQ(load_registry(fx.app->paths().registry), registry) << "saved";
  // The folder's own record must carry the same id as the registry entry.
  auto record = load_instance(gate.path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, registry.instances[0].id);
}

TEST(GatesTest, NothingIsSeededWithoutAnInstalledClientOrWithARecord) {
  test::GateDir gate;
  // The folder outlives both passes: the first has no installed.json, the second has one plus an
  // existing instance.json, so a different condition blocks seeding each time.
  for (bool with_record : {false, true}) {
    if (with_record) {
      put_file(gate / ".quillarc" / "installed.json", "{}");
      put_file(gate / ".quillarc" / "instance.json", R"({"id": "abcdef01", "name": "Old", "created": "1"})");
    }
    Cfg cfg;
    cfg.install_dirs["client"] = gate.path().string();
    test::AppFixture fx(cfg);
    seed_registry(*fx.app);
    EXPECT_TRUE(fx.app->state().registry.lock()->instances.empty()) << with_record;
    EXPECT_FALSE(std::filesystem::exists(fx.app->paths().registry)) << "nothing changed, nothing saved";
  }
}

TEST(GatesTest, GoneGatesArePrunedAndTheActiveGateMoves) {
  test::GateDir root;
  std::filesystem::create_directories(root / "a");
  RegistryEntry a{"0000000a", "A", (root / "a").string()};
  RegistryEntry b{"0000000b", "B", (root / "b").string()};  // folder gone, parent present
  test::AppFixture fx(Cfg{}, registry_of({a, b}, "0000000b"));
  seed_registry(*fx.app);
  // B was active and is dropped, so the active id goes from 0000000b to 0000000a, the one entry
  // left.
  Registry expected = registry_of({a}, "0000000a");
  EXPECT_EQ(*fx.app->state().registry.lock(), expected);
  EXPECT_EQ(load_registry(fx.app->paths().registry), expected);
}

TEST(GatesTest, SetupSendsTheVersionAndTheStoredChannel) {
  Cfg cfg;
  cfg.update_channel = "beta";
  test::AppFixture fx(cfg);
  setup_core(*fx.app);
  auto headers = http_client().default_headers();
  // Captures headers by reference, so the reassignment further down is what the last check
  // searches.
  auto has = [&](std::string_view name, std::string_view value) {
    for (const auto& h : headers) {
      if (h.name == name && h.value == value) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("X-Quillarc-Version", kAppVersion));
  EXPECT_TRUE(has("X-Quillarc-Channel", "beta"));

  test::AppFixture plain;
  setup_core(*plain.app);
  headers = http_client().default_headers();
  EXPECT_TRUE(has("X-Quillarc-Channel", "stable"));
}

}  // namespace
}  // namespace qx
