/*
 * Holds the zip reader and extractor to byte-identical output and exact failure texts. Archives
 * come from real tools or the test writer; many are then patched at fixed header offsets to
 * produce one defect, and the output folder is inspected for replaced files, backups and leftover
 * temporaries. Further tests cover kept entries, digest checks, cancelling, all-or-nothing runs,
 * buffer borders and failures while writing. The offset helpers rely on archives without a
 * comment, and patches to later central records also on records without extra fields.
 */
#include "zip/zipx.hpp"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "sync/progress.hpp"
#include "support/test_files.hpp"
#include "support/zip_writer.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::get_file;
using test::kZipStored;
using test::kZipZstd;
using test::put_file;
using test::run_status;
using test::shell_quote;
using test::TempDir;

// Zip fields are little-endian, so the highest byte is taken first: 78 56 34 12 gives 0x12345678.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the upper bits.
std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Offsets of the end record and of the first central header of an archive
// without a comment.
std::size_t eocd_at(const std::string& b) { return b.size() - 22; }
// The end record is the last 22 bytes, and its field at +16 holds the offset of the central
// directory. After a patch to that field this returns the patched value, so a lookup of a
// directory field has to come first.
std::size_t central_at(const std::string& b) { return get32(b, eocd_at(b) + 16); }

// Pseudo-random but compressible bytes, fixed by the seed.
std::string sample_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    // The multiplication wraps modulo 2^32, which is defined for unsigned types, so a seed gives
    // the same bytes on every platform.
    x = x * 1664525u + 1013904223u;
    // The remainder of 23 limits the output to the letters a to w, and this small alphabet is what
    // makes the data compressible.
    out[i] = static_cast<char>((x >> 24) % 23 + 'a');
  }
  return out;
}

// A small tree with nested folders, an empty file, a non-ASCII name and a file
// larger than the extractor's buffers.
void make_tree(const fs::path& root) {
  // The tree holds five regular files, a number the Zstd test expects literally. It has no empty
  // folder, since the archives carry files only and the recursive diff would report a missing
  // folder.
  put_file(root / "readme.txt", "hello zip\n");
  put_file(root / "empty.dat", "");
  put_file(root / "data" / "sub" / "big.bin", sample_bytes(3 * 1024 * 1024 + 17, 7));
  put_file(root / "data" / "caf\xC3\xA9.txt", "accent\n");
  put_file(root / "data" / "sub" / "small.bin", sample_bytes(4097, 9));
}

std::size_t count_files(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

struct ToolCase {
  std::string name;
  std::string command;  // run inside the source tree; writes $OUT
};

TEST(ZipxTest, ArchivesOfRealToolsExtractByteIdentical) {
  const std::vector<ToolCase> cases = {
      {"zip stored", "zip -q -0 -X -D -r \"$OUT\" ."},
      // bsdtar streams: data-descriptor flag, zero CRC-32 in the local headers.
      {"bsdtar stored",
       "find . -type f -printf '%P\\n' | sort | bsdtar -c -n -T - -f \"$OUT\" --format zip --options zip:compression=store"},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The archive lies beside the source tree, not in it, so the packing tool cannot pick up its
    // own output.
    const fs::path src = tmp.path() / "src", out = tmp.path() / "out", archive = tmp.path() / "a.zip";
    make_tree(src);
    ASSERT_EQ(run_status("cd " + shell_quote(src) + " && OUT=" + shell_quote(archive) + " && " + c.command), 0);
    if (c.name == "bsdtar stored") {
      const std::string bytes = get_file(archive);
      // The first local header starts at offset 0, with the version at 4 and the flags at 6, so
      // the upper half of this word is the flags. Bit 3 says that the CRC-32 and sizes follow the
      // data; without it the case would no longer test what it is for.
      ASSERT_NE(get32(bytes, 4) >> 16 & 0x8, 0u) << "fixture lost its data-descriptor flag";
      ASSERT_EQ(get32(bytes, 14), 0u) << "fixture has a local CRC-32";
    }
    JobProgress progress;
    // A stale count from an earlier job must not leak into this one: the final value has to equal
    // the number of files written, not 99 more.
    progress.extract_done = 99;
    auto written = extract_zip_all(archive, out, &progress);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, count_files(src));
    EXPECT_EQ(progress.extract_total.load(), *written);
    EXPECT_EQ(progress.extract_done.load(), *written);
    // The recursive diff also fails on files present on one side only, so it catches extra output
    // as well as wrong bytes.
    EXPECT_EQ(run_status("diff -r " + shell_quote(src) + " " + shell_quote(out)), 0);
  }
}

