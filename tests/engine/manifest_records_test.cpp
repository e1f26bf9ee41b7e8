#include "records/manifest_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx {
namespace {

struct Case {
  const char* name;
  std::string text;
  bool ok;
};

template <class Reader>
void run_table(const std::vector<Case>& cases, Reader read) {
  for (const Case& c : cases) {
    auto r = read(c.text);
    if (c.ok) {
      EXPECT_TRUE(r) << c.name << ": " << c.text << " -> " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.name << ": " << c.text;
      EXPECT_EQ(r.error().kind(), ErrorKind::Json) << c.name;
      EXPECT_TRUE(r.error().display().starts_with("json: ")) << c.name;
    }
  }
}

// A valid schema 1 manifest whose file entry is `file`.
std::string v1_with_file(const std::string& file) {
  return R"({"schema":1,"product":"p","title":"T","version":"1.0","segment_size":4,)"
         R"("totals":{"files":1,"bytes":5},"files":[)" + file + "]}";
}

// A valid schema 1 manifest with extra top-level members appended.
std::string v1_with(const std::string& extra) {
  return R"({"schema":1,"product":"p","title":"T","version":"1.0","segment_size":4,)"
         R"("totals":{"files":0,"bytes":0},"files":[])" + extra + "}";
}

TEST(ManifestRecordsTest, SchemaOneReadingRules) {
  const std::string entry = R"({"path":"a","size":5,"sha256":"aa","class":"managed"})";
  run_table(
      {
          {"all keys", v1_with(R"(,"removed":["x"])"), true},
          {"keys in any order, unknown keys repeat with any value",
           R"({"files":[],"zz":{"a":[1,{"b":null}]},"totals":{"bytes":0,"q":1,"files":0},"zz":-1.5,)"
           R"("segment_size":0,"version":"v","title":"t","product":"p","schema":1})",
           true},
          {"known key twice", v1_with(R"(,"title":"again")"), false},
          {"removed null", v1_with(R"(,"removed":null)"), false},
          {"removed twice", v1_with(R"(,"removed":[],"removed":[])"), false},
          {"files missing", R"({"product":"p","title":"T","version":"1","segment_size":4,"totals":[0,0]})", false},
          {"files null",
           R"({"product":"p","title":"T","version":"1","segment_size":4,"totals":[0,0],"files":null})", false},
          {"totals missing bytes", R"({"product":"p","title":"T","version":"1","segment_size":4,)"
                                   R"("totals":{"files":0},"files":[]})",
           false},
          {"title null", R"({"product":"p","title":null,"version":"1","segment_size":4,"totals":[0,0],"files":[]})",
           false},
          {"size max u64", v1_with_file(R"({"path":"a","size":18446744073709551615,"sha256":"aa","class":"managed"})"),
           true},
          {"size 2^64", v1_with_file(R"({"path":"a","size":18446744073709551616,"sha256":"aa","class":"managed"})"),
           false},
          {"size -1", v1_with_file(R"({"path":"a","size":-1,"sha256":"aa","class":"managed"})"), false},
          {"size -0", v1_with_file(R"({"path":"a","size":-0,"sha256":"aa","class":"managed"})"), false},
          {"size 1.0", v1_with_file(R"({"path":"a","size":1.0,"sha256":"aa","class":"managed"})"), false},
          {"size 1e3", v1_with_file(R"({"path":"a","size":1e3,"sha256":"aa","class":"managed"})"), false},
          {"size \"12\"", v1_with_file(R"({"path":"a","size":"12","sha256":"aa","class":"managed"})"), false},
          {"size twice", v1_with_file(R"({"path":"a","size":1,"size":1,"sha256":"aa","class":"managed"})"), false},
          {"segment_size string", R"({"product":"p","title":"T","version":"1","segment_size":"4",)"
                                  R"("totals":[0,0],"files":[]})",
           false},
          {"class seed-once", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":"seed-once"})"), true},
          {"class capitalised", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":"Managed"})"), false},
          {"class role name", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":"pack"})"), false},
          {"class object form", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":{"seed-once":null}})"),
           true},
          {"class object with value", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":{"managed":1}})"),
           false},
          {"class object two keys",
           v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":{"managed":null,"seed-once":null}})"), false},
          {"class empty object", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":{}})"), false},
          {"class object unknown name", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":{"x":null}})"),
           false},
          {"class null", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":null})"), false},
          {"segments of numbers", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":"managed","segments":[1]})"),
           false},
          {"entry as four values", v1_with_file(R"(["a",5,"aa","managed"])"), true},
          {"entry as five values", v1_with_file(R"(["a",5,"aa","managed",["s"]])"), true},
          {"entry as three values", v1_with_file(R"(["a",5,"aa"])"), false},
          {"entry as six values", v1_with_file(R"(["a",5,"aa","managed",null,1])"), false},
          {"manifest as seven values", R"(["p","T","1",4,[1,5],[],[)" + entry + "]]", true},
          {"manifest as six values", R"(["p","T","1",4,[1,5],[]])", false},
          {"manifest as eight values", R"(["p","T","1",4,[1,5],[],[],1])", false},
          {"totals as three values", R"(["p","T","1",4,[1,5,6],[],[]])", false},
          {"white space around", " \n\t" + v1_with("") + " \r\n\t ", true},
          {"second value after", v1_with("") + " {}", false},
          {"text after", v1_with("") + " x", false},
          {"byte-order mark", "\xEF\xBB\xBF" + v1_with(""), false},
          {"top-level string", R"("manifest")", false},
          {"empty text", "", false},
          {"unknown key with malformed value", v1_with(R"(,"zz":[1,})"), false},
      },
      [](const std::string& text) { return manifest_from_bytes(text); });
}

