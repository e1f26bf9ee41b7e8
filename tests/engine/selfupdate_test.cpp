/*
 * Tests the two halves of the launcher's self-update: choosing a release, and swapping its
 * executable in. The first half signs small release records, serves them from a local nginx and
 * looks at which record, channel or error comes back. The second half works on plain files in a
 * scratch folder, where a callback stands in for starting the new build. What that callback
 * returns decides whether the swap stands or the old build is put back. The rollback copy and its
 * record link the swap to a later start, which has to judge from those files alone what it may
 * restore.
 */
#include "net/selfupdate.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "support/faulty_server.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/signing.hpp"
#include "base/util.hpp"

namespace qx {
namespace {

using ::testing::HasSubstr;

// Builds the JSON text of a release record whose size and digest are those of the five bytes
// "hello". The doubled braces are how fmt writes a literal brace. The versions are pasted in
// without escaping, so they must not hold quotes or backslashes.
std::string record(const std::string& version, const std::string& min_supported) {
  return fmt::format(R"({{"version": "{}", "min_supported": "{}", "size": 5, "sha256": "{}", "path": "app"}})",
                     version, min_supported, sha256_hex("hello"));
}

// Gives each test its own folder, key ring and signing key, and a web server that is started when
// first needed. A test that never calls check() has an empty nginx_, which must not be
// dereferenced.
class SelfUpdateTest : public ::testing::Test {
 protected:
  // Signs exactly the bytes it writes and puts the hex signature beside them, so a body that is
  // not valid JSON still passes the signature check. Publishing to the same folder again replaces
  // the record, which lets one test go through several states of a channel.
  void publish(const std::string& folder, const std::string& body, const test::TestKey& key) {
    test::put_file(dir_ / "www" / folder / "launcher.json", body);
    test::put_file(dir_ / "www" / folder / "launcher.json.sig", test::sign_hex(key, body));
  }
  Result<UpdateCheck> check(const std::string& current, const std::string& channel) {
    // The server is started once and kept, so records published between two checks are served from
    // the same root and its access log covers all of the test's checks.
    if (!nginx_) nginx_.emplace(std::vector<std::filesystem::path>{dir_ / "www"}, dir_ / "nginx");
    // The mirror set is built anew on each call, so nothing held in it carries over from one check
    // to the next.
    MirrorSet mirrors = make_mirrors(nginx_->bases());
    return check_update(current, channel, http_client(), mirrors, keys_);
  }

  // Declared before nginx_ on purpose: members are destroyed in reverse order, so the server
  // object goes before the folder it serves from.
  test::GateDir dir_;
  KeyRing keys_ = test::test_key_ring();
  test::TestKey main_ = test::test_key(1);
  std::optional<test::NginxServer> nginx_;
};

// With no beta folder published, the beta question has to end in the stable answer, and the result
// names the channel that answered, not the one asked for. 1.0.13 is newer than the running 1.0.12,
// so it is available; 1.0.12 is not below the minimum of 1.0.0, so nothing is forced.
TEST_F(SelfUpdateTest, BetaWithoutItsFolderAnswersFromStable) {
  publish("launcher", record("1.0.13", "1.0.0"), main_);
  Result<UpdateCheck> got = check("1.0.12", "beta");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->channel, "stable");
  EXPECT_EQ(got->info.version, "1.0.13");
  EXPECT_TRUE(got->available);
  EXPECT_FALSE(got->force);
  // Shows that the beta folder really was asked and answered 404, as the same result would come
  // out if the check had gone straight to stable.
  EXPECT_THAT(nginx_->access_log(), HasSubstr("GET /launcher-beta/launcher.json.sig HTTP/1.1\" 404"));
}

// The mirror asked first replays an older, validly signed record: the newer
// one another mirror offers is still the one taken.
TEST_F(SelfUpdateTest, AReplayedOlderRecordDoesNotHideANewerOne) {
  // The older record has the same version as the running build. A check that stopped at the first
  // valid answer would therefore report nothing available, and both expectations on the result
  // would fail.
  const std::string older = record("1.0.12", "1.0.0");
  const std::string newer = record("1.0.14", "1.0.0");
  for (const auto& [root, body] : {std::pair{"replay", older}, std::pair{"honest", newer}}) {
    test::put_file(dir_ / root / "launcher" / "launcher.json", body);
    test::put_file(dir_ / root / "launcher" / "launcher.json.sig", test::sign_hex(main_, body));
  }
  // Each root is served as a mirror of its own. Both records carry valid signatures from the same
  // key, so the signature cannot tell them apart and the versions have to be compared.
  test::NginxServer nginx({dir_ / "replay", dir_ / "honest"}, dir_ / "nginx-two");
  Result<UpdateCheck> got = check_update("1.0.12", "stable", http_client(), make_mirrors(nginx.bases()), keys_);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->info.version, "1.0.14");
  EXPECT_TRUE(got->available);
}