TEST(ZipxTest, ZstdArchivesAgreeWithIndependentTools) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src", archive = tmp.path() / "z.zip";
  make_tree(src);
  {
    test::ZipWriter writer(archive);
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      if (!e.is_regular_file()) continue;
      // Mixed methods in one archive, as packs may carry.
      const std::string name = fs::relative(e.path(), src).generic_string();
      writer.add_file(name, e.path(), name == "readme.txt" ? kZipStored : kZipZstd);
    }
    writer.finish();
  }
  // The archive comes from the test writer, so two independent tools confirm it first. Otherwise a
  // mistake shared by the writer and the extractor could pass unnoticed.
  EXPECT_EQ(run_status("7zz t " + shell_quote(archive) + " >/dev/null"), 0);
  ASSERT_EQ(run_status("mkdir " + shell_quote(tmp.path() / "bsd") + " && bsdtar -xf " + shell_quote(archive) + " -C " +
               shell_quote(tmp.path() / "bsd")),
            0);
  EXPECT_EQ(run_status("diff -r " + shell_quote(src) + " " + shell_quote(tmp.path() / "bsd")), 0);

  auto written = extract_zip_all(archive, tmp.path() / "ours", nullptr);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, 5u);
  EXPECT_EQ(run_status("diff -r " + shell_quote(src) + " " + shell_quote(tmp.path() / "ours")), 0);
}

// One entry "a.txt", then a change of its bytes; {A} in the text stands for
// the archive path.
struct FailCase {
  std::string name;
  std::function<void(const fs::path&)> make;
  ErrorKind kind;
  std::string text;
  // When set, text is just the start of the message, for failures whose ending this table does not
  // fix.
  bool prefix_only = false;
};

// Returns a function that writes a valid archive with one entry, then lets damage change its
// bytes. All arguments are captured by copy, because the function runs long after this call has
// returned. With the name a.txt the data starts at 30 + 5 = 35, which some cases rely on.
std::function<void(const fs::path&)> one_entry(std::string data, std::uint16_t method,
                                               std::function<void(std::string&)> damage,
                                               std::string name = "a.txt") {
  return [=](const fs::path& path) {
    test::write_zip(path, {{name, data}}, method);
    std::string bytes = get_file(path);
    damage(bytes);
    put_file(path, bytes);
  };
}

