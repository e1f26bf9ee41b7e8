// Where products live, the refusals for products without a folder, and gate
// registration (including a copied gate folder).
#include "gates/product_folders.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "support/gate_fixture.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;
using test::put_file;

// The ids are fixed so that a case can pick the active gate by id; A comes first, which matters
// when the active id matches no gate.
Registry two_gates(const fs::path& a, const fs::path& b, std::optional<std::string> active) {
  return Registry{std::move(active), {{"aaaaaaaa", "A", a.string()}, {"bbbbbbbb", "B", b.string()}}};
}

// Goes through the keys with two gates registered, then repeats three kinds with no gate, where
// only a folder stored in the settings can still answer.
TEST(ProductFolderTest, ResolvesEveryKindOfKey) {
  test::GateDir dir;
  fs::path a = dir / "a";
  fs::path b = dir / "b";
  fs::path stored = dir / "stored";
  Cfg cfg;
  cfg.install_dirs = {{"ragexe", (dir / "rx").string()}, {"other", (dir / "o").string()}};
  struct Case {
    std::string key;
    std::optional<std::string> active;
    std::optional<fs::path> expected;
  };
  // An active id that matches no gate ("nobody") or no active id leads to the first gate, a. For
  // "ragexe" the active gate b wins over the stored folder rx, while "other" uses its stored
  // folder even with a gate active. "unknown" has neither and gives nothing.
  const Case cases[] = {
      {"client", "bbbbbbbb", b},   {"client", "nobody", a},        {"translation", std::nullopt, a},
      {"translation-prere", "bbbbbbbb", b}, {"ragexe", "bbbbbbbb", b}, {"other", "bbbbbbbb", dir / "o"},
      {"unknown", "bbbbbbbb", std::nullopt},
  };
  for (const auto& c : cases) {
    // The active gate is part of the registry handed to the fixture, so each case needs a fixture
    // of its own.
    AppFixture f(cfg, two_gates(a, b, c.active));
    EXPECT_EQ(product_folder(f.app->state(), c.key), c.expected) << c.key;
  }

  AppFixture empty(cfg);
  EXPECT_EQ(product_folder(empty.app->state(), "ragexe"), dir / "rx") << "no gate: the stored folder";
  EXPECT_EQ(product_folder(empty.app->state(), "client"), std::nullopt);
  EXPECT_EQ(product_folder(empty.app->state(), "translation-x"), std::nullopt);
}

// The steps build on each other: the marker is first in the gate only, then in both places, then
// in neither, and the files on disk decide each time.
TEST(ProductFolderTest, FindsThePatcherByItsMarker) {
  test::GateDir dir;
  fs::path gate = dir / "gate";
  fs::path stored = dir / "stored";
  fs::create_directories(stored);
  put_file(gate / "QUILL" / std::string(kQuillMarker), "{}");
  Cfg cfg;
  cfg.install_dirs = {{"velkor28", stored.string()}};
  Registry one{std::nullopt, {{"aaaaaaaa", "A", gate.string()}}};

  // The stored folder exists but has no marker, so the gate's QUILL folder is chosen over it.
  AppFixture marker_in_gate(cfg, one);
  EXPECT_EQ(product_folder(marker_in_gate.app->state(), "velkor28"), gate / "QUILL");

  // Both folders carry the marker from here on, and the stored one takes precedence.
  put_file(stored / std::string(kQuillMarker), "{}");
  AppFixture marker_stored(cfg, one);
  EXPECT_EQ(product_folder(marker_stored.app->state(), "velkor28"), stored);

  fs::remove(stored / std::string(kQuillMarker));
  fs::remove(gate / "QUILL" / std::string(kQuillMarker));
  // With no marker file left anywhere, the answer falls back to the stored folder although that
  // has no marker either.
  fs::create_directories(gate / "VELKOR28" / std::string(kQuillMarker));  // a folder is no marker
  AppFixture neither(cfg, one);
  EXPECT_EQ(product_folder(neither.app->state(), "velkor28"), stored);

  AppFixture nothing;
  EXPECT_EQ(product_folder(nothing.app->state(), "velkor28"), std::nullopt);
}