TEST_F(SelfUpdateTest, ChannelsAndTheirFolders) {
  // Here the minimum is above the released version itself: for a running 1.0.12 the record 1.0.12
  // is not newer, so available is false, but 1.0.12 is below 1.0.13, so force is true. The two
  // flags are worked out independently.
  publish("launcher", record("1.0.12", "1.0.13"), main_);
  publish("launcher-beta", record("1.1.0-beta.1", "1.0.0"), main_);
  Result<UpdateCheck> beta = check("1.0.12", "beta");
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->channel, "beta");
  EXPECT_TRUE(beta->available);
  // Any other name reads "launcher"; a record not newer can still force.
  Result<UpdateCheck> nightly = check("1.0.12", "nightly");
  ASSERT_TRUE(nightly);
  // An unknown channel keeps its own name in the result although its record was read from the
  // stable folder. Compare the beta fallback, where the name changes to "stable".
  EXPECT_EQ(nightly->channel, "nightly");
  EXPECT_FALSE(nightly->available);
  EXPECT_TRUE(nightly->force);
  EXPECT_EQ(release_folder("beta"), "launcher-beta");
  // The folder is chosen by an exact, case-sensitive match on the channel name, so "Beta" is
  // treated like any unknown channel.
  EXPECT_EQ(release_folder("Beta"), "launcher");
}

// Goes through the fallback in order: beta fails and stable answers, both fail, stable alone
// fails, and no mirror is there to ask. The second step republishes stable, so the steps depend on
// their order.
TEST_F(SelfUpdateTest, FailuresReportTheAskedChannel) {
  // A bad beta signature falls back to stable...
  publish("launcher-beta", record("2.0", "1.0"), test::test_key(7));
  publish("launcher", record("1.0.13", "1.0"), main_);
  Result<UpdateCheck> got = check("1.0.12", "beta");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->channel, "stable");
  // ...and when stable fails too, the beta error is the one reported.
  publish("launcher", "not json", main_);
  // The stable text is validly signed but is not JSON, so stable fails with a JSON error. The
  // signature error expected below can then have come only from the beta attempt.
  got = check("1.0.12", "beta");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "signature: launcher.json signature verification FAILED");
  // Stable failing is reported as it is.
  got = check("1.0.12", "stable");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Json);
  // No mirror at all.
  Result<UpdateCheck> none = check_update("1.0.12", "stable", http_client(), {}, keys_);
  // An empty mirror set is an error of its own kind, compared whole, and not a result that says no
  // update is available.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), EngineError::other("no mirrors available"));
}