TEST(ZipxTest, DamagedArchivesFailWithTheirTextAndTouchNothing) {
  // Used where the archive is left undamaged and the entry's name alone must cause the refusal.
  const auto none = [](std::string&) {};
  const std::string big = sample_bytes(3 * 1024 * 1024, 3);
  // The patches use fixed field offsets. In the end record, +10 is the entry count, +12 the
  // directory size and +16 its offset; in a central header, +10 is the method, +16 the CRC-32, +20
  // the packed size, +24 the unpacked size and +42 the local header's offset. The truncated name,
  // for example, shrinks the directory to 46 + 3 bytes while the name still claims five. Sizes and
  // method are changed in the central header, since the local copies do not count.
  const std::vector<FailCase> cases = {
      {"21 bytes", [](const fs::path& p) { put_file(p, std::string(21, 'P')); }, ErrorKind::Other,
       "{A}: too small to be a zip"},
      {"archive comment",
       [](const fs::path& p) { test::write_zip(p, {{"a.txt", "new"}}, kZipStored, "a comment"); },
       ErrorKind::Other, "{A}: EOCD not at end of file"},
      {"bad central signature", one_entry("new", kZipStored, [](std::string& b) { b[central_at(b)] = 'X'; }),
       ErrorKind::Other, "{A}: malformed central directory"},
      {"directory shorter than its count",
       one_entry("new", kZipStored, [](std::string& b) { put16(b, eocd_at(b) + 10, 2); }), ErrorKind::Other,
       "{A}: malformed central directory"},
      {"truncated name",
       one_entry("new", kZipStored, [](std::string& b) { put32(b, eocd_at(b) + 12, 46 + 3); }),
       ErrorKind::Other, "{A}: truncated central name"},
      {"zip64 entry count",
       one_entry("new", kZipStored, [](std::string& b) { put16(b, eocd_at(b) + 10, 0xFFFF); }),
       ErrorKind::Other, "{A}: zip64 not supported"},
      {"zip64 size marker",
       one_entry("new", kZipStored, [](std::string& b) { put32(b, central_at(b) + 24, 0xFFFFFFFF); }),
       ErrorKind::Other, "{A}: zip64 not supported"},
      {"zip64 offset marker",
       one_entry("new", kZipStored, [](std::string& b) { put32(b, central_at(b) + 42, 0xFFFFFFFF); }),
       ErrorKind::Other, "{A}: zip64 not supported"},
      {"directory past the end",
       one_entry("new", kZipStored, [](std::string& b) { put32(b, eocd_at(b) + 16, 1000); }), ErrorKind::Io,
       "{A}: unexpected end of file"},
      {"bad local signature", one_entry("new", kZipStored, [](std::string& b) { b[0] = 'X'; }),
       ErrorKind::Other, "a.txt: bad local header"},
      {"deflate", one_entry("new", kZipStored, [](std::string& b) { put16(b, central_at(b) + 10, 8); }),
       ErrorKind::Other, "a.txt: unsupported zip method 8"},
      {"broken zstd frame", one_entry("new", kZipZstd, [](std::string& b) { b[30 + 5] ^= 0x55; }),
       ErrorKind::Other, "a.txt: zstd decode: ", true},
      {"cut zstd frame",
       one_entry(big, kZipZstd, [](std::string& b) { put32(b, central_at(b) + 20, get32(b, central_at(b) + 20) / 2); }),
       ErrorKind::Other, "a.txt: zstd decode: incomplete frame"},
      {"stored sizes differ",
       one_entry("new", kZipStored, [](std::string& b) { put32(b, central_at(b) + 24, 2); }),
       ErrorKind::Integrity, "a.txt: unpacked size mismatch"},
      {"stored shorter than declared",
       one_entry("new", kZipStored, [](std::string& b) { put32(b, central_at(b) + 24, 4); }),
       ErrorKind::Integrity, "a.txt: unpacked size mismatch"},
      // The decoder stops one byte past the declared size, whatever the frame holds.
      {"zstd longer than declared",
       one_entry(big, kZipZstd, [](std::string& b) { put32(b, central_at(b) + 24, 1000); }),
       ErrorKind::Integrity, "a.txt: unpacked size mismatch"},
      {"crc32 of stored data", one_entry("new", kZipStored, [](std::string& b) { b[30 + 5] = 'N'; }),
       ErrorKind::Integrity, "a.txt: crc32 mismatch"},
      {"crc32 in the directory",
       one_entry(big, kZipZstd, [](std::string& b) { b[central_at(b) + 16] ^= 1; }), ErrorKind::Integrity,
       "a.txt: crc32 mismatch"},
      {"parent escape", one_entry("new", kZipStored, none, "../x"), ErrorKind::Other, "unsafe path: ../x"},
      {"folder entry", one_entry("", kZipStored, none, "d/"), ErrorKind::Other, "unsafe path: d/"},
      // The system would see "a.txt" and write it through the entry's temporary file.
      {"NUL in the name", one_entry("new", kZipStored, none, std::string("a.txt\0.evil", 11)), ErrorKind::Other,
       "unsafe path: a.txt\\0.evil"},
      {"control character", one_entry("new", kZipStored, none, "a\x1f.txt"), ErrorKind::Other,
       "unsafe path: a\\x1f.txt"},
      {"staging name", one_entry("new", kZipStored, none, "a.txt.qxpart"), ErrorKind::Other,
       "unsafe path: a.txt.qxpart"},
      {"temporary name", one_entry("new", kZipStored, none, "a.txt.qxtmp"), ErrorKind::Other,
       "unsafe path: a.txt.qxtmp"},
      {"state folder", one_entry("{}", kZipStored, none, ".quillarc/state.json"), ErrorKind::Other,
       "unsafe path: .quillarc/state.json"},
      {"cut archive", one_entry(big, kZipStored, [](std::string& b) {
         // Drops the second half of everything before the directory and puts the directory back
         // behind the rest. The entry still claims its full packed size, so reading it runs past
         // the end of the file.
         const std::size_t dir = central_at(b);
         std::string tail = b.substr(dir);
         b.resize(dir / 2);
         // The end record is the last 22 bytes of the tail, and its offset field has to follow the
         // moved directory. With the old value the run would fail on the directory and never reach
         // the entry's data.
         put32(tail, tail.size() - 22 + 16, static_cast<std::uint32_t>(b.size()));
         b += tail;
       }),
       ErrorKind::Io, "{A}: unexpected end of file"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path archive = tmp.path() / "bad.zip", out = tmp.path() / "out";
    c.make(archive);
    put_file(out / "a.txt", "old contents\n");
    // A reference copy outside the output folder, so the check for leftovers below does not meet
    // it.
    put_file(tmp.path() / "a.orig", "old contents\n");

    JobProgress progress;
    // A backup of a.txt is requested, so a run that backs up before the entry has passed would
    // leave a second file and be caught.
    auto result = extract_zip(archive, out, {}, {"a.txt"}, &progress);
    ASSERT_FALSE(result) << "extracted " << *result << " files";
    std::string want = c.text;
    if (auto at = want.find("{A}"); at != std::string::npos) want.replace(at, 3, archive.string());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().display();
    if (c.prefix_only) {
      EXPECT_EQ(result.error().text().substr(0, want.size()), want);
      // The message must go on after the prefix, so a decode failure without any detail does not
      // pass.
      EXPECT_GT(result.error().text().size(), want.size());
    } else {
      EXPECT_EQ(result.error().text(), want);
    }
    // The existing target is neither replaced nor backed up, and no temporary is left.
    EXPECT_EQ(run_status("cmp -s " + shell_quote(out / "a.txt") + " " + shell_quote(tmp.path() / "a.orig")), 0);
    // This walks over folders too, so even an empty directory made for a refused entry counts as
    // left behind.
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      EXPECT_EQ(e.path().filename(), "a.txt") << "left behind: " << e.path();
    }
  }
}