TEST(ManifestRecordsTest, SchemaOneFieldsAndDefaults) {
  auto m = manifest_from_bytes(
      R"({"schema":1,"product":"p","title":"T","version":"1.0","segment_size":4,"totals":{"files":3,"bytes":9},)"
      R"("files":[{"path":"a","size":5,"sha256":"AA","class":"managed","segments":["s1","s2"]},)"
      R"({"path":"b","size":2,"sha256":"bb","class":{"seed-once":null},"segments":null},)"
      R"(["c",2,"cc","seed-once",[]]]})");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->product, "p");
  EXPECT_EQ(m->segment_size, 4u);
  EXPECT_EQ(m->totals.files, 3u);
  EXPECT_EQ(m->totals.bytes, 9u);
  EXPECT_TRUE(m->removed.empty());
  ASSERT_EQ(m->files.size(), 3u);
  EXPECT_EQ(m->files[0].sha256, "AA");  // read as written; never matches a computed digest
  EXPECT_EQ(m->files[0].file_class, FileClass::Managed);
  EXPECT_EQ(m->files[0].segments, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(m->files[1].file_class, FileClass::SeedOnce);
  EXPECT_FALSE(m->files[1].segments.has_value());
  // An empty list is a segmented file without segments, not "whole".
  ASSERT_TRUE(m->files[2].segments.has_value());
  EXPECT_TRUE(m->files[2].segments->empty());

  auto six = manifest_from_bytes(R"(["p","T","1",4,[1,5],["gone"]])");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind(), ErrorKind::Json);
}

TEST(ManifestRecordsTest, SchemaPeekReadingRules) {
  run_table(
      {
          {"schema among other keys", R"({"a":{"schema":7},"schema":1,"files":[]})", true},
          {"array of one", "[4]", true},
          {"array of two", "[4,1]", false},
          {"missing", R"({"product":"p"})", false},
          {"beyond u32", R"({"schema":4294967296})", false},
          {"fraction", R"({"schema":2.0})", false},
          {"negative", R"({"schema":-1})", false},
          {"string", R"({"schema":"1"})", false},
          {"null", R"({"schema":null})", false},
          {"twice", R"({"schema":1,"schema":1})", false},
      },
      [](const std::string& text) { return schema_peek_from_bytes(text); });
  EXPECT_EQ(schema_peek_from_bytes(R"({"schema":4294967295})")->schema, 4294967295u);
}

// A valid schema 2 manifest with extra top-level members appended.
std::string v2_with(const std::string& extra) {
  return R"({"schema":2,"product":"p","title":"T 2024-01-02","version":"3","segment_size":8,"artifacts":[])" + extra +
         "}";
}

// A valid schema 2 manifest holding one artifact.
std::string v2_artifact(const std::string& artifact) {
  return R"({"schema":3,"product":"p","title":"T","version":"3","segment_size":8,"artifacts":[)" + artifact + "]}";
}