// Every text is signed with the right key, so each error comes from reading the record and not
// from its signature. A record may be an object or an array of the five values in order. An
// unknown key in an object is ignored, but an array must have exactly five elements. The last row
// counts columns: the record is 142 characters long, the space after it is the 143rd, and the
// stray "x" is reported at column 144.
TEST(LauncherInfoTest, RecordIsReadStrictly) {
  const KeyRing keys = test::test_key_ring();
  const test::TestKey key = test::test_key(1);
  const std::string as_array = R"(["1.0.13", "1.0.0", 5, "ab", "app", "extra"])";
  // An empty error: the text reads.
  const std::pair<std::string, std::string> cases[] = {
      {record("1.0.13", "1.0.0"), ""},
      {R"(["1.0.13", "1.0.0", 5, "ab", "app"])", ""},
      {R"({"version": "1", "min_supported": "1", "size": 5, "sha256": "ab", "path": "x", "other": [1]})", ""},
      {R"({"version": "1", "min_supported": "1", "size": 5, "sha256": "ab"})", "missing field `path`"},
      {R"({"version": "1", "min_supported": "1", "size": -5, "sha256": "ab", "path": "x"})",
       "invalid type: integer `-5`, expected u64"},
      {R"(["1.0.13", "1.0.0", 5])", "invalid length 3, expected struct LauncherInfo with 5 elements"},
      {as_array, "invalid length 6, expected fewer elements in sequence"},
      {record("1", "1") + " x",
       "parse error at line 1, column 144: syntax error while parsing value - invalid literal; last read: "
       "'\"app\"} x'; expected end of input"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    Result<LauncherInfo> info = verify_launcher_info(keys, text, test::sign_hex(key, text));
    if (error.empty()) {
      EXPECT_TRUE(info) << info.error().display();
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().kind(), ErrorKind::Json);
      EXPECT_EQ(info.error().display(), "json: " + error);
    }
  }
}

// The reader tells two faults apart: an array of the wrong length, and a value that is neither an
// array nor an object. Both messages name the record type, so a log line shows what was being
// read.
TEST(LauncherInfoTest, ReadingErrorsNameTheRecord) {
  const KeyRing keys = test::test_key_ring();
  const test::TestKey key = test::test_key(1);
  const std::pair<std::string, std::string> cases[] = {
      {R"(["1.0.13", "1.0.0", 5])", "json: invalid length 3, expected struct LauncherInfo with 5 elements"},
      {"7", "json: invalid type: integer `7`, expected struct LauncherInfo"},
  };
  for (const auto& [text, error] : cases) {
    Result<LauncherInfo> info = verify_launcher_info(keys, text, test::sign_hex(key, text));
    ASSERT_FALSE(info) << text;
    EXPECT_EQ(info.error().display(), error);
  }
}

