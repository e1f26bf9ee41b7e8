/*
 * Pins what the manifest readers accept, which defaults they fill in, and the exact text of each
 * refusal, for schema 1, the schema peek and schema 2. The tables go through run_table, which is
 * handed a reader and judges each row by its error text; small helpers wrap a fragment in a
 * manifest that otherwise reads, so the fragment decides the outcome. Schema 1 text can be read by
 * a quick reader that may decline and by a general one, and several cases hold the two to equal
 * records. The last cases check what is worked out from an artifact: its final version and its
 * file map.
 */
#include "records/manifest_records.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/manifest_plain.hpp"

namespace qx {
namespace {

// A row's error is empty when its text reads.
constexpr const char* kReads = "";

// `error` also decides the branch in run_table: empty means the text must read, anything else is
// the whole message without its "json: " prefix.
struct Case {
  const char* name;
  std::string text;
  std::string error;
};

// Each row either reads or fails with kind Json and exactly its error text.
template <class Reader>
void run_table(const std::vector<Case>& cases, Reader read) {
  for (const Case& c : cases) {
    // All rows share the assertions below, so the trace is what tells a reader of the log which
    // row failed and on what text.
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    auto r = read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      // An unexpected success returns from run_table here and the remaining rows are not run; the
      // lines below need an error to look at.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Json);
      EXPECT_EQ(r.error().display(), "json: " + c.error);
    }
  }
}

// A valid schema 1 manifest whose file entry is `file`.
std::string v1_with_file(const std::string& file) {
  // The totals are fixed at one file and five bytes whatever the entry says. Rows with other sizes
  // still read, so the reader does not add the entries up.
  return R"({"schema":1,"product":"p","title":"T","version":"1.0","segment_size":4,)"
         R"("totals":{"files":1,"bytes":5},"files":[)" + file + "]}";
}

// A valid schema 1 manifest with extra top-level members appended.
std::string v1_with(const std::string& extra) {
  // `extra` brings its own leading comma and lands after "files". The expected columns count on
  // the length of this text: without extras it has 113 characters, so in the row with a second
  // value the space is column 114 and the brace is reported at 115. Changing a value here moves
  // those numbers.
  return R"({"schema":1,"product":"p","title":"T","version":"1.0","segment_size":4,)"
         R"("totals":{"files":0,"bytes":0},"files":[])" + extra + "}";
}

// Unknown keys are skipped and may repeat with any value, while a known key may appear once.
// "removed" may be left out but not be null, whereas "segments" may be either. The schema number
// is not part of this record: texts without it are read all the same, and the array form starts at
// the product.
TEST(ManifestRecordsTest, SchemaOneReadingRules) {
  // Goes last in the row of seven values, because the array form takes "files" after "removed".
  const std::string entry = R"({"path":"a","size":5,"sha256":"aa","class":"managed"})";
  // Sizes must be written as plain unsigned integers: 18446744073709551615 is the largest that
  // reads, one more is reported as a floating point number, and -0, 1.0 and 1e3 are refused though
  // their values are whole. A record may also be an array of its values in a fixed order. Only
  // trailing members with a default may be left off there, so a file entry has four or five
  // values, and three or six give a length error that names the count found.
  run_table(
      {
          {"all keys", v1_with(R"(,"removed":["x"])"), kReads},
          {"keys in any order, unknown keys repeat with any value",
           R"({"files":[],"zz":{"a":[1,{"b":null}]},"totals":{"bytes":0,"q":1,"files":0},"zz":-1.5,)"
           R"("segment_size":0,"version":"v","title":"t","product":"p","schema":1})",
           kReads},
          {"known key twice", v1_with(R"(,"title":"again")"), "duplicate field `title`"},
          {"removed null", v1_with(R"(,"removed":null)"), "invalid type: null, expected a sequence"},
          {"removed twice", v1_with(R"(,"removed":[],"removed":[])"), "duplicate field `removed`"},
          {"files missing", R"({"product":"p","title":"T","version":"1","segment_size":4,"totals":[0,0]})",
           "missing field `files`"},
          {"files null",
           R"({"product":"p","title":"T","version":"1","segment_size":4,"totals":[0,0],"files":null})",
           "invalid type: null, expected a sequence"},
          {"totals missing bytes", R"({"product":"p","title":"T","version":"1","segment_size":4,)"
                                   R"("totals":{"files":0},"files":[]})",
           "missing field `bytes`"},
          {"title null", R"({"product":"p","title":null,"version":"1","segment_size":4,"totals":[0,0],"files":[]})",
           "invalid type: null, expected a string"},
          {"size max u64", v1_with_file(R"({"path":"a","size":18446744073709551615,"sha256":"aa","class":"managed"})"),
           kReads},
          {"size 2^64", v1_with_file(R"({"path":"a","size":18446744073709551616,"sha256":"aa","class":"managed"})"),
           "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
          {"size -1", v1_with_file(R"({"path":"a","size":-1,"sha256":"aa","class":"managed"})"),
           "invalid type: integer `-1`, expected u64"},
          {"size -0", v1_with_file(R"({"path":"a","size":-0,"sha256":"aa","class":"managed"})"),
           "invalid type: integer `0`, expected u64"},
          {"size 1.0", v1_with_file(R"({"path":"a","size":1.0,"sha256":"aa","class":"managed"})"),
           "invalid type: floating point `1.0`, expected u64"},
          {"size 1e3", v1_with_file(R"({"path":"a","size":1e3,"sha256":"aa","class":"managed"})"),
           "invalid type: floating point `1000.0`, expected u64"},
          {"size \"12\"", v1_with_file(R"({"path":"a","size":"12","sha256":"aa","class":"managed"})"),
           "invalid type: string \"12\", expected u64"},
          {"size twice", v1_with_file(R"({"path":"a","size":1,"size":1,"sha256":"aa","class":"managed"})"),
           "duplicate field `size`"},
          {"segment_size string", R"({"product":"p","title":"T","version":"1","segment_size":"4",)"
                                  R"("totals":[0,0],"files":[]})",
           "invalid type: string \"4\", expected u64"},
          {"class seed-once", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":"seed-once"})"), kReads},
          {"class capitalised", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":"Managed"})"),
           "unknown variant `Managed`"},
          {"class role name", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":"pack"})"),
           "unknown variant `pack`"},
          {"class object form", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":{"seed-once":null}})"),
           kReads},
          {"class object with value", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":{"managed":1}})"),
           "invalid type: integer `1`, expected unit"},
          {"class object two keys",
           v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":{"managed":null,"seed-once":null}})"),
           "invalid length 2, expected map with a single key"},
          {"class empty object", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":{}})"),
           "invalid length 0, expected map with a single key"},
          {"class object unknown name", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":{"x":null}})"),
           "unknown variant `x`"},
          {"class null", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":null})"),
           "invalid type: null, expected a known variant name"},
          {"segments of numbers", v1_with_file(R"({"path":"a","size":1,"sha256":"aa","class":"managed","segments":[1]})"),
           "invalid type: integer `1`, expected a string"},
          {"entry as four values", v1_with_file(R"(["a",5,"aa","managed"])"), kReads},
          {"entry as five values", v1_with_file(R"(["a",5,"aa","managed",["s"]])"), kReads},
          {"entry as three values", v1_with_file(R"(["a",5,"aa"])"),
           "invalid length 3, expected more elements in sequence"},
          {"entry as six values", v1_with_file(R"(["a",5,"aa","managed",null,1])"),
           "invalid length 6, expected fewer elements in sequence"},
          {"manifest as seven values", R"(["p","T","1",4,[1,5],[],[)" + entry + "]]", kReads},
          {"manifest as six values", R"(["p","T","1",4,[1,5],[]])",
           "invalid length 6, expected more elements in sequence"},
          {"manifest as eight values", R"(["p","T","1",4,[1,5],[],[],1])",
           "invalid length 8, expected fewer elements in sequence"},
          {"totals as three values", R"(["p","T","1",4,[1,5,6],[],[]])",
           "invalid length 3, expected fewer elements in sequence"},
          {"white space around", " \n\t" + v1_with("") + " \r\n\t ", kReads},
          {"second value after", v1_with("") + " {}",
           "parse error at line 1, column 115: syntax error while parsing value - unexpected '{'; expected end of "
           "input"},
          {"text after", v1_with("") + " x",
           "parse error at line 1, column 115: syntax error while parsing value - invalid literal; last read: "
           "'\"files\":[]} x'; expected end of input"},
          {"byte-order mark", "\xEF\xBB\xBF" + v1_with(""), "byte-order mark at the start of the text"},
          {"top-level string", R"("manifest")", "invalid type: string \"manifest\", expected a record"},
          {"empty text", "",
           "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
           "'[', '{', or a literal"},
          {"unknown key with malformed value", v1_with(R"(,"zz":[1,})"),
           "parse error at line 1, column 122: syntax error while parsing value - unexpected '}'; expected '[', '{', "
           "or a literal"},
      },
      [](const std::string& text) { return manifest_from_bytes(text); });
}

