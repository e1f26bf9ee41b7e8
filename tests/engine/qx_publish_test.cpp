// The test publisher is the source of every mirror fixture, so what it writes
// is checked with independent tools (openssl, 7zz, bsdtar, split, sha256sum)
// and read back with the engine's own record readers.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/manifest_records.hpp"
#include "trust/signature.hpp"
#include "support/gate_fixture.hpp"
#include "support/publisher.hpp"
#include "support/signing.hpp"
#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

const std::string kPublish = test::publisher_path().string();

using test::from_hex;
using test::run_status;
using test::shell_quote;

// openssl's verdict on "<file>.sig" with a raw Ed25519 public key.
bool openssl_verifies(const fs::path& file, const std::string& public_hex, const fs::path& work) {
  // SubjectPublicKeyInfo of an Ed25519 key: fixed prefix, then the 32 bytes.
  test::put_file(work / "key.der", from_hex("302a300506032b6570032100" + public_hex));
  // The signature file holds hex text with a closing newline. The newline is cut before from_hex,
  // and openssl gets the decoded bytes.
  std::string sig = test::get_file(fs::path(file.string() + ".sig"));
  while (!sig.empty() && (sig.back() == '\n')) sig.pop_back();
  test::put_file(work / "sig.bin", from_hex(sig));
  // With -rawin openssl takes the message itself, since Ed25519 signs that and not a digest made
  // beforehand. Any failure of the command reads as false, a missing .sig file or a malformed key
  // included. A false result therefore shows a wrong key only next to a true one for the same
  // file.
  return run_status("openssl pkeyutl -verify -pubin -keyform DER -inkey " + shell_quote(work / "key.der") +
                    " -rawin -in " + shell_quote(file) + " -sigfile " + shell_quote(work / "sig.bin") +
                    " >/dev/null 2>&1") == 0;
}

// The segment digests of `file` as split + sha256sum see them.
std::vector<std::string> split_digests(const fs::path& file, std::uint64_t segment_size, const fs::path& work) {
  // The folder is reused when a test calls this twice with the same work folder, which is why the
  // command first removes the old seg.* pieces. Leftovers of a longer file would otherwise add
  // digests at the end.
  const fs::path parts = work / "parts";
  fs::create_directories(parts);
  const fs::path list = work / "digests.txt";
  // Numeric suffixes of fixed width (seg.0000, seg.0001) make the shell's sorted glob follow file
  // order, so the digests come out in segment order. The last piece may be shorter than
  // segment_size. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_EQ(
      run_status("cd " + shell_quote(parts) + " && rm -f seg.* && split -a 4 -d -b " + std::to_string(segment_size) +
                 " " + shell_quote(file) + " seg. && sha256sum seg.* | cut -d' ' -f1 > " + shell_quote(list)),
      0);
  std::vector<std::string> out;
  std::string text = test::get_file(list);
  // Each digest line ends in a newline, the last one too, so at lands exactly on text.size() after
  // the final line and no empty entry is added.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The whole output is compared, so the order (main, then translation), the single spaces and the
// closing newline are all part of what the keys command promises.
TEST(QxPublishTest, KeysAreTheTestKeyRing) {
  test::GateDir tmp;
  ASSERT_EQ(run_status(shell_quote(kPublish) + " keys > " + shell_quote(tmp / "keys.txt")), 0);
  const KeyRing ring = test::test_key_ring();
  EXPECT_EQ(test::get_file(tmp / "keys.txt"),
            "main " + ring.main_key + "\ntranslation " + ring.translation_key + "\n");
}

