// The translation's rules that need no mirror: the channel of a variant, the
// event payloads and the ticker's beat, the data version and short form a
// release shows, the applied version, and the skip key with its fall-backs.
// And, against one mirror, the install stopped while it still plans.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "commands/commands_lang.hpp"
#include "core/app.hpp"
#include "jobs/lang_job.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"
#include "support/signing.hpp"

namespace qx {
namespace {

using nlohmann::json;
using test::AppFixture;

// The match is exact: "PRERE" and " prere" differ from the accepted names only by case or a
// leading space, and both pick "translation". An unknown, empty or missing variant is therefore no
// error but falls to that default channel, so trimming or lower-casing the input would change
// which channel a caller gets.
TEST(LangChannelTest, OnlyTheTwoExactPreRenewalNamesPickPreRenewal) {
  const struct {
    std::optional<std::string> variant;
    std::string channel;
  } cases[] = {
      {"prere", "translation-prere"},   {"translation-prere", "translation-prere"},
      {"PRERE", "translation"},         {"Translation-Prere", "translation"},
      {"translation", "translation"},   {"", "translation"},
      {" prere", "translation"},        {std::nullopt, "translation"},
  };
  for (const auto& c : cases) EXPECT_EQ(lang_channel(c.variant), c.channel) << c.variant.value_or("<none>");
  // The two channels map to each other, so applying this twice gives back the first one.
  EXPECT_EQ(other_era("translation"), "translation-prere");
  EXPECT_EQ(other_era("translation-prere"), "translation");
}

// The strings are compared byte for byte. nlohmann::json keeps object keys in sorted order, which
// is why "conflicts" comes before "kind" whatever order the fields are set in. With no conflicts
// the event still carries the key, as an empty array.
TEST(LangEventTest, PayloadsAreWrittenWithSortedKeys) {
  EXPECT_EQ(lang_phase_event("downloading").dump(), R"({"kind":"phase","phase":"downloading"})");
  EXPECT_EQ(lang_done_event("3", {"data/a.txt"}).dump(), R"({"conflicts":["data/a.txt"],"kind":"done","version":"3"})");
  EXPECT_EQ(lang_done_event("3", {}).dump(), R"({"conflicts":[],"kind":"done","version":"3"})");
  EXPECT_EQ(lang_error_event("cancelled").dump(), R"({"kind":"error","message":"cancelled"})");
}

TEST(LangEventTest, TheBeatFollowsTheExtractingFlag) {
  // The 5000 given here comes back as "total" in the downloading beat; the extracting beat takes
  // its total from extract_total instead.
  JobProgress progress(5000, 3);
  progress.done_bytes = 1200;
  progress.extract_done = 2;
  progress.extract_total = 9;
  // The extract counts are already 2 of 9, yet the beat reports 1200 of 5000, because the flag
  // alone chooses which pair of numbers is read.
  EXPECT_EQ(lang_beat(progress).dump(), R"({"done":1200,"kind":"phase","phase":"downloading","total":5000})");
  progress.extracting = true;
  EXPECT_EQ(lang_beat(progress).dump(), R"({"done":2,"kind":"phase","phase":"extracting","total":9})");
  progress.extracting = false;
  // lang_beat keeps no memory between calls, so clearing the flag takes it straight back to
  // "downloading". LangBeats exists to hide that step.
  EXPECT_EQ(lang_beat(progress)["phase"], "downloading");
}

TEST(LangEventTest, BeatsNeverStepBackFromExtractingToDownloading) {
  JobProgress progress(5000, 3);
  progress.done_bytes = 5000;
  // One object has to serve the whole run: that extraction was seen is remembered between calls to
  // next(), and a fresh object would not know it.
  LangBeats beats;
  EXPECT_EQ(beats.next(progress)["phase"], "downloading");
  progress.extracting = true;
  progress.extract_total = 9;
  progress.extract_done = 4;
  EXPECT_EQ(beats.next(progress).dump(), R"({"done":4,"kind":"phase","phase":"extracting","total":9})");
  // The last entry is in place and the flag is cleared while the ticker runs.
  progress.extract_done = 9;
  // From here plain lang_beat would report "downloading" with 5000 of 5000. The beat must stay on
  // "extracting" and still pick up the new count, 9 of 9, rather than repeat the earlier 4.
  progress.extracting = false;
  EXPECT_EQ(beats.next(progress).dump(), R"({"done":9,"kind":"phase","phase":"extracting","total":9})");
}

// Builds an artifact with just the fields the version rule reads. The order of both lists is kept,
// and it matters because the last entry of a list decides.
Artifact data_artifact(std::string name, std::string version, std::vector<std::string> patch_to,
                       std::vector<std::string> grf_to) {
  Artifact artifact;
  artifact.name = std::move(name);
  artifact.version = std::move(version);
  for (auto& to : patch_to) {
    DataPatch patch;
    patch.to = to;
    artifact.patches.push_back(patch);
  }
  for (auto& to : grf_to) artifact.grf_updates.push_back(GrfUpdate{.to = to, .header_hex = ""});
  return artifact;
}

// The version is the `to` of the last GRF update, else the `to` of the last patch, else the
// archive's own version. For version 1 with a patch to 2 and GRF updates to 7 and 8, the result is
// 8. Without an artifact named exactly "data.zip" the manifest's version is used.
TEST(LangReleaseTest, DataVersionComesFromTheFirstDataArchive) {
  const struct {
    const char* what;
    std::vector<Artifact> artifacts;
    std::string version;
  } cases[] = {
      {"base only", {data_artifact("data.zip", "1", {}, {})}, "1"},
      {"two patches", {data_artifact("data.zip", "1", {"2", "3"}, {})}, "3"},
      {"grf updates win over patches", {data_artifact("data.zip", "1", {"2"}, {"7", "8"})}, "8"},
      {"no data archive", {data_artifact("other.zip", "5", {"6"}, {})}, "m9"},
      {"no artifact at all", {}, "m9"},
      {"first of two", {data_artifact("data.zip", "1", {}, {}), data_artifact("data.zip", "4", {}, {})}, "1"},
      {"name compared exactly", {data_artifact("Data.zip", "5", {}, {})}, "m9"},
  };
  for (const auto& c : cases) {
    ManifestV2 manifest;
    // No artifact in the table carries "m9", so seeing it in a result proves that the fall-back
    // was taken.
    manifest.version = "m9";
    manifest.artifacts = c.artifacts;
    EXPECT_EQ(lang_data_version(manifest), c.version) << c.what;
  }
}

// Provenance can be any JSON value, so its shape has to be checked before the commit is read: a
// number, an array that merely holds the key's name, a bare string or no provenance at all gives
// the fall-back "v" instead of an exception.
TEST(LangReleaseTest, ShortFormIsTheCommitOnlyWhenItIsText) {
  const struct {
    std::optional<nlohmann::ordered_json> provenance;
    std::string expected;
  } cases[] = {
      {nlohmann::ordered_json{{"darezuvirar_commit", "abc1234"}}, "abc1234"},
      {nlohmann::ordered_json{{"darezuvirar_commit", 12}}, "v"},
      {nlohmann::ordered_json{{"other", "abc"}}, "v"},
      {nlohmann::ordered_json::array({"darezuvirar_commit"}), "v"},
      {nlohmann::ordered_json("abc"), "v"},
      {std::nullopt, "v"},
  };
  for (const auto& c : cases) {
    ManifestV2 manifest;
    manifest.provenance = c.provenance;
    EXPECT_EQ(lang_short_form(manifest, "v"), c.expected) << (c.provenance ? c.provenance->dump() : "none");
  }
}

TEST(LangReleaseTest, OnlyAnAppliedArchiveIsInstalled) {
  Installed installed;
  set_artifact_state(installed, "data.zip", "4", true);
  set_artifact_state(installed, "other.zip", "2", false);
  EXPECT_EQ(applied_version(installed, "data.zip"), "4");
  // An archive recorded but not applied reads the same as one with no record, so callers cannot
  // tell the two apart by this result.
  EXPECT_EQ(applied_version(installed, "other.zip"), std::nullopt);
  EXPECT_EQ(applied_version(installed, "missing.zip"), std::nullopt);
  // With nothing installed the record is JSON null, not an empty object.
  EXPECT_EQ(lang_current_record(std::nullopt), nullptr);
  // The version is all that is passed in, so it also fills "date" and "short".
  EXPECT_EQ(lang_current_record("4").dump(),
            R"({"date":"4","message":"your current translation","short":"4","version":"4"})");
}

// The era's records decide, file by file: a recorded data archive by its
// applied flag alone; a release without one by every artifact being applied
// and the release the gate recorded for the channel. A channel whose records
// are gone (an era switched away) reads not installed whatever "state.json"
// still says.
TEST(LangReleaseTest, TheInstalledReleaseIsReadFromTheErasRecords) {
  const struct {
    const char* name;
    std::vector<std::tuple<std::string, std::string, bool>> artifacts;  // name, version, applied
    // In the first case this is "9" while the archive's record says "4"; the expected "4" shows
    // that a recorded data archive outranks the channel's entry.
    std::optional<std::string> recorded;  // "state.json" for the channel
    std::optional<std::string> expected;
  } cases[] = {
      {"data archive applied", {{"data.zip", "4", true}}, "9", "4"},
      {"data archive being replaced", {{"data.zip", "4", false}, {"fonts.zip", "2", true}}, "4", std::nullopt},
      {"no data archive, all applied", {{"fonts.zip", "2", true}, {"ui.zip", "3", true}}, "7", "7"},
      {"no data archive, one not applied", {{"fonts.zip", "2", true}, {"ui.zip", "3", false}}, "7", std::nullopt},
      {"no data archive, no release recorded", {{"fonts.zip", "2", true}}, std::nullopt, std::nullopt},
      {"no records", {}, "7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own gate folder, so records saved by one cannot answer for the next.
    test::GateDir gate;
    Installed installed;
    for (const auto& [name, version, applied] : c.artifacts) set_artifact_state(installed, name, version, applied);
    // The "no records" case writes no record at all, so it covers an absent record rather than an
    // empty one.
    if (!installed.artifacts.empty()) {
      ASSERT_TRUE(save_installed(installed, state_root(gate.path()) / "translation"));
    }
    if (c.recorded) {
      ASSERT_TRUE(record_last_version(gate.path(), "translation", *c.recorded));
    }
    // The other channel gets a recorded release but never any artifact records, so every case also
    // checks that "5" alone does not count as installed.
    ASSERT_TRUE(record_last_version(gate.path(), "translation-prere", "5"));
    EXPECT_EQ(lang_installed_release(gate.path(), "translation"), c.expected);
    EXPECT_EQ(lang_installed_release(gate.path(), "translation-prere"), std::nullopt);
  }
}

// The key is the active gate's id, a bar and the channel. With no active gate the id part is empty
// but the bar stays, giving "|translation".
TEST(LangSkipTest, KeyNamesTheActiveGateAndTheChannel) {
  AppFixture none;
  EXPECT_EQ(lang_skip_key(none.app->state(), "translation"), "|translation");

  Registry registry;
  registry.instances = {{.id = "aaaa0001", .name = "A", .path = "/a"}, {.id = "bbbb0002", .name = "B", .path = "/b"}};
  // The second gate is the active one, so a key built from the first entry in the list would fail.
  registry.active = "bbbb0002";
  AppFixture two({}, registry);
  EXPECT_EQ(lang_skip_key(two.app->state(), "translation-prere"), "bbbb0002|translation-prere");
}

// The full key is looked up first, then the older setting of the channel: lang_skip for
// "translation", lang_skip_prere for "translation-prere". Gate "h" has no entry of its own and so
// gets "5".
TEST(LangSkipTest, TheGateEntryWinsOverTheEraFallbacks) {
  Cfg cfg;
  cfg.lang_skip = "5";
  cfg.lang_skip_prere = "6";
  cfg.lang_skip_gate = {{"g|translation", "7"}};
  AppFixture f(cfg);
  AppSt& state = f.app->state();
  EXPECT_EQ(lang_skipped_version(state, "g|translation", "translation"), "7");
  EXPECT_EQ(lang_skipped_version(state, "h|translation", "translation"), "5");
  EXPECT_EQ(lang_skipped_version(state, "g|translation-prere", "translation-prere"), "6");

  // The fall-back does not cross channels: a skip set for the pre-renewal one leaves "translation"
  // with nothing skipped.
  Cfg only_prere;
  only_prere.lang_skip_prere = "6";
  AppFixture g(only_prere);
  EXPECT_EQ(lang_skipped_version(g.app->state(), "|translation", "translation"), std::nullopt);
}

TEST(LangSkipTest, SkipStoresUnderTheKeyAndSaves) {
  AppFixture f;
  // Success is a JSON null; std::get throws, and so fails the test, if the command returned its
  // other alternative. The empty version is stored as it is, not taken as a request to drop the
  // entry.
  EXPECT_EQ(std::get<json>(lang_skip_command(*f.app, {.variant = "prere", .version = ""})), nullptr);
  EXPECT_EQ(std::get<json>(lang_skip_command(*f.app, {.variant = std::nullopt, .version = "9"})), nullptr);
  // The second skip for the same key replaces "9" with "10", while the entry of the other channel
  // stays.
  EXPECT_EQ(std::get<json>(lang_skip_command(*f.app, {.variant = std::nullopt, .version = "10"})), nullptr);
  const auto expected = std::map<std::string, std::string>{{"|translation", "10"}, {"|translation-prere", ""}};
  EXPECT_EQ(f.app->state().settings.lock()->lang_skip_gate, expected);
  // Reading the file back checks that the command saved the settings and did not only change them
  // in memory.
  json saved = json::parse(test::get_file(f.app->paths().config));
  EXPECT_EQ(saved["lang_skip_gate"], (json{{"|translation", "10"}, {"|translation-prere", ""}}));
}

// A stop (the shut-down) that reaches the job before its plan is made ends
// the install "cancelled" before anything moves: no "downloading" event, no
// file and no record written.
TEST(LangInstallTest, AStopBeforeThePlanEndsTheInstallWithNothingMoved) {
  test::GateDir dir;
  test::put_file(dir / "src/pack/data/msgstringtable.txt", "renewal strings\n");
  const json product = {{"product", "translation"}, {"schema", 3},          {"version", "1"},
                        {"title", "English"},       {"channel", "translation"}, {"key", "translation"},
                        {"segment_size", 65536},
                        {"artifacts", json::array({{{"name", "data.zip"},
                                                    {"role", "pack"},
                                                    {"version", "1"},
                                                    {"src", "pack"},
                                                    {"method", 93}}})}};
  test::put_file(dir / "src/recipe.json", json{{"products", json::array({product})}}.dump(2));
  test::run_publisher({"recipe", (dir / "src/recipe.json").string(), "--out", (dir / "mirror").string()});
  test::NginxServer nginx({dir / "mirror"}, dir / "nginx");
  // The server has to be built first, since its address goes into the variable.
  test::ScopedEnv mirrors("QUILLARC_MIRRORS", nginx.base(0));
  const std::filesystem::path gate = dir / "gate";
  // The gate starts out empty, so anything found in it afterwards was put there by the install.
  std::filesystem::create_directories(gate);
  test::AppFixture f(Cfg{}, {}, test::test_key_ring());

  std::stop_source stop;
  // The stop is requested before the call, so the token is already stopped at the job's first look
  // and the result does not hang on timing.
  stop.request_stop();
  auto outcome = run_lang_install(*f.app, "translation", gate, false, stop.get_token());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "cancelled");
  // Not even an error event is sent from here: the caller learns of the cancel through the
  // returned error alone.
  EXPECT_TRUE(f.events.events().empty());
  // These three paths cover the translated files, the channel's artifact records and the recorded
  // release.
  EXPECT_FALSE(std::filesystem::exists(gate / "data"));
  EXPECT_FALSE(std::filesystem::exists(gate / ".quillarc" / "translation"));
  EXPECT_FALSE(std::filesystem::exists(gate / ".quillarc" / "state.json"));
}

}  // namespace
}  // namespace qx
