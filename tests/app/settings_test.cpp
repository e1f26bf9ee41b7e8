/*
 * Checks the settings from file to reply: their exact text on disk, loading and saving, the
 * defaults shown when nothing is stored, the paths they live at and the changes a caller may make.
 * A Cfg leaves unset values empty; settings_text writes an unset time format as null, while
 * settings_reply puts a default in its place. Loading keeps the worker count as read, and
 * apply_settings is where its limits are applied.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include "commands/commands_settings.hpp"
#include "support/gate_fixture.hpp"

namespace qx {
namespace {

using nlohmann::json;

// Compares the whole text, so key order, indentation, the nulls for unset values and the absence
// of a final newline all count. The path has one backslash in memory, two in JSON and four in this
// literal.
TEST(SettingsTest, FileFormIsFixed) {
  Cfg cfg;
  cfg.install_dirs = {{"ragexe", "C:\\Games\\RO"}, {"velkor28", "/q"}};
  cfg.workers = 12;
  cfg.skin = "cosmic";
  cfg.update_channel = "beta";
  cfg.lang_skip_gate = {{"ab12cd34:translation", "1.2"}};
  EXPECT_EQ(settings_text(cfg),
            "{\n"
            "  \"install_dirs\": {\n"
            "    \"ragexe\": \"C:\\\\Games\\\\RO\",\n"
            "    \"velkor28\": \"/q\"\n"
            "  },\n"
            "  \"workers\": 12,\n"
            "  \"time_format\": null,\n"
            "  \"skin\": \"cosmic\",\n"
            "  \"quill_skip\": null,\n"
            "  \"lang_skip\": null,\n"
            "  \"lang_skip_prere\": null,\n"
            "  \"update_channel\": \"beta\",\n"
            "  \"lang_skip_gate\": {\n"
            "    \"ab12cd34:translation\": \"1.2\"\n"
            "  }\n"
            "}");
}

TEST(SettingsTest, SaveThenLoadRoundTripsAndDropsUnknownKeys) {
  test::GateDir dir;
  auto path = dir / "Quillarc" / "config.json";
  test::put_file(path, R"({"install_dirs": {"client": "/c"}, "future": {"a": [1]}, "workers": 0})");
  Cfg cfg = load_settings(path);
  EXPECT_EQ(cfg.install_dirs.at("client"), "/c");
  EXPECT_EQ(cfg.workers, 0u) << "values are kept as read";
  save_settings(cfg, path);
  // The file now equals the text made from the loaded Cfg, so `future` is gone after one save.
  EXPECT_EQ(test::get_file(path), settings_text(cfg));
  EXPECT_EQ(load_settings(path), cfg);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(SettingsTest, MissingFileGivesDefaults) {
  test::GateDir dir;
  EXPECT_EQ(load_settings(dir / "none" / "config.json"), Cfg{});
  // An empty Cfg stores none of these four values; settings_reply fills them in.
  EXPECT_EQ(settings_reply(Cfg{}),
            (json{{"workers", 8}, {"time_format", "12h"}, {"skin", "realm"}, {"update_channel", "stable"}}));
}

TEST(SettingsTest, PathsFallBackToTheWorkingFolder) {
  EXPECT_EQ(app_paths(std::nullopt).config, std::filesystem::path("./Quillarc/config.json"));
  EXPECT_EQ(app_paths(std::nullopt).registry, std::filesystem::path("./Quillarc/instances.json"));
  EXPECT_EQ(app_paths(std::filesystem::path("/h/.config")).config,
            std::filesystem::path("/h/.config/Quillarc/config.json"));
}

TEST(SettingsTest, SetSettingsAcceptsOnlyKnownValues) {
  struct Case {
    SetSettingsArgs args;
    std::optional<std::uint64_t> workers;
    std::optional<std::string> time_format;
    std::optional<std::string> skin;
  };
  // Workers are clamped to the range 1 to 16: 0 becomes 1 and 17 becomes 16. Texts must match
  // exactly, so "24H" and "Realm" leave their field unset.
  const std::vector<Case> cases = {
      {{0, {}, {}}, 1, {}, {}},
      {{1, {}, {}}, 1, {}, {}},
      {{16, {}, {}}, 16, {}, {}},
      {{17, {}, {}}, 16, {}, {}},
      {{UINT64_MAX, {}, {}}, 16, {}, {}},
      {{{}, "24h", {}}, {}, "24h", {}},
      {{{}, "24H", {}}, {}, {}, {}},
      {{{}, {}, "minimal-light"}, {}, {}, "minimal-light"},
      {{{}, {}, "Realm"}, {}, {}, {}},
      {{{}, {}, ""}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    Cfg cfg;
    apply_settings(cfg, c.args);
    // 999 only labels a row without workers in the failure message.
    EXPECT_EQ(cfg.workers, c.workers) << c.args.workers.value_or(999);
    EXPECT_EQ(cfg.time_format, c.time_format) << c.args.time_format.value_or("-");
    EXPECT_EQ(cfg.skin, c.skin) << c.args.skin.value_or("-");
  }
  // An ignored value leaves a stored one alone.
  Cfg stored;
  stored.skin = "cosmic";
  apply_settings(stored, SetSettingsArgs{{}, {}, "neon"});
  EXPECT_EQ(stored.skin, "cosmic");
}

}  // namespace
}  // namespace qx