TEST(ZipxTest, KeptEntriesAreUnreadAndBackupsReplaceOlderOnes) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "k.zip", out = tmp.path() / "out";
  test::write_zip(archive, {{"a.txt", "new a"}, {"b.txt", "new b"}, {"sub/c.txt", "new c"}}, kZipZstd);
  // Break b's local header: a kept entry is not even looked at.
  std::string bytes = get_file(archive);
  // The first central record is 46 fixed bytes plus the five of "a.txt", so b's record starts 51
  // bytes into the directory. Its field at +42 gives the position of b's local header.
  const std::size_t b_local = get32(bytes, central_at(bytes) + 46 + 5 + 42);
  // Reading this header would fail with "bad local header", so the success below proves that it
  // was skipped.
  bytes[b_local] = 'X';
  put_file(archive, bytes);
  put_file(out / "a.txt", "player a");
  put_file(out / "a.txt.bak", "older backup");
  put_file(out / "b.txt", "player b");

  JobProgress progress;
  // The first list names entries to keep and the second those to back up. An entry to keep is left
  // as it is on disk.
  auto written = extract_zip(archive, out, {"b.txt"}, {"a.txt", "sub/c.txt"}, &progress);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, 2u);
  // Progress counts the kept entry as well, so it reaches 3 of 3 although two files were written.
  EXPECT_EQ(progress.extract_total.load(), 3u);
  EXPECT_EQ(progress.extract_done.load(), 3u);
  EXPECT_EQ(get_file(out / "a.txt"), "new a");
  // The file replaced by this run becomes the backup, and the older backup is lost.
  EXPECT_EQ(get_file(out / "a.txt.bak"), "player a");
  EXPECT_EQ(get_file(out / "b.txt"), "player b");
  EXPECT_EQ(get_file(out / "sub" / "c.txt"), "new c");
  // The entry was listed for a backup, but no file existed, so there was nothing to save.
  EXPECT_FALSE(fs::exists(out / "sub" / "c.txt.bak"));
}

// Bytes that barely compress, so that a frame's input also crosses the
// extractor's read chunks.
std::string noise_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte is used because the low bits of such a generator repeat after short periods and
    // would compress well.
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