TEST(ManifestRecordsTest, SchemaOneFieldsAndDefaults) {
  // The three entries use three spellings: an object with a segment list, an object whose class is
  // itself an object and whose segments are null, and an array with an empty segment list.
  auto m = manifest_from_bytes(
      R"({"schema":1,"product":"p","title":"T","version":"1.0","segment_size":4,"totals":{"files":3,"bytes":9},)"
      R"("files":[{"path":"a","size":5,"sha256":"AA","class":"managed","segments":["s1","s2"]},)"
      R"({"path":"b","size":2,"sha256":"bb","class":{"seed-once":null},"segments":null},)"
      R"(["c",2,"cc","seed-once",[]]]})");
  // Stops the case on a failed read, since the lines below reach into the manifest.
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->product, "p");
  EXPECT_EQ(m->segment_size, 4u);
  EXPECT_EQ(m->totals.files, 3u);
  EXPECT_EQ(m->totals.bytes, 9u);
  // The text has no "removed" key, and its absence reads as an empty list.
  EXPECT_TRUE(m->removed.empty());
  ASSERT_EQ(m->files.size(), 3u);
  EXPECT_EQ(m->files[0].sha256, "AA");  // read as written; never matches a computed digest
  EXPECT_EQ(m->files[0].file_class, FileClass::Managed);
  EXPECT_EQ(m->files[0].segments, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(m->files[1].file_class, FileClass::SeedOnce);
  // Null segments read the same as none given.
  EXPECT_FALSE(m->files[1].segments.has_value());
  // An empty list is a segmented file without segments, not "whole".
  ASSERT_TRUE(m->files[2].segments.has_value());
  EXPECT_TRUE(m->files[2].segments->empty());

  // The sixth value is "removed" and "files" would be the seventh, so this list is one short. The
  // last list is not taken for the files, even though nothing else could supply them.
  auto six = manifest_from_bytes(R"(["p","T","1",4,[1,5],["gone"]])");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind(), ErrorKind::Json);
  EXPECT_EQ(six.error().text(), "invalid length 6, expected more elements in sequence");
}