TEST(ManifestRecordsTest, SchemaTwoReadingRules) {
  const std::string art = R"("name":"data.zip","version":"1","size":3,"sha256":"aa")";
  run_table(
      {
          {"smallest", v2_with(""), true},
          {"empty object", "{}", false},
          {"lacks artifacts", R"({"schema":2,"product":"p","title":"T","version":"3","segment_size":8})", false},
          {"artifacts null", R"({"schema":2,"product":"p","title":"T","version":"3","segment_size":8,"artifacts":null})",
           false},
          {"channel null", v2_with(R"(,"channel":null)"), true},
          {"channel null then value", v2_with(R"(,"channel":null,"channel":"stable")"), false},
          {"channel number", v2_with(R"(,"channel":1)"), false},
          {"provenance null", v2_with(R"(,"provenance":null)"), true},
          {"provenance twice", v2_with(R"(,"provenance":1,"provenance":1)"), false},
          {"provenance with a repeated key", v2_with(R"(,"provenance":{"a":1,"a":2})"), false},
          {"loose null", v2_with(R"(,"loose":null)"), false},
          {"loose empty", v2_with(R"(,"loose":[])"), true},
          {"removed null", v2_with(R"(,"removed":null)"), false},
          {"schema beyond u32", R"({"schema":4294967298,"product":"p","title":"T","version":"3","segment_size":8,)"
                                R"("artifacts":[]})",
           false},
          {"schema 2.0", R"({"schema":2.0,"product":"p","title":"T","version":"3","segment_size":8,"artifacts":[]})",
           false},
          {"segment_size digits in a string",
           R"({"schema":2,"product":"p","title":"T","version":"3","segment_size":"8","artifacts":[]})", false},
          {"segment_size -0", R"({"schema":2,"product":"p","title":"T","version":"3","segment_size":-0,"artifacts":[]})",
           false},
          {"segment_size 1e3", R"({"schema":2,"product":"p","title":"T","version":"3","segment_size":1e3,"artifacts":[]})",
           false},
          {"unknown keys with object and list values, also capitalised", v2_with(R"(,"X":{"a":[1]},"X":[{}],"Loose":null)"),
           true},
          {"unknown key with malformed value", v2_with(R"(,"x":{"a":})"), false},
          {"second value", v2_with("") + "[]", false},
          {"byte-order mark", "\xEF\xBB\xBF" + v2_with(""), false},
          {"leading white space", "\n  " + v2_with(""), true},
          {"top-level number", "2", false},
          {"array form up to artifacts", R"([2,"p","T","3",null,null,8,[]])", true},
          {"array form stops before artifacts", R"([2,"p","T","3",null,null,8])", false},
          {"array form too long", R"([2,"p","T","3",null,null,8,[],[],[],1])", false},
          // Artifacts
          {"role pack", v2_artifact("{" + art + R"(,"role":"pack"})"), true},
          {"role Pack", v2_artifact("{" + art + R"(,"role":"Pack"})"), false},
          {"role object", v2_artifact("{" + art + R"(,"role":{"grf":null}})"), true},
          {"role object with value", v2_artifact("{" + art + R"(,"role":{"pack":1}})"), false},
          {"role missing", v2_artifact("{" + art + "}"), false},
          {"role number", v2_artifact("{" + art + R"(,"role":0})"), false},
          {"artifact segments null", v2_artifact("{" + art + R"(,"role":"pack","segments":null})"), false},
          {"extract_to null", v2_artifact("{" + art + R"(,"role":"pack","extract_to":null})"), false},
          {"artifact size twice", v2_artifact("{" + art + R"(,"role":"pack","size":3})"), false},
          {"artifact size negative", v2_artifact(R"({"name":"a","role":"pack","version":"1","size":-3,"sha256":"a"})"),
           false},
          {"artifact as five values", v2_artifact(R"(["data.zip","pack","1",3,"aa"])"), true},
          {"artifact as four values", v2_artifact(R"(["data.zip","pack","1",3])"), false},
          {"artifact as eleven values", v2_artifact(R"(["d","pack","1",3,"aa",[],".",[],[],[],1])"), false},
          {"pack file as two values", v2_artifact("{" + art + R"(,"role":"pack","files":[["a","d1"]]})"), true},
          {"pack file as one value", v2_artifact("{" + art + R"(,"role":"pack","files":[["a"]]})"), false},
          {"pack file missing sha256", v2_artifact("{" + art + R"(,"role":"pack","files":[{"path":"a"}]})"), false},
          {"grf update as one value", v2_artifact("{" + art + R"(,"role":"grf","grf_updates":[["2"]]})"), false},
          {"grf update as two values", v2_artifact("{" + art + R"(,"role":"grf","grf_updates":[["2","00ff"]]})"), true},
          {"patch minimal", v2_artifact("{" + art + R"(,"role":"pack","patches":[{"to":"2","file":"p.zip",)"
                                                    R"("size":1,"sha256":"bb"}]})"),
           true},
          {"patch as four values", v2_artifact("{" + art + R"(,"role":"pack","patches":[["2","p.zip",1,"bb"]]})"), true},
          {"patch without file", v2_artifact("{" + art + R"(,"role":"pack","patches":[{"to":"2","size":1,"sha256":"b"}]})"),
           false},
          {"patch changed null",
           v2_artifact("{" + art + R"(,"role":"pack","patches":[{"to":"2","file":"p","size":1,"sha256":"b","changed":null}]})"),
           false},
          {"loose as three values", v2_with(R"(,"loose":[["a",1,"aa"]])"), true},
          {"loose as four values", v2_with(R"(,"loose":[["a",1,"aa",1]])"), false},
          {"loose size fraction", v2_with(R"(,"loose":[{"path":"a","size":1.5,"sha256":"aa"}])"), false},
      },
      [](const std::string& text) { return manifest_v2_from_bytes(text); });
}