// Size and digest must both match, and either one differing gives the same error. "jello" has the
// right length but another digest; 6 is the wrong size with the right digest.
TEST(LauncherInfoTest, DownloadedBuildMustMatchTheRecord) {
  LauncherInfo info{"1.0.13", "1.0.0", 5, sha256_hex("hello"), "app"};
  EXPECT_TRUE(check_downloaded_exe(5, sha256_hex("hello"), info));
  const EngineError mismatch = EngineError::integrity("launcher exe hash/size mismatch");
  EXPECT_EQ(check_downloaded_exe(5, sha256_hex("jello"), info).error(), mismatch);
  EXPECT_EQ(check_downloaded_exe(6, sha256_hex("hello"), info).error(), mismatch);
  info.sha256 = sha256_hex("hello");
  // The digests are compared as text, so an upper-case digest in the record is refused although it
  // stands for the same bytes. The cast to unsigned char is needed because toupper is undefined
  // for negative values.
  for (char& c : info.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(check_downloaded_exe(5, sha256_hex("hello"), info).error(), mismatch);
}

// The suffix is added to the whole file name and does not replace the extension: "app.exe" becomes
// "app.exe.new", and "app" without an extension becomes "app.old".
TEST(SwapTest, SwapNamesFiles) {
  EXPECT_EQ(new_exe_path("/opt/q/app.exe"), std::filesystem::path("/opt/q/app.exe.new"));
  EXPECT_EQ(old_exe_path("/opt/q/app"), std::filesystem::path("/opt/q/app.old"));
}

// Uses lstat, so for a link it gives the link's own inode and not its target's. Equal numbers
// within one folder mean two names of one file, which is how the tests tell a hard link from a
// copy with equal bytes. It uses EXPECT because gtest's ASSERT macros need a function that returns
// void.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// What the new build's start saw of the folder while it ran.
struct StartSeen {
  // Stays empty until the callback runs, so an empty path afterwards proves that nothing was
  // started.
  std::filesystem::path program;
  std::vector<std::string> args;
  std::string exe_bytes;
  std::string old_bytes;
  bool copy_whole = false;
  unsigned mode = 0;
};

// Returns a callback that takes a snapshot of the folder at the moment the new build would start,
// then returns the given outcome as that start's result. The snapshot has to be taken inside the
// call, because a failed start is rolled back before swap_and_relaunch returns. "seen" is held by
// reference and must outlive the callback; the outcome and the path are copied.
NewBuildStart recording_start(StartSeen& seen, Status outcome, const std::filesystem::path& exe) {
  return [&seen, outcome, exe](const std::filesystem::path& program, const std::vector<std::string>& args) {
    seen.program = program;
    seen.args = args;
    seen.exe_bytes = test::get_file(exe);
    seen.old_bytes = test::get_file(old_exe_path(exe));
    seen.copy_whole = static_cast<bool>(check_rollback_copy(exe));
    struct stat st {};
    // Keeps the permission bits only. A failed stat leaves mode at 0, which no expectation takes
    // for 0755.
    if (::stat(exe.c_str(), &st) == 0) seen.mode = st.st_mode & 0777;
    return outcome;
  };
}

// The running build is never moved away: its rollback copy is a second name
// of the same file, made before the one rename that puts the new build in.
TEST(SwapTest, NewBuildReplacesTheExecutableInOneRenameAndStartsThere) {
  test::GateDir dir;
  const std::filesystem::path exe = dir / "app";
  test::put_file(exe, "old build");
  // Noted before the swap, so the rollback copy can later be shown to be this very file and not a
  // new one with the same bytes.
  const ino_t running = inode_of(exe);
  // A leftover ".old" that is a link goes itself; its target stays.
  test::put_file(dir / "elsewhere", "not ours");
  std::filesystem::create_symlink(dir / "elsewhere", old_exe_path(exe));
  test::put_file(new_exe_path(exe), "new build");

  StartSeen seen;
  // The third argument is the path the running build's own bytes can be read from. No such file
  // exists in this test, so the swap has to succeed without it.
  Status swapped = swap_and_relaunch(new_exe_path(exe), exe, dir / "running", recording_start(seen, {}, exe));
  ASSERT_TRUE(swapped) << swapped.error().display();
  EXPECT_EQ(seen.program, exe);
  EXPECT_EQ(seen.args, (std::vector<std::string>{"postupdate", "--old", old_exe_path(exe).string()}));
  EXPECT_EQ(seen.exe_bytes, "new build");
  EXPECT_EQ(seen.mode, 0755u);
  EXPECT_EQ(seen.old_bytes, "old build");
  EXPECT_TRUE(seen.copy_whole) << "the copy's record is written before the new build starts";
  EXPECT_FALSE(std::filesystem::exists(rollback_temp_path(exe)));
  EXPECT_EQ(test::get_file(exe), "new build");
  EXPECT_EQ(inode_of(old_exe_path(exe)), running) << "the copy is a hard link to the running build";
  EXPECT_FALSE(std::filesystem::exists(new_exe_path(exe)));
  EXPECT_EQ(test::get_file(dir / "elsewhere"), "not ours");
}

// The callback reports failure after the rename, so the swap has to be undone. The inode equal to
// the one noted at the start shows that the original file is back under its name and was not
// rewritten. Both side files are gone, and the callback's reason appears in brackets inside the
// error.
TEST(SwapTest, NewBuildThatDoesNotComeUpIsReplacedByTheOldOneAgain) {
  test::GateDir dir;
  const std::filesystem::path exe = dir / "app";
  test::put_file(exe, "old build");
  const ino_t running = inode_of(exe);
  test::put_file(new_exe_path(exe), "broken build");
  StartSeen seen;
  Status failed = swap_and_relaunch(
      new_exe_path(exe), exe, dir / "running",
      recording_start(seen, fail(EngineError::other("the new build exited with status 1 before it said it was ready")),
                      exe));
  ASSERT_FALSE(failed);
  EXPECT_EQ(seen.exe_bytes, "broken build");
  EXPECT_EQ(failed.error().display(),
            "self-update could not start the new build (the new build exited with status 1 before it said it was "
            "ready); the old one is back in place");
  EXPECT_EQ(test::get_file(exe), "old build");
  EXPECT_EQ(inode_of(exe), running);
  EXPECT_FALSE(std::filesystem::exists(old_exe_path(exe)));
  EXPECT_FALSE(std::filesystem::exists(new_exe_path(exe)));
}

// A build from before the readiness answer deletes "<exe>.old" at its start;
// a broken one may leave something else there. The old build is put back
// from its copy only while that copy is the one recorded, else from the
// running build's own bytes, and only when those cannot be had either is the
// failure a double one.
TEST(SwapTest, OldCopyGoneOrChangedIsRestoredFromTheRunningBuild) {
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> changes = {
      {"deleted", [](const std::filesystem::path& old) { std::filesystem::remove(old); }},
      {"emptied", [](const std::filesystem::path& old) { std::filesystem::resize_file(old, 0); }},
      {"replaced", [](const std::filesystem::path& old) { test::put_file(old, "other build"); }},
  };
  for (const auto& [change, apply] : changes) {
    for (const bool readable : {true, false}) {
      SCOPED_TRACE(change + (readable ? ", running build readable" : ", running build gone"));
      test::GateDir dir;
      const std::filesystem::path exe = dir / "app";
      test::put_file(exe, "old build");
      if (readable) test::put_file(dir / "running", "old build");
      test::put_file(new_exe_path(exe), "older build");
      // Plays a new build that spoils the rollback copy before it fails to come up. It takes the
      // copy's path from the third argument, after "postupdate" and "--old"; at() throws if the
      // argument list ever gets shorter.
      const NewBuildStart changes_old = [&](const std::filesystem::path&,
                                            const std::vector<std::string>& args) -> Status {
        // The copy is a second name of the running build: change a file of
        // its own in its place, as a build that replaced it would.
        std::filesystem::remove(args.at(2));
        test::put_file(args.at(2), "old build");
        apply(args.at(2));
        return fail(EngineError::other("the new build did not say it was ready within 15 s"));
      };
      Status failed = swap_and_relaunch(new_exe_path(exe), exe, dir / "running", changes_old);
      ASSERT_FALSE(failed);
      if (readable) {
        EXPECT_EQ(failed.error().display(),
                  "self-update could not start the new build (the new build did not say it was ready within 15 s); "
                  "the old one is back in place");
        EXPECT_EQ(test::get_file(exe), "old build");
        struct stat st {};
        ASSERT_EQ(::stat(exe.c_str(), &st), 0);
        // The restored executable is written anew from bytes here, so its mode does not come along
        // with the old file and has to be set, or the old build could not be started.
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_FALSE(std::filesystem::exists(rollback_record_path(exe)));
      } else {
        EXPECT_THAT(failed.error().display(), ::testing::HasSubstr("and could not restore the old one"));
        // With neither the copy nor the running build usable, the refused build is kept, since
        // having some executable is better than having none at that path.
        EXPECT_EQ(test::get_file(exe), "older build") << "a build stays in place";
      }
      EXPECT_FALSE(std::filesystem::exists(new_exe_path(exe)));
    }
  }
}

// At a start that is not a self-update's, only a copy known whole (its size
// and digest those of its record) is put back. An empty or foreign file, one
// without its record or not the recorded bytes, is left as it is and so is
// the executable, with a note for the log; a copy the executable already
// holds goes; a link, a folder or nothing changes nothing.
TEST(SwapTest, OnlyAWholeKeptBuildIsPutBackAtTheNextStart) {
  // Restored puts the kept bytes back and uses up the copy and its record. Removed drops both
  // without touching the executable. LeftAlone keeps the copy's bytes and says why in a note.
  // Untouched leaves what stands at the path as it is.
  enum class After { Restored, LeftAlone, Removed, Untouched };
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& exe)> arrange;  // exe holds "new build" after it
    After after;
    std::string note;  // a part of the note; empty: no note
  };
  // The update's own copy of "old build", then "new build" renamed in place.
  const auto kept_then_swapped = [](const std::filesystem::path& exe) {
    test::put_file(exe, "old build");
    ASSERT_TRUE(keep_rollback_copy(exe));
    test::put_file(exe.string() + ".next", "new build");
    std::filesystem::rename(exe.string() + ".next", exe);
  };
  // The rows differ in small ways that each aim at one check. "old builD" has the nine bytes its
  // record gives, so only the digest can show the change. The unreadable record has the right size
  // but no digest. Of the last two copies of the build in place, one shares its inode and goes
  // without a note, while the other is a separate file with equal bytes and goes with one.
  const std::vector<Case> cases = {
      {"a whole kept build", kept_then_swapped, After::Restored, "never said it had started"},
      {"an empty copy", [](const auto& exe) { test::put_file(old_exe_path(exe), ""); }, After::LeftAlone,
       "(it is empty)"},
      {"an empty copy with the record of a whole one",
       [&](const auto& exe) {
         kept_then_swapped(exe);
         std::filesystem::resize_file(old_exe_path(exe), 0);
       },
       After::LeftAlone, "(it is empty)"},
      {"a foreign file", [](const auto& exe) { test::put_file(old_exe_path(exe), "someone's file"); },
       After::LeftAlone, "(it has no record)"},
      {"a copy changed after its record",
       [&](const auto& exe) {
         kept_then_swapped(exe);
         test::put_file(old_exe_path(exe), "old builD");
       },
       After::LeftAlone, "(it is not the copy its record describes)"},
      {"an unreadable record",
       [&](const auto& exe) {
         kept_then_swapped(exe);
         test::put_file(rollback_record_path(exe), "{\"size\": 9}");
       },
       After::LeftAlone, "(its record is unreadable)"},
      {"a second name of the build in place",
       [](const auto& exe) {
         ASSERT_TRUE(keep_rollback_copy(exe));
       },
       After::Removed, ""},
      {"a copy of the build in place (cut off before its rename)",
       [](const auto& exe) {
         ASSERT_TRUE(keep_rollback_copy(exe));
         std::filesystem::copy_file(old_exe_path(exe), exe.string() + ".same");
         std::filesystem::rename(exe.string() + ".same", old_exe_path(exe));
       },
       After::Removed, "already holds that build"},
      {"a link", [](const auto& exe) { std::filesystem::create_symlink(exe.parent_path() / "x", old_exe_path(exe)); },
       After::Untouched, ""},
      {"a folder", [](const auto& exe) { std::filesystem::create_directories(old_exe_path(exe)); }, After::Untouched,
       ""},
      {"nothing", [](const auto&) {}, After::Untouched, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::GateDir dir;
    const std::filesystem::path exe = dir / "app";
    const std::filesystem::path old = old_exe_path(exe);
    test::put_file(dir / "x", "outside");
    test::put_file(exe, "new build");
    c.arrange(exe);
    std::error_code error;
    // symlink_status does not follow a link, so a link is seen as a link. With the error code
    // passed in, an absent path gives a "not found" type and no exception. The bytes are read only
    // for a regular file, since the other kinds have none to compare.
    const auto type_before = std::filesystem::symlink_status(old, error).type();
    const std::string old_before = type_before == std::filesystem::file_type::regular ? test::get_file(old) : "";
    const KeptBuildOutcome outcome = restore_unconfirmed_build(exe);
    EXPECT_EQ(outcome.restored, c.after == After::Restored);
    if (c.note.empty()) {
      EXPECT_EQ(outcome.note, "");
    } else {
      EXPECT_THAT(outcome.note, HasSubstr(c.note));
    }
    EXPECT_EQ(test::get_file(exe), c.after == After::Restored ? "old build" : "new build");
    switch (c.after) {
      case After::Restored:
      case After::Removed:
        // Checked through symlink_status, because a plain exists() follows links and would call a
        // dangling link absent.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(old)));
        EXPECT_FALSE(std::filesystem::exists(rollback_record_path(exe)));
        break;
      case After::LeftAlone:
        EXPECT_THAT(outcome.note, HasSubstr("is left as it is"));
        EXPECT_EQ(test::get_file(old), old_before);
        break;
      case After::Untouched:
        EXPECT_EQ(std::filesystem::symlink_status(old, error).type(), type_before);
        break;
    }
    // The link case points at this file, so a restore or removal that followed the link would show
    // here.
    EXPECT_EQ(test::get_file(dir / "x"), "outside");
  }
}