// The quick reader of the plain form reads exactly what the general reader
// does, and declines the rest (which then gets the general reader's record or
// error): every row is read both ways.
TEST(ManifestRecordsTest, PlainFormReaderAgreesWithTheGeneralReader) {
  const std::string entry = R"({"path":"d/a.bin","size":5,"sha256":"aa","class":"managed"})";
  // Ends in a comma, so each row must go on with at least one more member and close the object
  // itself.
  const std::string head = R"({"schema":1,"product":"p","title":"T","version":"1.0","segment_size":4,)"
                           R"("totals":{"files":2,"bytes":9},)";
  // `plain` says only whether the quick reader takes the text. Where it is false, the text may
  // still be valid: the row with an escaped quote in a path reads through the general reader,
  // while the truncated one fails in both.
  struct Row {
    const char* name;
    std::string text;
    bool plain;  // read by the quick reader
  };
  // The quick reader takes objects in any key order, with white space and with unknown keys, even
  // repeated ones. It leaves to the general reader any backslash escape or byte outside ASCII,
  // arrays in place of records, the object form of a class, negative or fractional numbers,
  // repeated or missing known keys, and values nested a hundred deep. A size of
  // 18446744073709551615 is still taken; one more is declined, not wrapped round.
  const std::vector<Row> rows = {
      {"publisher's form", head + R"("files":[)" + entry + R"(,{"path":"b","size":0,"sha256":")" +
                               std::string(64, 'f') + R"(","class":"seed-once","segments":["s1","s2"]}]})",
       true},
      {"spaced, keys reordered, removed, null segments",
       " {\n \"files\" : [ {\"class\":\"managed\", \"segments\" : null, \"sha256\":\"x\", \"size\":0, \"path\":\"p\"} ],"
       "\t\"removed\":[\"old\", \"older\"], \"totals\":{\"bytes\":1,\"x\":[],\"files\":1}, \"segment_size\":0,\r\n"
       "\"version\":\"v\", \"title\":\"\", \"product\":\"p\"} \n",
       true},
      {"unknown keys of every kind", head + R"("z":{"a":[true,false,null,{"b":"c"}]},"z":7,"files":[]})", true},
      {"empty segment list and max size",
       head + R"("files":[{"path":"a","size":18446744073709551615,"sha256":"s","class":"managed","segments":[]}]})",
       true},
      {"escape in a path", head + R"("files":[{"path":"a\"b","size":1,"sha256":"s","class":"managed"}]})", false},
      {"non-ASCII path", head + "\"files\":[{\"path\":\"d\xC3\xA9\",\"size\":1,\"sha256\":\"s\",\"class\":\"managed\"}]}",
       false},
      {"escape in an unknown key", head + R"("z\u0041":1,"files":[]})", false},
      {"entry as values", head + R"("files":[["a",5,"aa","managed"]]})", false},
      {"class object form", head + R"("files":[{"path":"a","size":1,"sha256":"s","class":{"managed":null}}]})", false},
      {"negative number in an unknown key", head + R"("z":-1,"files":[]})", false},
      {"fraction in an unknown key", head + R"("z":1.5,"files":[]})", false},
      {"size with exponent", head + R"("files":[{"path":"a","size":1e3,"sha256":"s","class":"managed"}]})", false},
      {"size 2^64", head + R"("files":[{"path":"a","size":18446744073709551616,"sha256":"s","class":"managed"}]})",
       false},
      {"size with leading zero", head + R"("files":[{"path":"a","size":01,"sha256":"s","class":"managed"}]})", false},
      {"known key twice", head + R"("files":[],"title":"again"})", false},
      {"entry key twice", head + R"("files":[{"path":"a","path":"a","size":1,"sha256":"s","class":"managed"}]})",
       false},
      {"class missing", head + R"("files":[{"path":"a","size":1,"sha256":"s"}]})", false},
      {"files missing", R"({"product":"p","title":"T","version":"1","segment_size":4,"totals":{"files":0,"bytes":0}})",
       false},
      {"unknown class", head + R"("files":[{"path":"a","size":1,"sha256":"s","class":"Managed"}]})", false},
      {"removed null", head + R"("files":[],"removed":null})", false},
      {"text after", head + R"("files":[]} x)", false},
      {"truncated", head + R"("files":[)" + entry, false},
      {"deep unknown value", head + R"("z":)" + std::string(100, '[') + std::string(100, ']') + R"(,"files":[]})",
       false},
      {"byte-order mark", "\xEF\xBB\xBF" + head + R"("files":[]})", false},
      {"manifest as values", R"(["p","T","1",4,[1,5],[],[]])", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ": " + row.text);
    // An empty optional means declined and carries no reason, so any error text has to come from
    // the general reader.
    const std::optional<Manifest> plain = read_plain_manifest(row.text);
    const Result<Manifest> general = json::read<Manifest>(row.text);
    const Result<Manifest> either = manifest_from_bytes(row.text);
    // Checked in both directions: taking a text marked false is as much a failure as declining one
    // marked true.
    EXPECT_EQ(plain.has_value(), row.plain);
    // Whatever the quick reader takes must be valid for the general one too, and give an equal
    // record; otherwise the speed-up would change what a manifest means.
    if (plain) {
      ASSERT_TRUE(general) << general.error().display();
      EXPECT_EQ(*plain, *general);
    }
    // The public entry point has to match the general reader in success, in record and in error
    // text, so that a caller can't tell which of the two did the work.
    ASSERT_EQ(either.has_value(), general.has_value());
    if (general) {
      EXPECT_EQ(*either, *general);
    } else {
      EXPECT_EQ(either.error().display(), general.error().display());
    }
  }
}