TEST(QxPublishTest, SchemaOneTreeIsSignedSegmentedAndReadable) {
  test::GateDir tmp;
  const fs::path src = tmp / "src", mirror = tmp / "mirror";
  // The sizes sit around the 4096-byte segment: this file has 8292 bytes and splits into 4096,
  // 4096 and 100, while exact.bin fills one segment to the last byte and must stay unsegmented.
  test::put_file(src / "data" / "big.bin", test::pattern_bytes(2 * 4096 + 100, 1));
  test::put_file(src / "exact.bin", test::pattern_bytes(4096, 2));
  test::put_file(src / "config.ini", "volume=3\n");
  ASSERT_EQ(run_status(shell_quote(kPublish) + " v1 --src " + shell_quote(src) + " --out " + shell_quote(mirror) +
                       " --product client --version 7 --segment-size 4096 --seed-once config.ini --removed old.txt"),
            0);
  const fs::path manifest = mirror / "client" / "manifest.json";
  const KeyRing ring = test::test_key_ring();
  EXPECT_TRUE(openssl_verifies(manifest, ring.main_key, tmp.path()));

  const std::string bytes = test::get_file(manifest);
  // The engine's reader gets the record, its signature and the key in one call. The test stops
  // here on an error because the value is dereferenced next.
  auto parsed = parse_signed_manifest(bytes, test::get_file(tmp / "mirror/client/manifest.json.sig"), ring.main_key);
  ASSERT_TRUE(parsed) << parsed.error().display();
  // std::get throws if the variant holds another record type, so this line also checks that the v1
  // command wrote the older manifest shape.
  const Manifest& m = std::get<Manifest>(*parsed);
  EXPECT_EQ(m.product, "client");
  EXPECT_EQ(m.version, "7");
  EXPECT_EQ(m.segment_size, 4096u);
  EXPECT_EQ(m.totals.files, 3u);
  // 8292 for big.bin, 4096 for exact.bin and 9 for config.ini with its newline: 12,397 bytes.
  EXPECT_EQ(m.totals.bytes, 2 * 4096u + 100 + 4096 + 9);
  EXPECT_EQ(m.removed, std::vector<std::string>{"old.txt"});
  ASSERT_EQ(m.files.size(), 3u);
  for (const FileEntry& f : m.files) {
    SCOPED_TRACE(f.path);
    const fs::path payload = mirror / "client" / "payload" / f.path;
    // sha256sum -c reads lines of digest, two spaces and path. This checks the published copy
    // under payload against the manifest, not the source file.
    EXPECT_EQ(run_status("echo '" + f.sha256.str() + "  " + payload.string() + "' | sha256sum -c --quiet"), 0);
    EXPECT_EQ(f.file_class, f.path == "config.ini" ? FileClass::SeedOnce : FileClass::Managed);
    // Only a file above one segment is segmented.
    if (f.path == "data/big.bin") {
      ASSERT_TRUE(f.segments);
      // An empty list would not match: split_digests gives three entries for this file, and their
      // order has to agree as well.
      EXPECT_EQ(f.segments, split_digests(payload, 4096, tmp.path()));
    } else {
      EXPECT_FALSE(f.segments);
    }
  }
}