// The central directory's records in reverse order, each record unchanged:
// the entries' data then no longer follows directory order.
void reverse_central(std::string& b) {
  const std::size_t start = central_at(b), end = eocd_at(b);
  std::vector<std::string> records;
  for (std::size_t at = start; at < end;) {
    // A record is 46 fixed bytes plus three variable parts, whose 16-bit lengths stand at +28 for
    // the name, +30 for the extra field and +32 for the comment. Missing one of them would put the
    // next record's start in the wrong place.
    const std::size_t n = 46 + static_cast<unsigned char>(b[at + 28]) + 256 * static_cast<unsigned char>(b[at + 29]) +
                          static_cast<unsigned char>(b[at + 30]) + 256 * static_cast<unsigned char>(b[at + 31]) +
                          static_cast<unsigned char>(b[at + 32]) + 256 * static_cast<unsigned char>(b[at + 33]);
    records.push_back(b.substr(at, n));
    at += n;
  }
  std::string joined;
  for (auto it = records.rbegin(); it != records.rend(); ++it) joined += *it;
  // The joined records have the same total length as before, so the directory offset and size in
  // the end record stay valid. Each record still holds the offset of its own data.
  b.replace(start, end - start, joined);
}

// Held to the whole archive, an extraction puts nothing in place (and backs
// nothing up) unless every entry and the archive's own digest pass; the
// digest covers kept entries and the directory, whatever the entry order.
TEST(ZipxTest, AllOrNothingPutsEntriesInPlaceOnlyOnceTheWholeArchivePasses) {
  struct Case {
    std::string name;
    bool reversed;
    bool wrong_archive;
    bool wrong_entry;
    std::string message;  // empty: the run passes
  };
  const std::vector<Case> cases = {
      {"passes", false, false, false, ""},
      {"directory out of file order", true, false, false, ""},
      {"archive differs", false, true, false, "integrity: pack.zip: sha256 mismatch"},
      {"entry differs", false, false, true, "integrity: gate/b.txt: sha256 mismatch"},
  };
  const std::string big = noise_bytes(3 * 1024 * 1024 + 17, 5);  // several read blocks
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path archive = tmp.path() / "p.zip", out = tmp.path() / "out";
    // The entry a.txt comes first and is replaced in a plain run before b.txt is looked at.
    // Finding the old a.txt after a failure in b.txt therefore shows that the finished entry was
    // held back.
    test::write_zip(archive, {{"a.txt", big}, {"k.txt", big.substr(7)}, {"b.txt", "new b"}, {"sub/c.txt", "new c"}},
                    kZipZstd);
    if (c.reversed) {
      std::string bytes = get_file(archive);
      reverse_central(bytes);
      put_file(archive, bytes);
    }
    put_file(out / "a.txt", "player a");
    put_file(out / "b.txt", "player b");
    // Two entries have digests of their own; a.txt and k.txt have none here. The second string is
    // the label shown in the message, so a failure names gate/b.txt and not the path on disk.
    const EntryChecks entries = {{"b.txt", {sha256_hex(c.wrong_entry ? "other b" : "new b"), "gate/b.txt"}},
                                 {"sub/c.txt", {sha256_hex("new c"), "gate/sub/c.txt"}}};
    // The digest is taken after the optional reversal, because reordering the directory changes
    // the archive's bytes.
    const ExpectedEntry whole{c.wrong_archive ? sha256_hex("another archive") : sha256_hex(get_file(archive)),
                              "pack.zip"};
    JobProgress progress;
    auto written = extract_zip(archive, out, {"k.txt"}, {"a.txt"}, &progress,
                               ExtractChecks{.entries = &entries, .archive = &whole, .all_or_nothing = true});
    if (c.message.empty()) {
      ASSERT_TRUE(written) << written.error().display();
      // Three of the four entries are written, as k.txt is kept.
      EXPECT_EQ(*written, 3u);
      EXPECT_EQ(get_file(out / "a.txt"), big);
      EXPECT_EQ(get_file(out / "a.txt.bak"), "player a");
      EXPECT_EQ(get_file(out / "b.txt"), "new b");
      EXPECT_EQ(get_file(out / "sub" / "c.txt"), "new c");
      // Keeping an entry means not writing it, even when no such file exists yet.
      EXPECT_FALSE(fs::exists(out / "k.txt"));
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().display(), c.message);
      EXPECT_EQ(get_file(out / "a.txt"), "player a");
      EXPECT_FALSE(fs::exists(out / "a.txt.bak"));
      EXPECT_EQ(get_file(out / "b.txt"), "player b");
      EXPECT_FALSE(fs::exists(out / "sub" / "c.txt"));
    }
    // The grep exits with 1 when find printed nothing, so 1 is the good result and 0 means that a
    // temporary file was found.
    EXPECT_EQ(run_status(fmt::format("find {} -name '*.qxtmp' | grep -q .", shell_quote(out.string()))), 1)
        << "a temporary file was left";
  }
}