// A digest text reads back exactly as set, whichever way it is held: a
// lower-case SHA-256 as raw bytes, anything else as it stands.
TEST(ManifestRecordsTest, DigestTextsReadBackExactlyAsSet) {
  // 16 digits, 47 and one more make the 64 of a SHA-256 in hex.
  const std::string lower = "0123456789abcdef" + std::string(47, 'e') + "f";
  std::string upper = lower;
  // The cast comes first because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // `raw` tells whether raw() must return a pointer, that is, whether the text is held as bytes.
  struct Row {
    const char* name;
    std::string text;
    bool raw;
  };
  // Only 64 lower-case hex digits may be held as bytes, since turning bytes back into text gives
  // lower case. One capital is therefore enough to keep the text as it stands: "A" plus the last
  // 63 digits has the right length and is still not raw. The other rows miss by one character in
  // length, by one letter outside hex, or by being ordinary words.
  const std::vector<Row> rows = {
      {"lower-case SHA-256", lower, true},
      {"all zero", std::string(64, '0'), true},
      {"upper-case", upper, false},
      {"one upper-case digit", "A" + lower.substr(1), false},
      {"short", lower.substr(1), false},
      {"long", lower + "0", false},
      {"not hex", lower.substr(1) + "g", false},
      {"empty", "", false},
      {"a word", "cached-digest", false},
      {"longer than a short string", std::string(40, 'x'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const DigestText d(row.text);
    // The way a text is held shows only through raw(); the checks below must come out the same for
    // both kinds.
    EXPECT_EQ(d.raw() != nullptr, row.raw);
    EXPECT_EQ(d.str(), row.text);
    EXPECT_EQ(d.size(), row.text.size());
    EXPECT_EQ(d, row.text);
    EXPECT_TRUE(d.equals(row.text));
    std::string appended = "<";
    // Appending must keep what the string already holds, which is why it starts with a character
    // of its own.
    d.append_to(appended);
    EXPECT_EQ(appended, "<" + row.text);
    // Every other text differs, the same digits in another case included.
    for (const Row& other : rows) {
      // Rows are told apart by their text, so this skips just the row itself.
      if (other.text == row.text) continue;
      EXPECT_NE(d, DigestText(other.text)) << other.name;
      EXPECT_NE(d, other.text) << other.name;
      // Copied, moved or assigned over any other value, it keeps only its own.
      DigestText target(other.text);
      // The pairs of rows cover both ways of holding a text on either side: bytes over text, text
      // over bytes, and each over its own kind. A leftover from the old value would show in str().
      target = d;
      EXPECT_EQ(target.str(), row.text) << other.name;
      // `target` is given up here and not read again; each round of the loop makes a new one.
      DigestText moved(std::move(target));
      EXPECT_EQ(moved, d) << other.name;
      // Assigning a string to an object that was just moved into must switch the way it is held
      // when the new text calls for it.
      moved.assign(other.text);
      EXPECT_EQ(moved.str(), other.text) << other.name;
      moved = DigestText(row.text);
      EXPECT_EQ(moved.str(), row.text) << other.name;
    }
    DigestText self(row.text);
    // The second name for the same object makes this a self-assignment, which must not drop the
    // value before copying it.
    const DigestText& same = self;
    self = same;
    EXPECT_EQ(self.str(), row.text);

    // Through the plain reader, the general reader and back out.
    const std::string text = v1_with_file(R"({"path":"a","size":5,"sha256":")" + row.text +
                                          R"(","class":"managed","segments":[")" + row.text + R"(","s"]})");
    // The digest stands both in "sha256" and as the first segment, next to an "s" that is no
    // digest, so one list mixes the two kinds. None of the texts contains a quote or a backslash,
    // which is why they can be pasted into the JSON and the quick reader takes them all.
    const std::optional<Manifest> plain = read_plain_manifest(text);
    const Result<Manifest> general = json::read<Manifest>(text);
    // Even the empty text and the plain word read: neither reader checks that a digest looks like
    // one.
    ASSERT_TRUE(plain);
    ASSERT_TRUE(general) << general.error().display();
    EXPECT_EQ(plain->files[0].sha256.str(), row.text);
    EXPECT_EQ(general->files[0].sha256.str(), row.text);
    EXPECT_EQ(plain->files[0].segments, (std::vector<std::string>{row.text, "s"}));
    EXPECT_EQ(*plain, *general);
    const std::string written = json::write_compact(general->files[0]);
    // There are two ways to write a record, straight to text or through a JSON value first, and
    // they must agree to the byte.
    EXPECT_EQ(written, json::dump_compact(json::to_json(general->files[0])));
    EXPECT_NE(written.find(R"("sha256":")" + row.text + '"'), std::string::npos) << written;
    // Reading the written entry again closes the circle: an equal record shows that no member was
    // lost or changed on the way out.
    const Result<FileEntry> again = json::read<FileEntry>(written);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, general->files[0]);
  }
}