// One recipe publishes two products, a launcher, a catalog and a realm record. The test then
// checks in turn who signed each product, what the manifest says, whether the archives unpack to
// their sources, and the records that belong to no product.
TEST(QxPublishTest, RecipeTreeHasToolCheckedArchivesAndSignedRecords) {
  test::GateDir tmp;
  const fs::path mirror = tmp / "mirror";
  test::put_file(tmp / "pack" / "data" / "a.txt", "pack a\n");
  test::put_file(tmp / "pack" / "data" / "big.bin", test::pattern_bytes(300000, 3));
  // The patch replaces a.txt and its recipe entry removes big.bin, so the patched pack is left
  // with one file where the base pack has two.
  test::put_file(tmp / "patch" / "data" / "a.txt", "patched a\n");
  test::put_file(tmp / "grf" / "v2.grf", test::pattern_bytes(50000, 4));
  test::put_file(tmp / "notes.txt", "loose\n");
  test::put_file(tmp / "bin" / "app", "new build");
  test::put_file(tmp / "loop.webm", "video bytes");
  // The names in the recipe are relative and the command below changes to no folder, so they have
  // to be found from the recipe's own location. The two zip entries use different methods, 93 and
  // 0, so that both ways of writing an archive get unpacked below.
  test::put_file(tmp / "recipe.json", R"({
    "products": [
      {"product": "client", "schema": 4, "version": "2", "channel": "stable",
       "provenance": {"darezuvirar_commit": "abc"}, "segment_size": 65536,
       "removed": ["data/old.txt"],
       "loose": [{"path": "data/notes.txt", "file": "notes.txt"}],
       "artifacts": [
         {"name": "data.zip", "role": "pack", "version": "1", "src": "pack", "method": 93, "segments": true,
          "patches": [{"to": "2", "file": "data-2.zip", "src": "patch", "method": 0, "removed": ["data/big.bin"]}]},
         {"name": "data/main.grf", "role": "grf", "version": "1", "file": "grf/v2.grf",
          "grf_updates": [{"to": "2", "header_bytes": 8}]}]},
      {"product": "translation", "schema": 2, "version": "5", "channel": "translation", "key": "translation",
       "segment_size": 65536,
       "artifacts": [{"name": "data.zip", "role": "pack", "version": "5", "src": "pack", "method": 0}]}
    ],
    "launchers": [{"channel": "launcher-beta", "exe": "bin/app", "path": "app.exe",
                   "version": "1.0.13", "min_supported": "1.0.0"}],
    "catalog": {"clients": [{"date": "2024-01-01", "name": "c", "channel": "client"}], "ragexes": []},
    "realm": {"video": "loop.webm", "version": "3", "path": "loop-3.webm"}
  })");
  ASSERT_EQ(run_status(shell_quote(kPublish) + " recipe " + shell_quote(tmp / "recipe.json") + " --out " +
                       shell_quote(mirror)),
            0);

  const KeyRing ring = test::test_key_ring();
  const auto read_signed = [&](const fs::path& manifest, const std::string& key) {
    return parse_signed_manifest(test::get_file(manifest), test::get_file(fs::path(manifest.string() + ".sig")), key);
  };
  const fs::path translation = mirror / "translation" / "manifest.json";
  EXPECT_TRUE(openssl_verifies(translation, ring.translation_key, tmp.path()));
  // The keys are not interchangeable: the same file that just verified with the translation key
  // must fail with the main one.
  EXPECT_FALSE(openssl_verifies(translation, ring.main_key, tmp.path()));
  auto in_scope = read_signed(translation, ring.translation_key);
  ASSERT_TRUE(in_scope) << in_scope.error().display();
  // A good signature is not enough for a translation record. This second check takes the parsed
  // record and the channel name it is expected to carry.
  auto scope = check_translation_manifest(*in_scope, "translation");
  EXPECT_TRUE(scope) << scope.error().display();

  const fs::path manifest = mirror / "client" / "manifest.json";
  EXPECT_TRUE(openssl_verifies(manifest, ring.main_key, tmp.path()));
  auto parsed = read_signed(manifest, ring.main_key);
  ASSERT_TRUE(parsed) << parsed.error().display();
  // The schema 4 record is read into the same type that schema 2 and up share here, so the number
  // itself is checked separately on the next line.
  const ManifestV2& m = std::get<ManifestV2>(*parsed);
  EXPECT_EQ(m.schema, 4u);
  EXPECT_EQ(m.channel, "stable");
  ASSERT_EQ(m.artifacts.size(), 2u);
  const Artifact& pack = m.artifacts[0];
  EXPECT_EQ(pack.files.size(), 2u);
  // The digests cover the finished archive as it lies in the payload folder, not the files packed
  // in it.
  EXPECT_EQ(pack.segments, split_digests(mirror / "client/payload/data.zip", 65536, tmp.path()));
  ASSERT_EQ(pack.patches.size(), 1u);
  EXPECT_EQ(pack.patches[0].removed, std::vector<std::string>{"data/big.bin"});
  // The base version is 1 and its one patch leads to 2, so the artifact's target is where the
  // patch chain ends.
  EXPECT_EQ(target_version(pack), "2");
  const auto files = artifact_file_map(pack);
  // Base and patch are merged: two packed files, a.txt overwritten under its own name, big.bin
  // taken out, one left.
  EXPECT_EQ(files.size(), 1u);
  const Artifact& grf = m.artifacts[1];
  EXPECT_EQ(grf.role, ArtifactRole::Grf);
  ASSERT_EQ(grf.grf_updates.size(), 1u);
  // header_bytes is 8 in the recipe, and each byte takes two hex digits.
  EXPECT_EQ(grf.grf_updates[0].header_hex.size(), 16u);
  // The recipe asks for segments on the pack only.
  EXPECT_TRUE(grf.segments.empty());
  ASSERT_EQ(m.loose.size(), 1u);
  // This list belongs to the manifest as a whole and is separate from the patch's own removed list
  // checked above.
  EXPECT_EQ(m.removed, std::vector<std::string>{"data/old.txt"});

  // Both archives pass 7-Zip's test and unpack with libarchive to their sources.
  for (const auto& [archive, src] : {std::pair{"data.zip", "pack"}, std::pair{"data-2.zip", "patch"}}) {
    SCOPED_TRACE(archive);
    const fs::path zip = mirror / "client" / "payload" / archive;
    EXPECT_EQ(run_status("7zz t " + shell_quote(zip) + " >/dev/null"), 0);
    // Each archive gets a folder of its own, pack-bsd or patch-bsd, so files of one cannot hide
    // gaps in the other.
    const fs::path out = tmp / (std::string(src) + "-bsd");
    fs::create_directories(out);
    // diff -r also reports files found on one side only, so an archive with an extra entry fails
    // as surely as one with a missing or changed file.
    EXPECT_EQ(run_status("bsdtar -xf " + shell_quote(zip) + " -C " + shell_quote(out) + " && diff -r " +
                         shell_quote(tmp / src) + " " + shell_quote(out)),
              0);
  }

  // These records stand outside any product and are signed with the main key. Each is checked
  // twice, by openssl and by the engine's own verifier, which takes the key ring instead of a
  // single key.
  for (const char* record : {"launcher-beta/launcher.json", "catalog.json", "realm/realm.json"}) {
    SCOPED_TRACE(record);
    EXPECT_TRUE(openssl_verifies(mirror / record, ring.main_key, tmp.path()));
    EXPECT_TRUE(verify_manifest_signature(ring, test::get_file(mirror / record),
                                          test::get_file(mirror / (std::string(record) + ".sig"))));
  }
  const auto launcher = nlohmann::json::parse(test::get_file(mirror / "launcher-beta/launcher.json"));
  // The nine bytes of "new build", so the size describes the executable and not the record.
  EXPECT_EQ(launcher.at("size"), 9);
  EXPECT_EQ(test::get_file(mirror / "launcher-beta/app.exe"), "new build");
  const auto realm = nlohmann::json::parse(test::get_file(mirror / "realm/realm.json"));
  EXPECT_EQ(realm.at("schema"), 1);
  // The video is published under the path the recipe gives, not under its source name loop.webm.
  EXPECT_EQ(test::get_file(mirror / "realm/loop-3.webm"), "video bytes");
}