TEST(ManifestRecordsTest, SchemaTwoFieldsAndDefaults) {
  auto m = manifest_v2_from_bytes(v2_with(""));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->schema, 2u);
  EXPECT_FALSE(m->channel);
  EXPECT_FALSE(m->provenance);
  EXPECT_TRUE(m->loose.empty());
  EXPECT_TRUE(m->removed.empty());

  auto full = manifest_v2_from_bytes(
      R"({"schema":4,"product":"p","title":"T","version":"3","segment_size":8,"channel":"translation",)"
      R"("provenance":{"z":1,"darezuvirar_commit":"abc","a":[1.5,-2,null,true]},)"
      R"("artifacts":[["data.zip","pack","1",3,"aa"],)"
      R"({"name":"g.grf","role":{"grf":null},"version":"1","size":9,"sha256":"gg","extract_to":"",)"
      R"("grf_updates":[{"to":"2","header_hex":"00"},["3","ff"]]}],)"
      R"("loose":[["l.txt",4,"ll"]],"removed":["old.txt"]})");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->channel, "translation");
  ASSERT_TRUE(full->provenance);
  // Kept as read, key order included.
  EXPECT_EQ(full->provenance->dump(), R"({"z":1,"darezuvirar_commit":"abc","a":[1.5,-2,null,true]})");
  ASSERT_EQ(full->artifacts.size(), 2u);
  const Artifact& pack = full->artifacts[0];
  EXPECT_EQ(pack.role, ArtifactRole::Pack);
  EXPECT_EQ(pack.extract_to, ".");
  EXPECT_TRUE(pack.segments.empty());
  EXPECT_TRUE(pack.files.empty());
  EXPECT_TRUE(pack.patches.empty());
  EXPECT_EQ(target_version(pack), "1");
  const Artifact& grf = full->artifacts[1];
  EXPECT_EQ(grf.role, ArtifactRole::Grf);
  EXPECT_EQ(grf.extract_to, "");  // kept; the apply step reads it as the gate folder
  EXPECT_EQ(target_version(grf), "3");
  EXPECT_EQ(grf.grf_updates.back().header_hex, "ff");
  ASSERT_EQ(full->loose.size(), 1u);
  EXPECT_EQ(full->loose[0].size, 4u);
  EXPECT_EQ(full->removed, std::vector<std::string>{"old.txt"});

  for (const char* provenance : {"[1,2]", "7", "\"s\"", "true", R"({"darezuvirar_commit":5})"}) {
    auto r = manifest_v2_from_bytes(v2_with(std::string(R"(,"provenance":)") + provenance));
    ASSERT_TRUE(r) << provenance << ": " << r.error().display();
    ASSERT_TRUE(r->provenance) << provenance;
    EXPECT_EQ(r->provenance->dump(), provenance);
  }
}

DataPatch patch(std::string to, std::vector<PackFile> changed = {}, std::vector<std::string> removed = {}) {
  DataPatch p;
  p.to = std::move(to);
  p.changed = std::move(changed);
  p.removed = std::move(removed);
  return p;
}

TEST(ManifestRecordsTest, TargetVersionFollowsPatchesThenGrfUpdates) {
  Artifact a;
  a.version = "1";
  EXPECT_EQ(target_version(a), "1");
  a.patches = {patch("2"), patch("4")};
  EXPECT_EQ(target_version(a), "4");
  a.grf_updates = {GrfUpdate{"7", ""}};
  EXPECT_EQ(target_version(a), "7");
}

TEST(ManifestRecordsTest, ArtifactFileMapAppliesPatchesInOrder) {
  Artifact a;
  a.files = {{"a", "1"}, {"b", "2"}, {"a\\x", "5"}, {"a/x", "6"}};
  a.patches = {patch("2", {{"b", "3"}}, {"a", "missing"}), patch("3", {{"a", "4"}, {"c", "9"}}, {"c"})};
  const ArtifactFileMap expected{{"a", "4"}, {"b", "3"}, {"a\\x", "5"}, {"a/x", "6"}};
  EXPECT_EQ(artifact_file_map(a), expected);

  Artifact repeated;
  repeated.files = {{"a", "1"}, {"a", "2"}};
  EXPECT_EQ(artifact_file_map(repeated), (ArtifactFileMap{{"a", "2"}}));
  EXPECT_TRUE(artifact_file_map(Artifact{}).empty());
}

}  // namespace
}  // namespace qx