// A segment list is none, or a list that may be empty; copies are deep.
TEST(ManifestRecordsTest, SegmentListsKeepNoneApartFromEmpty) {
  // The same 64 letters are spelled out in the last row, so that list holds one short text and one
  // that has the form of a digest.
  const std::string digest(64, 'a');
  // `json` brings its own leading comma, and an empty one leaves the member out. `want` keeps the
  // two cases apart that matter here: nullopt for no list, an empty vector for a list without
  // entries.
  struct Row {
    const char* name;
    const char* json;  // the "segments" member, or empty when absent
    std::optional<std::vector<std::string>> want;
    const char* written;
  };
  // Leaving the member out and giving null end up the same, and both are written back as null. An
  // empty list is written as [], so the difference survives being stored.
  const std::vector<Row> rows = {
      {"absent", "", std::nullopt, "null"},
      {"null", R"(,"segments":null)", std::nullopt, "null"},
      {"empty", R"(,"segments":[])", std::vector<std::string>{}, "[]"},
      {"two", R"(,"segments":["s1","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])",
       std::vector<std::string>{"s1", digest}, R"(["s1","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text =
        v1_with_file(std::string(R"({"path":"a","size":5,"sha256":"aa","class":"managed")") + row.json + "}");
    const std::optional<Manifest> plain = read_plain_manifest(text);
    const Result<Manifest> general = json::read<Manifest>(text);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(general) << general.error().display();
    // The braced list holds copies of both results, so the loop also checks that copying keeps
    // none apart from empty.
    for (const SegmentDigests& got : {plain->files[0].segments, general->files[0].segments}) {
      ASSERT_EQ(got.has_value(), row.want.has_value());
      if (row.want) {
        EXPECT_EQ(got, *row.want);
      }
    }
    const std::string written = json::write_compact(general->files[0]);
    EXPECT_NE(written.find(std::string(R"("segments":)") + row.written), std::string::npos) << written;
    // The null written for a missing list must read back as no list and not as an empty one.
    const Result<FileEntry> again = json::read<FileEntry>(written);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->segments, general->files[0].segments);
  }

  // The rest works on the type directly, with one value for each state: no list, an empty list,
  // and a list of two.
  const SegmentDigests none;
  const SegmentDigests empty(std::vector<std::string>{});
  SegmentDigests two(std::vector<std::string>{"s1", digest});
  EXPECT_NE(none, empty);
  EXPECT_NE(empty, two);
  // The comparison with a plain vector keeps the same distinction: no list does not equal an empty
  // vector.
  EXPECT_NE(none, std::vector<std::string>{});
  SegmentDigests copy = two;
  // Shortening the copy must leave the original with both entries, which fails if the two share
  // storage.
  copy->pop_back();
  EXPECT_EQ(two, (std::vector<std::string>{"s1", digest}));
  EXPECT_EQ(copy, std::vector<std::string>{"s1"});
  // Assigning none over a filled list has to clear it; the next assignment then fills the same
  // object again.
  copy = none;
  EXPECT_FALSE(copy);
  copy = two;
  SegmentDigests moved = std::move(copy);
  EXPECT_EQ(moved, two);
  // Assigning nullopt is the other way to clear a list and must equal one that was never filled.
  moved = std::nullopt;
  EXPECT_EQ(moved, none);

  // The wrong types get the texts a list of strings gets.
  run_table({{"not a list", v1_with_file(R"({"path":"a","size":5,"sha256":"aa","class":"managed","segments":"s"})"),
              R"(invalid type: string "s", expected a sequence)"},
             {"a number in it", v1_with_file(R"({"path":"a","size":5,"sha256":"aa","class":"managed","segments":[5]})"),
              "invalid type: integer `5`, expected a string"},
             {"an object", v1_with_file(R"({"path":"a","size":5,"sha256":"aa","class":"managed","segments":{}})"),
              "invalid type: map, expected a sequence"},
             {"digest a number", v1_with_file(R"({"path":"a","size":5,"sha256":7,"class":"managed"})"),
              "invalid type: integer `7`, expected a string"}},
            [](const std::string& text) { return manifest_from_bytes(text); });
}