TEST(ProductFolderTest, RefusalTexts) {
  AppFixture empty;
  AppFixture with_gate({}, Registry{std::nullopt, {{"aaaaaaaa", "A", "/nowhere"}}});
  struct Case {
    AppFixture* fixture;
    const char* key;
    const char* text;
  };
  // The Ragexe text is the same with and without a gate. Client and translation keys ask for a
  // gate when none exists; "other" gets the menu text because a gate is registered but none is
  // active.
  const Case cases[] = {
      {&empty, "ragexe", "choose a folder for the Ragexe first"},
      {&with_gate, "ragexe", "choose a folder for the Ragexe first"},
      {&empty, "velkor28", "choose a folder for QUILL first"},
      {&empty, "client", "create a gate first, a gate is the folder this installs into"},
      {&empty, "translation-prere", "create a gate first, a gate is the folder this installs into"},
      {&with_gate, "other", "no gate is open, pick one from the GATE menu"},
  };
  for (const auto& c : cases) EXPECT_EQ(require_folder_error(c.fixture->app->state(), c.key), c.text) << c.key;
}

TEST(RegisterInstanceTest, CopiedFolderGetsADerivedIdAndSameFolderKeepsItsPlace) {
  AppFixture f;
  fs::path first = f.dir / "first";
  fs::path copy = f.dir / "copy";
  fs::path other = f.dir / "other";
  auto record = ensure_instance(first, "Main", "1");
  ASSERT_TRUE(record);
  auto other_record = ensure_instance(other, "Other", "2");
  ASSERT_TRUE(other_record);
  const fs::path& file = f.app->paths().registry;
  // Each registration makes its gate the active one and appends it if its folder is new, so the
  // list order below is first, other, copy.
  ASSERT_TRUE(register_instance(f.app->state(), *record, first.string(), file));
  ASSERT_TRUE(register_instance(f.app->state(), *other_record, other.string(), file));

  // The copy carries the first gate's record.
  fs::create_directories(copy);
  // Without the recursive option fs::copy takes the files directly inside .quillarc and no
  // subfolders, which is enough to carry the record over.
  fs::copy(first / ".quillarc", copy / ".quillarc");
  // The id is already registered for another folder, so the copy must get a new one; two entries
  // with one id could not be told apart by the active id.
  ASSERT_TRUE(register_instance(f.app->state(), *record, copy.string(), file));
  Registry registry = load_registry(file);
  ASSERT_EQ(registry.instances.size(), 3u);
  EXPECT_EQ(registry.instances[0], (RegistryEntry{record->id, "Main", first.string()}));
  std::string derived = derive_instance_id(copy, record->id);
  EXPECT_NE(derived, record->id);
  EXPECT_EQ(registry.instances[2], (RegistryEntry{derived, "Main", copy.string()}));
  EXPECT_EQ(registry.active, derived);
  // The derived id is also written into the copy's own record, with the creation value kept. The
  // record in the first folder must stay untouched.
  auto rewritten = load_instance(copy);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->id, derived);
  EXPECT_EQ(rewritten->created, "1");
  EXPECT_EQ(load_instance(first)->id, record->id);

  // The same folder again under a new name: renamed in place, made active.
  Instance renamed = *record;
  // Id and folder both match entry 0, so only the name changes there, and the active id moves back
  // from the copy to this gate.
  renamed.name = "Renamed";
  ASSERT_TRUE(register_instance(f.app->state(), renamed, first.string(), file));
  registry = load_registry(file);
  EXPECT_EQ(registry.instances[0], (RegistryEntry{record->id, "Renamed", first.string()}));
  EXPECT_EQ(registry.active, record->id);
}

}  // namespace
}  // namespace qx