// A stop asked for ends the run before the next entry with "cancelled": no
// entry is written, the files there stay, and no temporary file is left,
// held or not.
TEST(ZipxTest, ACancelledRunWritesNoFurtherEntry) {
  // The flag is set before the call, so both modes have to stop ahead of the first entry and the
  // checks do not depend on timing.
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "all or nothing" : "entry by entry");
    TempDir tmp;
    const fs::path archive = tmp.path() / "p.zip", out = tmp.path() / "out";
    test::write_zip(archive, {{"a.txt", "new a"}, {"b.txt", "new b"}, {"sub/c.txt", "new c"}}, kZipZstd);
    put_file(out / "a.txt", "player a");
    JobProgress progress;
    progress.cancel.store(true);
    // The backup list names a.txt, so a backup made ahead of the cancel check would show up below.
    auto written = extract_zip(archive, out, {}, {"a.txt"}, &progress, ExtractChecks{.all_or_nothing = hold});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is_cancelled()) << written.error().display();
    EXPECT_EQ(get_file(out / "a.txt"), "player a");
    EXPECT_FALSE(fs::exists(out / "a.txt.bak"));
    EXPECT_FALSE(fs::exists(out / "b.txt"));
    EXPECT_FALSE(fs::exists(out / "sub" / "c.txt"));
    EXPECT_EQ(run_status(fmt::format("find {} -name '*.qxtmp' | grep -q .", shell_quote(out.string()))), 1)
        << "a temporary file was left";
  }
}

// Held entries of one name: the later replaces the earlier, as it would
// replace the file the earlier wrote.
TEST(ZipxTest, AllOrNothingTakesTheLastOfEntriesWithOneName) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "twice.zip", out = tmp.path() / "out";
  // Another entry stands between the two of the same name, so the replacement has to work for
  // entries that are not neighbours.
  test::write_zip(archive, {{"a.txt", "first"}, {"b.txt", "b"}, {"a.txt", "second"}}, kZipStored);
  auto written = extract_zip(archive, out, {}, {}, nullptr, ExtractChecks{.all_or_nothing = true});
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(get_file(out / "a.txt"), "second");
  EXPECT_EQ(get_file(out / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(out / "a.txt.qxtmp"));
}

// Sizes at and around the decoder's and writer's buffer lengths: a frame that
// ends exactly where an output buffer fills once failed as incomplete.
TEST(ZipxTest, EntriesAroundBufferBoundariesExtractByteIdentical) {
  // The values lie one below, on and one above 128 KiB and 1 MiB, joined by 2 MiB, an empty entry
  // and a single byte.
  const std::size_t sizes[] = {0, 1, 131071, 131072, 131073, 1048575, 1048576, 1048577, 2097152};
  for (const std::uint16_t method : {kZipZstd, kZipStored}) {
    // Text makes a short frame that unpacks to much output, while noise gives a frame about as
    // long as its output. Together they move the borders of input and output independently.
    for (const bool noisy : {false, true}) {
      for (const std::size_t size : sizes) {
        SCOPED_TRACE(fmt::format("method {} {} size {}", method, noisy ? "noise" : "text", size));
        TempDir tmp;
        const std::string data = noisy ? noise_bytes(size, 5) : sample_bytes(size, 5);
        const fs::path archive = tmp.path() / "a.zip", out = tmp.path() / "out";
        // The small second entry shows that the extractor is still in step after an entry that
        // ends on a border.
        test::write_zip(archive, {{"a.bin", data}, {"after.txt", "next entry\n"}}, method);
        auto written = extract_zip_all(archive, out, nullptr);
        ASSERT_TRUE(written) << written.error().display();
        EXPECT_EQ(*written, 2u);
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data.
        EXPECT_TRUE(get_file(out / "a.bin") == data);
        EXPECT_EQ(get_file(out / "after.txt"), "next entry\n");
      }
    }
  }
}