TEST(ManifestRecordsTest, SchemaPeekReadingRules) {
  // Only a top-level "schema" counts: the 7 inside "a" is passed over and the other members are
  // ignored. The array form holds just this one value. A number too large for 32 bits is still an
  // integer, so it is reported as an invalid value, while 2.0, null and a string are reported as a
  // wrong type.
  run_table(
      {
          {"schema among other keys", R"({"a":{"schema":7},"schema":1,"files":[]})", kReads},
          {"array of one", "[4]", kReads},
          {"array of two", "[4,1]", "invalid length 2, expected fewer elements in sequence"},
          {"missing", R"({"product":"p"})", "missing field `schema`"},
          {"beyond u32", R"({"schema":4294967296})", "invalid value: integer `4294967296`, expected u32"},
          {"fraction", R"({"schema":2.0})", "invalid type: floating point `2.0`, expected u32"},
          {"negative", R"({"schema":-1})", "invalid type: integer `-1`, expected u32"},
          {"string", R"({"schema":"1"})", "invalid type: string \"1\", expected u32"},
          {"null", R"({"schema":null})", "invalid type: null, expected u32"},
          {"twice", R"({"schema":1,"schema":1})", "duplicate field `schema`"},
      },
      [](const std::string& text) { return schema_peek_from_bytes(text); });
  // The largest 32-bit number reads; the row with 4294967296 above is the first one refused.
  EXPECT_EQ(schema_peek_from_bytes(R"({"schema":4294967295})")->schema, 4294967295u);
}

// A valid schema 2 manifest with extra top-level members appended.
std::string v2_with(const std::string& extra) {
  // `extra` starts with a comma, as in the schema 1 helper. This text has 95 characters without
  // extras, which is where the expected columns come from: a second value directly after it is
  // reported at column 96.
  return R"({"schema":2,"product":"p","title":"T 2024-01-02","version":"3","segment_size":8,"artifacts":[])" + extra +
         "}";
}

// A valid schema 2 manifest holding one artifact.
std::string v2_artifact(const std::string& artifact) {
  // Writes 3 as the schema number, and a later case passes 4. Both read, so the reader does not
  // hold the record to the number 2; a caller that cares has to look at it.
  return R"({"schema":3,"product":"p","title":"T","version":"3","segment_size":8,"artifacts":[)" + artifact + "]}";
}