// The rollback copy gets its name only once it is whole and recorded: what
// stands at "<exe>.old" before is replaced (a link there goes, its target
// stays), nothing is left under the temporary name, and the executable keeps
// its bytes.
TEST(SwapTest, RollbackCopyIsNamedOnlyOnceWholeAndRecorded) {
  test::GateDir dir;
  const std::filesystem::path exe = dir / "app";
  test::put_file(exe, "running build");
  test::put_file(dir / "elsewhere", "not ours");
  std::filesystem::create_symlink(dir / "elsewhere", old_exe_path(exe));
  test::put_file(rollback_temp_path(exe), "a cut-off copy");
  ASSERT_TRUE(keep_rollback_copy(exe));
  EXPECT_EQ(test::get_file(old_exe_path(exe)), "running build");
  EXPECT_TRUE(check_rollback_copy(exe));
  // The record holds the size and digest of the copied bytes: "running build" is 13 bytes long.
  // The cut-off copy left under the temporary name must neither stop the new copy nor end up in
  // it.
  EXPECT_EQ(qx::json::read<RollbackRecord>(test::get_file(rollback_record_path(exe))).value(),
            (RollbackRecord{13, sha256_hex("running build")}));
  EXPECT_FALSE(std::filesystem::exists(rollback_temp_path(exe)));
  EXPECT_EQ(test::get_file(dir / "elsewhere"), "not ours");
  EXPECT_EQ(test::get_file(exe), "running build");
}