TEST(ZipxTest, ListingGivesDirectoryNamesAndTheExtractorsFailures) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "a.zip";
  test::write_zip(archive, {{"b/z.txt", "1"}, {"a.txt", "2"}, {"caf\xE9", "3"}}, kZipZstd);
  auto names = list_zip_entries(archive);
  ASSERT_TRUE(names) << names.error().display();
  // The names come in directory order, not sorted, so b/z.txt stays first. The lone byte E9 is not
  // valid UTF-8 and turns into one replacement character, EF BF BD.
  EXPECT_EQ(*names, (std::vector<std::string>{"b/z.txt", "a.txt", "caf\xEF\xBF\xBD"}));

  std::string bytes = get_file(archive);
  // The end record now claims four entries while the directory holds three, and listing must
  // refuse that with the same text as the extractor.
  put16(bytes, eocd_at(bytes) + 10, 4);
  put_file(archive, bytes);
  auto refused = list_zip_entries(archive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), archive.string() + ": malformed central directory");
  EXPECT_EQ(extract_zip_all(archive, tmp.path() / "out", nullptr).error().text(), refused.error().text());
}

// A write that fails on the writing thread ends the run with the system's
// text and leaves the old file and no temporary behind.
TEST(ZipxTest, WriteFailureIsReportedAndReplacesNothing) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "a.zip", out = tmp.path() / "out";
  const std::string big = sample_bytes(3 * 1024 * 1024, 11);
  test::write_zip(archive, {{"a.txt", big}}, kZipZstd);
  put_file(out / "a.txt", "old contents\n");

  // Files may not grow past 1 MiB: write() then fails with EFBIG instead of
  // raising SIGXFSZ. Each test runs in a process of its own under ctest.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Lowering just the soft limit lets the process raise it again afterwards; an unprivileged
  // process could not undo a lowered hard limit.
  small.rlim_cur = 1024 * 1024;
  // By default SIGXFSZ ends the process, which would kill the test before write() could return its
  // error.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // No assertion stands between this call and the two restoring lines, because a failed one would
  // leave the test early with the small limit still in force.
  auto result = extract_zip(archive, out, {}, {"a.txt"}, nullptr);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  // The error names the temporary file: data goes there first and takes the target's name at the
  // end, which is why the old file survives.
  EXPECT_NE(result.error().text().find("a.txt.qxtmp"), std::string::npos) << result.error().text();
  EXPECT_EQ(get_file(out / "a.txt"), "old contents\n");
  EXPECT_EQ(count_files(out), 1u);
}

// Entries are checked and renamed on the writing thread while the decoder
// runs ahead. A failure there is still the run's answer when a later entry is
// damaged too, and nothing after the failed entry reaches the disk.
TEST(ZipxTest, FailureOnTheWritingSideStopsTheRunAtThatEntry) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "a.zip", out = tmp.path() / "out";
  const std::string big = sample_bytes(2 * 1024 * 1024, 13);
  {
    test::ZipWriter writer(archive);
    writer.add("a.txt", big, kZipZstd);
    writer.add("b.txt", big, kZipZstd);
    writer.add("c.txt", big, kZipZstd);
    writer.add("d.txt", "last", kZipStored);
    writer.finish();
  }
  std::string bytes = get_file(archive);
  std::size_t central = central_at(bytes);
  // Skips the records of a.txt and b.txt, 46 fixed bytes and a five-byte name each, to reach that
  // of c.txt.
  for (int skip = 0; skip < 2; ++skip) central += 46 + 5;
  bytes[central + 16] ^= 1;  // c.txt: CRC-32 in the directory
  put_file(archive, bytes);
  // b.txt cannot be renamed into place: a folder with content holds its name.
  put_file(out / "b.txt" / "keep", "folder content");
  put_file(out / "c.txt", "old c");

  JobProgress progress;
  // The backup requested for c.txt must not appear, since the run ends before that entry is put in
  // place.
  auto result = extract_zip(archive, out, {}, {"c.txt"}, &progress);
  ASSERT_FALSE(result) << "extracted " << *result << " files";
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  // A reverse search limited to position 0 tests whether the text starts with the path of b.txt.
  // An error about the CRC-32 of c.txt would mean that the decoder, running ahead, had hidden the
  // earlier failure.
  EXPECT_EQ(result.error().text().rfind((out / "b.txt").string() + ": ", 0), 0u) << result.error().text();
  // The count reaches 2 although a.txt is the one entry that was put in place.
  EXPECT_EQ(progress.extract_done.load(), 2u);
  EXPECT_TRUE(get_file(out / "a.txt") == big);
  EXPECT_EQ(get_file(out / "b.txt" / "keep"), "folder content");
  EXPECT_EQ(get_file(out / "c.txt"), "old c");
  // The three files are a.txt, b.txt/keep and the old c.txt. The undamaged d.txt must be missing,
  // since it comes after the failure.
  EXPECT_EQ(count_files(out), 3u) << "a temporary, a backup or a later entry was left";
}