// "channel" and "provenance" may be null, but members that default to an empty list, or to a
// folder in the case of "extract_to", may only be left out. A null counts as an appearance:
// "channel" given as null and then as "stable" is a duplicate. What is inside "provenance" is
// exempt from the duplicate rule, and that exemption must end with it, as the rows with a repeated
// known key after it show.
TEST(ManifestRecordsTest, SchemaTwoReadingRules) {
  // Has no braces and no role, so each row adds the role in the form it tests and closes the
  // object.
  const std::string art = R"("name":"data.zip","version":"1","size":3,"sha256":"aa")";
  // The array form of the manifest puts the two nullable members before the segment size, so they
  // must be filled with null to reach it. Eight values are the fewest shown to read and eleven are
  // too many. An artifact needs at least five and eleven are again too many. A pack file or a grf
  // update with one value is short, a patch reads with four, and a loose file has exactly three.
  run_table(
      {
          {"smallest", v2_with(""), kReads},
          {"empty object", "{}", "missing field `schema`"},
          {"lacks artifacts", R"({"schema":2,"product":"p","title":"T","version":"3","segment_size":8})",
           "missing field `artifacts`"},
          {"artifacts null", R"({"schema":2,"product":"p","title":"T","version":"3","segment_size":8,"artifacts":null})",
           "invalid type: null, expected a sequence"},
          {"channel null", v2_with(R"(,"channel":null)"), kReads},
          {"channel null then value", v2_with(R"(,"channel":null,"channel":"stable")"), "duplicate field `channel`"},
          {"channel number", v2_with(R"(,"channel":1)"), "invalid type: integer `1`, expected a string"},
          {"provenance null", v2_with(R"(,"provenance":null)"), kReads},
          {"provenance twice", v2_with(R"(,"provenance":1,"provenance":1)"), "duplicate field `provenance`"},
          // Provenance is opaque: a key repeated inside it is not the manifest's fault.
          {"provenance with a repeated key", v2_with(R"(,"provenance":{"a":1,"a":2})"), kReads},
          {"provenance with a repeated key, then a known key twice",
           v2_with(R"(,"provenance":{"a":{"a":1},"a":[]},"removed":[],"removed":[])"), "duplicate field `removed`"},
          {"known key twice in an artifact after an opaque provenance",
           R"({"schema":2,"product":"p","title":"T","version":"3","segment_size":8,"provenance":{"k":1,"k":1},)"
           R"("artifacts":[{"name":"a","name":"b","role":"pack","version":"1","size":1,"sha256":"a"}]})",
           "duplicate field `name`"},
          {"loose null", v2_with(R"(,"loose":null)"), "invalid type: null, expected a sequence"},
          {"loose empty", v2_with(R"(,"loose":[])"), kReads},
          {"removed null", v2_with(R"(,"removed":null)"), "invalid type: null, expected a sequence"},
          {"schema beyond u32", R"({"schema":4294967298,"product":"p","title":"T","version":"3","segment_size":8,)"
                                R"("artifacts":[]})",
           "invalid value: integer `4294967298`, expected u32"},
          {"schema 2.0", R"({"schema":2.0,"product":"p","title":"T","version":"3","segment_size":8,"artifacts":[]})",
           "invalid type: floating point `2.0`, expected u32"},
          {"segment_size digits in a string",
           R"({"schema":2,"product":"p","title":"T","version":"3","segment_size":"8","artifacts":[]})",
           "invalid type: string \"8\", expected u64"},
          {"segment_size -0", R"({"schema":2,"product":"p","title":"T","version":"3","segment_size":-0,"artifacts":[]})",
           "invalid type: integer `0`, expected u64"},
          {"segment_size 1e3", R"({"schema":2,"product":"p","title":"T","version":"3","segment_size":1e3,"artifacts":[]})",
           "invalid type: floating point `1000.0`, expected u64"},
          {"unknown keys with object and list values, also capitalised", v2_with(R"(,"X":{"a":[1]},"X":[{}],"Loose":null)"),
           kReads},
          {"unknown key with malformed value", v2_with(R"(,"x":{"a":})"),
           "parse error at line 1, column 105: syntax error while parsing value - unexpected '}'; expected '[', '{', "
           "or a literal"},
          {"second value", v2_with("") + "[]",
           "parse error at line 1, column 96: syntax error while parsing value - unexpected '['; expected end of "
           "input"},
          {"byte-order mark", "\xEF\xBB\xBF" + v2_with(""), "byte-order mark at the start of the text"},
          {"leading white space", "\n  " + v2_with(""), kReads},
          {"top-level number", "2", "invalid type: integer `2`, expected a record"},
          {"array form up to artifacts", R"([2,"p","T","3",null,null,8,[]])", kReads},
          {"array form stops before artifacts", R"([2,"p","T","3",null,null,8])",
           "invalid length 7, expected more elements in sequence"},
          {"array form too long", R"([2,"p","T","3",null,null,8,[],[],[],1])",
           "invalid length 11, expected fewer elements in sequence"},
          // Artifacts
          {"role pack", v2_artifact("{" + art + R"(,"role":"pack"})"), kReads},
          {"role Pack", v2_artifact("{" + art + R"(,"role":"Pack"})"), "unknown variant `Pack`"},
          {"role object", v2_artifact("{" + art + R"(,"role":{"grf":null}})"), kReads},
          {"role object with value", v2_artifact("{" + art + R"(,"role":{"pack":1}})"),
           "invalid type: integer `1`, expected unit"},
          {"role missing", v2_artifact("{" + art + "}"), "missing field `role`"},
          {"role number", v2_artifact("{" + art + R"(,"role":0})"),
           "invalid type: integer `0`, expected a known variant name"},
          {"artifact segments null", v2_artifact("{" + art + R"(,"role":"pack","segments":null})"),
           "invalid type: null, expected a sequence"},
          {"extract_to null", v2_artifact("{" + art + R"(,"role":"pack","extract_to":null})"),
           "invalid type: null, expected a string"},
          {"artifact size twice", v2_artifact("{" + art + R"(,"role":"pack","size":3})"), "duplicate field `size`"},
          {"artifact size negative", v2_artifact(R"({"name":"a","role":"pack","version":"1","size":-3,"sha256":"a"})"),
           "invalid type: integer `-3`, expected u64"},
          {"artifact as five values", v2_artifact(R"(["data.zip","pack","1",3,"aa"])"), kReads},
          {"artifact as four values", v2_artifact(R"(["data.zip","pack","1",3])"),
           "invalid length 4, expected more elements in sequence"},
          {"artifact as eleven values", v2_artifact(R"(["d","pack","1",3,"aa",[],".",[],[],[],1])"),
           "invalid length 11, expected fewer elements in sequence"},
          {"pack file as two values", v2_artifact("{" + art + R"(,"role":"pack","files":[["a","d1"]]})"), kReads},
          {"pack file as one value", v2_artifact("{" + art + R"(,"role":"pack","files":[["a"]]})"),
           "invalid length 1, expected more elements in sequence"},
          {"pack file missing sha256", v2_artifact("{" + art + R"(,"role":"pack","files":[{"path":"a"}]})"),
           "missing field `sha256`"},
          {"grf update as one value", v2_artifact("{" + art + R"(,"role":"grf","grf_updates":[["2"]]})"),
           "invalid length 1, expected more elements in sequence"},
          {"grf update as two values", v2_artifact("{" + art + R"(,"role":"grf","grf_updates":[["2","00ff"]]})"), kReads},
          {"patch minimal", v2_artifact("{" + art + R"(,"role":"pack","patches":[{"to":"2","file":"p.zip",)"
                                                    R"("size":1,"sha256":"bb"}]})"),
           kReads},
          {"patch as four values", v2_artifact("{" + art + R"(,"role":"pack","patches":[["2","p.zip",1,"bb"]]})"), kReads},
          {"patch without file", v2_artifact("{" + art + R"(,"role":"pack","patches":[{"to":"2","size":1,"sha256":"b"}]})"),
           "missing field `file`"},
          {"patch changed null",
           v2_artifact("{" + art + R"(,"role":"pack","patches":[{"to":"2","file":"p","size":1,"sha256":"b","changed":null}]})"),
           "invalid type: null, expected a sequence"},
          {"loose as three values", v2_with(R"(,"loose":[["a",1,"aa"]])"), kReads},
          {"loose as four values", v2_with(R"(,"loose":[["a",1,"aa",1]])"),
           "invalid length 4, expected fewer elements in sequence"},
          {"loose size fraction", v2_with(R"(,"loose":[{"path":"a","size":1.5,"sha256":"aa"}])"),
           "invalid type: floating point `1.5`, expected u64"},
      },
      [](const std::string& text) { return manifest_v2_from_bytes(text); });
}