// Failures before the rename leave the executable as it was and start nothing.
TEST(SwapTest, FailuresBeforeTheRenameChangeNothing) {
  test::GateDir dir;
  const std::filesystem::path exe = dir / "app";
  test::put_file(exe, "old build");
  test::put_file(dir / "victim", "the player's file");
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // The cases share one folder. The last one puts a folder with something in it at ".old", which
  // neither a rename of a file over it nor a plain remove can clear away, so keeping the rollback
  // copy fails before the executable is touched.
  const std::vector<Case> cases = {
      {"no new build", [] {}},
      {"new build is a link", [&] { std::filesystem::create_symlink(dir / "victim", new_exe_path(exe)); }},
      {"a folder stands at .old",
       [&] {
         test::put_file(new_exe_path(exe), "new build");
         std::filesystem::create_directories(old_exe_path(exe) / "inner");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    StartSeen seen;
    Status failed = swap_and_relaunch(new_exe_path(exe), exe, dir / "running", recording_start(seen, {}, exe));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io) << failed.error().display();
    EXPECT_TRUE(seen.program.empty()) << "nothing started";
    EXPECT_EQ(test::get_file(exe), "old build");
    EXPECT_EQ(test::get_file(dir / "victim"), "the player's file");
    // Clears the side files so the next case starts with the executable alone. remove_all deletes
    // a link itself and not its target, and a path that does not exist is no error to it.
    std::filesystem::remove_all(new_exe_path(exe));
    std::filesystem::remove_all(old_exe_path(exe));
  }
}

// An absent file counts as removed, so the clean-up can be repeated, or run when there was no
// copy, without reporting a failure.
TEST(SwapTest, RemoveOldExe) {
  test::GateDir dir;
  EXPECT_TRUE(remove_old_exe(dir / "absent.old"));
  test::put_file(dir / "app.old", "x");
  EXPECT_TRUE(remove_old_exe(dir / "app.old"));
  EXPECT_FALSE(std::filesystem::exists(dir / "app.old"));
}

}  // namespace
}  // namespace qx