// A publisher signs a whole recipe with its own seeds: every record verifies
// with the public key `pubkey` prints for its seed and with no test key.
TEST(QxPublishTest, RecipeSignsWithThePublishersOwnKeys) {
  test::GateDir tmp;
  const fs::path mirror = tmp / "mirror";
  test::put_file(tmp / "src" / "a.txt", "a\n");
  test::put_file(tmp / "pack" / "b.txt", "b\n");
  test::put_file(tmp / "bin" / "app", "new build");
  test::put_file(tmp / "loop.webm", "video bytes");
  test::put_file(tmp / "recipe.json", R"({
    "products": [
      {"product": "client", "schema": 1, "version": "1", "src": "src"},
      {"product": "translation", "schema": 2, "version": "5", "channel": "translation", "key": "translation",
       "artifacts": [{"name": "data.zip", "role": "pack", "version": "5", "src": "pack", "method": 0}]}
    ],
    "launchers": [{"exe": "bin/app", "version": "1.0.13"}],
    "catalog": {"clients": [], "ragexes": []},
    "realm": {"video": "loop.webm", "version": "3"}
  })");
  // Makes a fresh seed file, has the publisher print its public key, and returns the seed's path
  // with the key as bare hex, the form openssl_verifies expects. The checks are EXPECTs since the
  // lambda returns a value.
  const auto own_key = [&](const std::string& name) {
    const fs::path seed = tmp / (name + ".seed"), pub = tmp / (name + ".pub");
    EXPECT_EQ(run_status(shell_quote(kPublish) + " keygen --out " + shell_quote(seed) + " >/dev/null"), 0);
    EXPECT_EQ(run_status(shell_quote(kPublish) + " pubkey @" + shell_quote(seed) + " > " + shell_quote(pub)), 0);
    std::string hex = test::get_file(pub);
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    return std::pair{seed, hex};
  };
  const auto [main_seed, main_key] = own_key("main");
  const auto [translation_seed, translation_key] = own_key("translation");
  // The shell joins the @ and the quoted path into one word, so the publisher is given a file to
  // read the seed from and the seed stays off the command line.
  ASSERT_EQ(run_status(shell_quote(kPublish) + " recipe " + shell_quote(tmp / "recipe.json") + " --out " +
                       shell_quote(mirror) + " --key @" + shell_quote(main_seed) + " --translation-key @" +
                       shell_quote(translation_seed)),
            0);
  const KeyRing test_keys = test::test_key_ring();
  struct Case {
    const char* record;
    // A reference, so the key strings must outlive the cases. They do: both they and the test key
    // ring are locals of the test body.
    const std::string& key;
  };
  // This recipe gives its launcher no channel, and the record then lands in the launcher folder.
  for (const Case& c : {Case{"client/manifest.json", main_key}, Case{"launcher/launcher.json", main_key},
                        Case{"catalog.json", main_key}, Case{"realm/realm.json", main_key},
                        Case{"translation/manifest.json", translation_key}}) {
    SCOPED_TRACE(c.record);
    EXPECT_TRUE(openssl_verifies(mirror / c.record, c.key, tmp.path()));
    EXPECT_FALSE(openssl_verifies(mirror / c.record, test_keys.main_key, tmp.path()));
    EXPECT_FALSE(openssl_verifies(mirror / c.record, test_keys.translation_key, tmp.path()));
  }
}