TEST(ManifestRecordsTest, SchemaTwoFieldsAndDefaults) {
  // Uses only the required members, so the checks that follow show the defaults: no channel, no
  // provenance, and empty lists.
  auto m = manifest_v2_from_bytes(v2_with(""));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->schema, 2u);
  EXPECT_FALSE(m->channel);
  EXPECT_FALSE(m->provenance);
  EXPECT_TRUE(m->loose.empty());
  EXPECT_TRUE(m->removed.empty());

  // Mixes both forms in one text: the first artifact is an array of five values, the second an
  // object, and its two updates are one of each. Unlike the smallest manifest, it also fills every
  // optional top-level member.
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
  // Left out, the folder reads as "."; the second artifact gives an empty text and keeps it, so
  // the two stay distinguishable in the record.
  EXPECT_EQ(pack.extract_to, ".");
  EXPECT_TRUE(pack.segments.empty());
  EXPECT_TRUE(pack.files.empty());
  EXPECT_TRUE(pack.patches.empty());
  // With no patches and no updates, the artifact's own version is the target.
  EXPECT_EQ(target_version(pack), "1");
  const Artifact& grf = full->artifacts[1];
  EXPECT_EQ(grf.role, ArtifactRole::Grf);
  EXPECT_EQ(grf.extract_to, "");  // kept; the apply step reads it as the gate folder
  // The two updates lead to "2" and then "3", and the last one gives the target instead of the
  // artifact's version "1".
  EXPECT_EQ(target_version(grf), "3");
  EXPECT_EQ(grf.grf_updates.back().header_hex, "ff");
  ASSERT_EQ(full->loose.size(), 1u);
  EXPECT_EQ(full->loose[0].size, 4u);
  EXPECT_EQ(full->removed, std::vector<std::string>{"old.txt"});

  // Any JSON type is accepted here, even a number under a key that holds a text elsewhere. Each
  // row is written without spaces, so the dump must give back the same characters.
  for (const char* provenance : {"[1,2]", "7", "\"s\"", "true", R"({"darezuvirar_commit":5})"}) {
    auto r = manifest_v2_from_bytes(v2_with(std::string(R"(,"provenance":)") + provenance));
    ASSERT_TRUE(r) << provenance << ": " << r.error().display();
    ASSERT_TRUE(r->provenance) << provenance;
    EXPECT_EQ(r->provenance->dump(), provenance);
  }

  // A repeated key keeps its last value in the place of its first, at any depth.
  auto repeated = manifest_v2_from_bytes(
      v2_with(R"(,"provenance":{"a":1,"darezuvirar_commit":"old","a":{"b":[1],"b":2},"darezuvirar_commit":"new"})"));
  ASSERT_TRUE(repeated) << repeated.error().display();
  ASSERT_TRUE(repeated->provenance);
  // Traced: "a" starts as 1 and becomes the object, whose own "b" goes from [1] to 2, while the
  // commit goes from "old" to "new". Since "a" was seen first it stays in front.
  EXPECT_EQ(repeated->provenance->dump(), R"({"a":{"b":2},"darezuvirar_commit":"new"})");
}

// Sets only what the version and file map cases look at and leaves the patch's other members as
// they are by default. Both lists may be left off.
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
  // The last patch in the list gives the version: 2 and then 4 make 4.
  a.patches = {patch("2"), patch("4")};
  EXPECT_EQ(target_version(a), "4");
  // Updates take precedence over patches when an artifact has both, so the answer moves from 4 to
  // 7.
  a.grf_updates = {GrfUpdate{"7", ""}};
  EXPECT_EQ(target_version(a), "7");
}

TEST(ManifestRecordsTest, ArtifactFileMapAppliesPatchesInOrder) {
  Artifact a;
  // The two spellings with a backslash and a slash are different keys: the map takes paths as
  // written and does not bring separators into one form.
  a.files = {{"a", "1"}, {"b", "2"}, {"a\\x", "5"}, {"a/x", "6"}};
  // Starting from a=1 and b=2, the first patch sets b to 3 and removes "a"; removing "missing" has
  // no effect. The second brings "a" back as 4 and adds "c" as 9, and "c" stays although the same
  // patch lists it as removed. Swapping the patches would leave no "a".
  a.patches = {patch("2", {{"b", "3"}}, {"a", "missing"}), patch("3", {{"a", "4"}, {"c", "9"}}, {"c"})};
  // A patch that changes and removes one path keeps it: the listed file wins.
  const ArtifactFileMap expected{{"a", "4"}, {"b", "3"}, {"a\\x", "5"}, {"a/x", "6"}, {"c", "9"}};
  EXPECT_EQ(artifact_file_map(a), expected);

  Artifact repeated;
  // When one path is listed twice the later entry counts, without an error.
  repeated.files = {{"a", "1"}, {"a", "2"}};
  EXPECT_EQ(artifact_file_map(repeated), (ArtifactFileMap{{"a", "2"}}));
  // An artifact without files or patches gives an empty map.
  EXPECT_TRUE(artifact_file_map(Artifact{}).empty());
}

}  // namespace
}  // namespace qx