TEST(ZipxTest, EmptyDirectoryWritesNothing) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "e.zip";
  test::write_zip(archive, {}, kZipStored);
  JobProgress progress;
  // A leftover total from an earlier job has to be set to 0, even when there is nothing to
  // extract.
  progress.extract_total = 7;
  auto written = extract_zip_all(archive, tmp.path() / "out", &progress);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, 0u);
  EXPECT_EQ(progress.extract_total.load(), 0u);
  // Not even the output folder is created when the archive has no entries.
  EXPECT_FALSE(fs::exists(tmp.path() / "out"));
  // Its own digest is still checked.
  const ExpectedEntry right{sha256_hex(get_file(archive)), "e.zip"}, wrong{sha256_hex("x"), "e.zip"};
  EXPECT_TRUE(extract_zip(archive, tmp.path() / "out", {}, {}, nullptr, ExtractChecks{.archive = &right}));
  // An archive without entries must not skip the digest check, so a wrong digest is refused
  // although no file would be written.
  auto refused = extract_zip(archive, tmp.path() / "out", {}, {}, nullptr, ExtractChecks{.archive = &wrong});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "integrity: e.zip: sha256 mismatch");
}

TEST(ZipxTest, CentralDirectoryGovernsOverLocalHeader) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "l.zip";
  test::write_zip(archive, {{"a.txt", "content"}}, kZipStored);
  // The single entry's local header starts at offset 0, so header offsets are absolute here:
  // CRC-32 at 14, sizes at 18 and 22, name at 30. The central header keeps the true values, such
  // as 7 bytes instead of 999.
  std::string bytes = get_file(archive);
  bytes[30] = 'Z';            // local name "Z.txt"
  put32(bytes, 14, 0);        // local CRC-32
  put32(bytes, 18, 999);      // local sizes
  put32(bytes, 22, 999);
  put_file(archive, bytes);
  auto written = extract_zip_all(archive, tmp.path() / "out", nullptr);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(get_file(tmp.path() / "out" / "a.txt"), "content");
  EXPECT_FALSE(fs::exists(tmp.path() / "out" / "Z.txt"));
}

TEST(ZipxTest, InvalidUtf8NamesAreDecodedWithReplacements) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "u.zip";
  // A lone continuation byte, a cut 3-byte sequence, an over-long form.
  test::write_zip(archive, {{"a\x80" "b\xE2\x82" "c\xC0\xAF.txt", "x"}}, kZipStored);
  auto written = extract_zip_all(archive, tmp.path() / "out", nullptr);
  ASSERT_TRUE(written) << written.error().display();
  // The lone byte and the cut sequence become one replacement character each, and the over-long
  // form becomes two, one per byte. The literals are split because a hex escape takes in all hex
  // digits that follow, and b and c are such digits.
  EXPECT_TRUE(fs::exists(tmp.path() / "out" / "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD.txt"));
}

TEST(ZipxTest, Crc32MatchesTheZipCheckValue) {
  // CBF43926 is the well-known check value of this CRC-32 for the digits 1 to 9, so a wrong
  // polynomial, bit order or final inversion shows at once.
  EXPECT_EQ(crc32(std::string_view("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(std::string_view()), 0u);
}

}  // namespace
}  // namespace qx