// Every file under a folder with its bytes, to see that nothing changed.
std::map<std::string, std::string> folder_bytes(const fs::path& root) {
  // The map sorts by relative path, so two snapshots compare equal whatever order the directory
  // walk took. Folders themselves are not recorded, only the files in them.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).generic_string()] = test::get_file(entry.path());
  }
  return out;
}

// Players refuse a release older than one they have seen, so the publisher
// never lets a mirror folder go back: a release not above the one it holds
// is refused with a way forward, and the folder keeps every byte. A higher
// one (compared as numbers, "10" above "3") replaces it.
TEST(QxPublishTest, AReleaseNotAboveTheOneHeldIsRefusedAndTheFolderKept) {
  test::GateDir tmp;
  const fs::path mirror = tmp / "mirror";
  test::put_file(tmp / "held" / "a.txt", "release 3\n");
  test::put_file(tmp / "next" / "a.txt", "other bytes\n");
  // A file that release 3 does not have shows a half-done publish: if a refused run copied
  // anything first, the snapshot would gain an entry.
  test::put_file(tmp / "next" / "new.txt", "a file release 3 lacks\n");
  // The error output is rewritten by each run, so err.txt holds the words of the latest call only.
  const auto publish = [&](const std::string& src, const std::string& version) {
    return run_status(shell_quote(kPublish) + " v1 --src " + shell_quote(tmp / src) + " --out " + shell_quote(mirror) +
                      " --product client --version " + version + " 2> " + shell_quote(tmp / "err.txt"));
  };
  ASSERT_EQ(publish("held", "3"), 0);
  // Taken once, before the refusals. Each later comparison is against this state, so damage by one
  // attempt would show in the following ones too.
  const auto held = folder_bytes(mirror);

  // Besides the lower 2 and the equal 3, these cover forms that might slip past a plain number
  // compare: a prefix (v3), more parts (2.9.9) and a suffix (3-rc1).
  for (const char* version : {"2", "3", "v3", "2.9.9", "3-rc1"}) {
    SCOPED_TRACE(version);
    // Exactly status 1 is expected, which tells a refusal from a crash or a command that was not
    // found.
    EXPECT_EQ(publish("next", version), 1);
    const std::string err = test::get_file(tmp / "err.txt");
    EXPECT_NE(err.find("already holds release 3"), std::string::npos) << err;
    EXPECT_NE(err.find("a higher --version"), std::string::npos) << err;
    EXPECT_EQ(folder_bytes(mirror), held);
  }
  // Another product in the same folder has no release of its own to keep.
  ASSERT_EQ(run_status(shell_quote(kPublish) + " v1 --src " + shell_quote(tmp / "next") + " --out " +
                       shell_quote(mirror) + " --product ragexe --version 1"),
            0);
  ASSERT_EQ(publish("next", "10"), 0);
  EXPECT_EQ(nlohmann::json::parse(test::get_file(mirror / "client" / "manifest.json"))["version"], "10");
  // The payload has followed the manifest: the file that the refused runs had to leave out is
  // there now.
  EXPECT_EQ(test::get_file(mirror / "client" / "payload" / "new.txt"), "a file release 3 lacks\n");
}

}  // namespace
}  // namespace qx
