/*
 * Pins down how gate folders get their ids and how two kinds of JSON file are written and read:
 * the instance.json in a gate's state folder and the instances.json list of known gates. An id is
 * the low 32 bits of a SipHash over the lower-cased path text plus a 0xFF byte, printed as hex.
 * The file tests put raw bytes on disk, load them and compare whole values, so a changed default
 * or reading rule shows up as a mismatch. Tests on in-memory registries cover the choice of the
 * active gate, replacing, removing and pruning. The last test kills a forked writer to show that
 * the list stays readable.
 */
#include "records/registry.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

using test::get_file;
using test::put_file;

class RegistryTest : public testing::Test {
 protected:
  test::TempDir tmp_{"qx-registry"};
  // Must stay below tmp_: members are initialised in the order of their declaration, and this one
  // reads tmp_.
  const fs::path dir_ = tmp_.path();
};

TEST(SipHashTest, MatchesReferenceVectors) {
  // Zero-key SipHash-1-3 values, as CPython (siphash13) hashes these bytes
  // with PYTHONHASHSEED=0.
  EXPECT_EQ(siphash13(0, 0, "a"), 0x407448d2b89b1813u);
  // SipHash reads words of eight bytes. This input fills exactly one word, so the closing block
  // carries no text, while "a" above lies wholly in that block.
  EXPECT_EQ(siphash13(0, 0, "abcdefgh"), 0x3f7b849c0b8e35eau);
  // Twenty bytes: two full words and a tail of four, so the word loop and the tail are both used.
  EXPECT_EQ(siphash13(0, 0, "hello world, siphash"), 0x968e813047249cf5u);
}

TEST(InstanceIdTest, WorkedExamples) {
  EXPECT_EQ(instance_id_from_text(R"(\\?\C:\Games\Client)"), "8df268de");
  // Differs from the line above only in the case of its letters, so both spellings must give one
  // id.
  EXPECT_EQ(instance_id_from_text(R"(\\?\c:\GAMES\client)"), "8df268de");
  EXPECT_EQ(derived_id_from_text(R"(\\?\C:\Games\Client2)", "8df268de"), "5cda1068");
  // The same inputs give the same id again: no clock, counter or random salt may enter the hash.
  EXPECT_EQ(derived_id_from_text(R"(\\?\C:\Games\Client2)", "8df268de"),
            derived_id_from_text(R"(\\?\C:\Games\Client2)", "8df268de"));
  // The old id is hashed as stored, not lower-cased.
  EXPECT_NE(derived_id_from_text("/g", "ABCDEF01"), derived_id_from_text("/g", "abcdef01"));
}

TEST(InstanceIdTest, UsesFullUnicodeLowerCasing) {
  // Builds the expected id from text that is already lower case, so the lower-casing under test
  // has no part in it. The byte 0xFF never occurs in UTF-8 and so cannot be mistaken for part of a
  // path; the cast keeps the low 32 bits.
  auto id_of_bytes = [](const std::string& lower) {
    return fmt::format("{:08x}", static_cast<std::uint32_t>(siphash13(0, 0, lower + '\xFF')));
  };
  // Pairs of path and expected lower-case form. Mapping character by character is not enough: in
  // "ΣΑΣ" the first sigma becomes σ and the last ς, and İ grows into i followed by a combining
  // dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Games/ABC", "/games/abc"},
      {"/ΣΟΦΟΣ ΣΑΣ", "/σοφος σας"},        // capital sigma ends a word as final sigma
      {"/İstanbul", "/i\xCC\x87stanbul"},  // one character becomes two
      {"/Straße", "/straße"},
      {"/bad\xFFname", "/bad\xEF\xBF\xBDname"},  // ill-formed UTF-8 becomes U+FFFD
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(instance_id_from_text(text), id_of_bytes(lower)) << text;
}

TEST(InstanceIdTest, IdsAlwaysHaveEightDigits) {
  // An id starts with 0 about once in 16, so some 25 of the 400 are expected. The texts are fixed,
  // which makes the count the same on each run.
  int padded = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string text = "/gate/" + std::to_string(i);
    const std::string id = instance_id_from_text(text);
    ASSERT_EQ(id.size(), 8u) << text;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    // The text has no capitals, so it can be hashed directly. Parsing the id back as a number also
    // catches wrong digit order, which the two checks above would let through.
    EXPECT_EQ(std::stoul(id, nullptr, 16), siphash13(0, 0, text + '\xFF') & 0xFFFFFFFFu) << text;
    if (id[0] == '0') ++padded;
  }
  EXPECT_GT(padded, 0);  // some ids below 2^28 were seen, and kept their zeros
}

TEST_F(RegistryTest, FolderIdIsTheIdOfItsRealPathLowerCased) {
  fs::create_directories(dir_ / "Gates" / "Client");
  fs::create_directory_symlink(dir_ / "Gates", dir_ / "Link");
  // Resolved first because the temporary folder may itself be reached through a link; the expected
  // id needs the final path.
  const std::string real = fs::canonical(dir_ / "Gates" / "Client").string();
  const std::string want = instance_id_from_text(real);
  EXPECT_EQ(instance_id_for(dir_ / "Link" / ".." / "Gates" / "Client"), want);
  EXPECT_EQ(instance_id_for(dir_ / "Link" / "Client"), want);
  // Works out the id a second time without the library's lower-casing. Changing byte by byte is
  // enough only while the capitals in the temporary path are ASCII.
  EXPECT_EQ(want, fmt::format("{:08x}", static_cast<std::uint32_t>(siphash13(0, 0, [&] {
                                std::string lower = real;
                                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                                return lower + '\xFF';
                              }()))));
  // A folder that cannot be resolved is taken as given.
  EXPECT_EQ(instance_id_for("/no/Such/Gate"), instance_id_from_text("/no/such/gate"));
  // The new id comes from the resolved folder too, so reaching the gate through the link makes no
  // difference.
  EXPECT_EQ(derive_instance_id(dir_ / "Link" / "Client", "8df268de"), derived_id_from_text(real, "8df268de"));
}

TEST_F(RegistryTest, InstanceFileHasExactFormAndRoundTrips) {
  const fs::path gate = dir_ / "gate";
  // The gate folder does not exist yet; the call has to create it along with its state folder.
  auto record = ensure_instance(gate, "Main", "1700000000");
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->id, instance_id_for(gate));
  // Compares the whole text, which fixes the field order, the indent of two spaces, null for
  // absent values and the lack of a final newline.
  EXPECT_EQ(get_file(gate / ".quillarc" / "instance.json"),
            "{\n"
            "  \"id\": \"" + record->id + "\",\n"
            "  \"name\": \"Main\",\n"
            "  \"created\": \"1700000000\",\n"
            "  \"server\": null,\n"
            "  \"base_ref\": null\n"
            "}");
  EXPECT_FALSE(fs::exists(gate / ".quillarc" / "instance.json.tmp"));
  EXPECT_EQ(load_instance(gate), *record);

  // A readable record stands; name and created are not used.
  auto again = ensure_instance(gate, "Other", "1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *record);
}

TEST_F(RegistryTest, InstanceReadingRules) {
  const fs::path gate = dir_ / "gate";
  const fs::path file = gate / ".quillarc" / "instance.json";
  struct Case {
    std::string text;
    std::optional<Instance> want;
  };
  // An empty want means the text is refused. Unknown keys are skipped, even nested ones. A missing
  // "created" reads as "", but null there is refused, while "server" and "base_ref" may be missing
  // or null. An array gives the fields by position and may stop early, but a sixth element is
  // refused. A repeated key, a numeric id, a missing name, or anything but white space after the
  // value is refused as well.
  const std::vector<Case> cases = {
      {R"({"id":"x","name":"n"})", Instance{"x", "n", "", std::nullopt, std::nullopt}},
      {R"({"name":"n","extra":{"a":[1]},"id":"x","server":"s","base_ref":null})", Instance{"x", "n", "", "s", std::nullopt}},
      {R"(["x","n","5"])", Instance{"x", "n", "5", std::nullopt, std::nullopt}},
      {"{\"id\":\"x\",\"name\":\"n\"} \t\r\n", Instance{"x", "n", "", std::nullopt, std::nullopt}},
      {R"({"id":"x","name":"n","created":null})", std::nullopt},
      {R"({"id":"x","name":"n","name":"m"})", std::nullopt},
      {R"({"id":"x","name":"n"} x)", std::nullopt},
      {R"({"id":12345678,"name":"n"})", std::nullopt},
      {R"({"id":"x"})", std::nullopt},
      {R"(["x","n","5",null,null,"more"])", std::nullopt},
      {R"({"id":"x","name":"n")", std::nullopt},
  };
  for (const auto& c : cases) {
    put_file(file, c.text);
    EXPECT_EQ(load_instance(gate), c.want) << c.text;
    // A refused record is replaced, not repaired: the new id comes from the folder, and nothing is
    // taken over from the old text, such as its id "x".
    if (!c.want) {
      auto fresh = ensure_instance(gate, "New", "9");
      ASSERT_TRUE(fresh) << c.text;
      EXPECT_EQ(*fresh, (Instance{instance_id_for(gate), "New", "9", std::nullopt, std::nullopt})) << c.text;
      EXPECT_EQ(load_instance(gate), *fresh) << c.text;
    }
  }
}

TEST_F(RegistryTest, SaveInstanceFailsWithIoWhenStateFolderCannotBeMade) {
  // A regular file stands where the gate folder should be, so no state folder can be created
  // beneath it.
  put_file(dir_ / "gate", "a file, not a folder");
  auto st = save_instance(dir_ / "gate", Instance{"x", "n", "", std::nullopt, std::nullopt});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  // The failed save must reach the caller; a record that was never stored may not be returned as
  // if it were.
  EXPECT_FALSE(ensure_instance(dir_ / "gate", "n", ""));
}

// One folder is taken through successive states, so the order of the steps matters. Either
// installed.json or instance.json makes a folder managed; a record is needed only when the first
// is there without the second.
TEST_F(RegistryTest, ManagedFolderTests) {
  const fs::path gate = dir_ / "gate";
  const fs::path root = gate / ".quillarc";
  EXPECT_FALSE(needs_instance_record(gate));
  EXPECT_FALSE(is_managed_folder(gate));
  fs::create_directories(root);
  // A state folder holding just a cache counts as neither managed nor in need of a record.
  put_file(root / "cache.json", "{}");
  EXPECT_FALSE(needs_instance_record(gate));
  EXPECT_FALSE(is_managed_folder(gate));
  put_file(root / "installed.json", "{}");
  EXPECT_TRUE(needs_instance_record(gate));
  EXPECT_TRUE(is_managed_folder(gate));
  // Only the presence of the file counts here, so even unreadable content ends the need for a
  // record.
  put_file(root / "instance.json", "garbage");
  EXPECT_FALSE(needs_instance_record(gate));
  EXPECT_TRUE(is_managed_folder(gate));
  fs::remove(root / "installed.json");
  EXPECT_FALSE(needs_instance_record(gate));
  EXPECT_TRUE(is_managed_folder(gate));
}

TEST_F(RegistryTest, RegistryFileHasExactForm) {
  const fs::path file = dir_ / "settings" / "Quillarc" / "instances.json";
  ASSERT_TRUE(save_registry(Registry{}, file));  // creates every missing folder
  EXPECT_EQ(get_file(file), "{\n  \"active\": null,\n  \"instances\": []\n}");

  Registry registry;
  registry.active = "0000abcd";
  // The name checks the escaping: quotes get a backslash, while the UTF-8 bytes of ü are written
  // as they are. The relative path must be stored unchanged.
  registry.instances = {{"0000abcd", "Main", "/games/Client"}, {"11111111", "Spiel \xC3\xBC \"2\"", "rel/path"}};
  ASSERT_TRUE(save_registry(registry, file));
  EXPECT_EQ(get_file(file),
            "{\n"
            "  \"active\": \"0000abcd\",\n"
            "  \"instances\": [\n"
            "    {\n"
            "      \"id\": \"0000abcd\",\n"
            "      \"name\": \"Main\",\n"
            "      \"path\": \"/games/Client\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"11111111\",\n"
            "      \"name\": \"Spiel \xC3\xBC \\\"2\\\"\",\n"
            "      \"path\": \"rel/path\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(load_registry(file), registry);
  // The second save replaced a readable file, so nothing may have been put aside.
  EXPECT_FALSE(fs::exists(dir_ / "settings" / "Quillarc" / "instances.json.bad"));
}

TEST_F(RegistryTest, RegistryReadingRules) {
  const fs::path file = dir_ / "instances.json";
  // No file exists yet: that reads as an empty registry, not as an error.
  EXPECT_EQ(load_registry(file), Registry{});
  const RegistryEntry a{"a", "A", "/a"};
  struct Case {
    std::string text;
    Registry want;
  };
  // Reading is all or nothing: an entry without its path leaves no entries, and "active" given
  // twice leaves no active id even though both values agree. Unreadable text yields the same empty
  // registry as "{}"; the difference appears at the next save, which keeps the unreadable file
  // under another name.
  const std::vector<Case> cases = {
      {"{}", Registry{}},
      {R"({"active":null,"other":1})", Registry{}},
      {R"({"instances":[{"id":"a","name":"A","path":"/a","x":2}]})", Registry{std::nullopt, {a}}},
      {R"(["a",[["a","A","/a"]]])", Registry{"a", {a}}},
      {R"({"instances":null})", Registry{}},
      {R"({"instances":[{"id":"a","name":"A"}]})", Registry{}},
      {R"({"instances":{}})", Registry{}},
      {R"({"active":"a","active":"a"})", Registry{}},
      {R"({"active":"a"} [])", Registry{}},
  };
  for (const auto& c : cases) {
    put_file(file, c.text);
    EXPECT_EQ(load_registry(file), c.want) << c.text;
  }
}

TEST_F(RegistryTest, UnreadableRegistryIsKeptAsideOnce) {
  const fs::path file = dir_ / "instances.json";
  put_file(file, R"({"instances":[{"id":"a"}]})");
  // Starts empty, as a program would after failing to read the file. The save itself has to notice
  // that the bytes it is about to replace are unreadable.
  Registry registry;
  upsert_registry_entry(registry, {"b", "B", "/b"});
  ASSERT_TRUE(save_registry(registry, file));
  EXPECT_EQ(get_file(dir_ / "instances.json.bad"), R"({"instances":[{"id":"a"}]})");
  upsert_registry_entry(registry, {"c", "C", "/c"});
  ASSERT_TRUE(save_registry(registry, file));
  // The file replaced by the second save was readable, so the copy must still hold the first
  // bytes.
  EXPECT_EQ(get_file(dir_ / "instances.json.bad"), R"({"instances":[{"id":"a"}]})");
  EXPECT_EQ(load_registry(file), registry);
}

// JSON text holds only UTF-8: a folder named with other bytes would be saved
// under another name and pruned at the next start, so it is refused whole.
TEST_F(RegistryTest, GateFolderNamedWithBytesThatAreNotUtf8IsRefusedAndNothingIsLost) {
  const fs::path kept = dir_ / "kept";
  const fs::path odd = dir_ / "gate\xFF";
  fs::create_directories(kept);
  // The folder really exists, so a refusal below can come only from its name, not from a missing
  // folder.
  fs::create_directories(odd);
  const fs::path file = dir_ / "instances.json";
  Registry registry{"a", {{"a", "A", kept.string()}}};
  ASSERT_TRUE(save_registry(registry, file));
  const Registry before = registry;
  const std::string file_before = get_file(file);
  const std::string refusal = "gate folder name is not valid UTF-8: " + odd.string();

  Status added = upsert_registry_entry(registry, {"b", "B", odd.string()});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), ErrorKind::Other);
  EXPECT_EQ(added.error().display(), refusal);
  EXPECT_EQ(registry, before);

  // However such an entry got into memory, the file is not rewritten under a
  // replaced name.
  Registry forced = registry;
  // Pushing directly goes round the check in upsert_registry_entry, leaving save_registry to
  // refuse on its own.
  forced.instances.push_back({"b", "B", odd.string()});
  Status saved = save_registry(forced, file);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), refusal);
  // The refusal must come before the file is touched, or the good entry "a" could be lost with the
  // bad one.
  EXPECT_EQ(get_file(file), file_before);
  Registry loaded = load_registry(file);
  EXPECT_TRUE(prune_registry(loaded).empty());
  EXPECT_EQ(loaded, before);
}

TEST(RegistryOpsTest, ActiveEntryFallsBackToFirst) {
  const RegistryEntry a{"a", "A", "/a"}, b{"b", "B", "/b"};
  EXPECT_FALSE(active_entry(Registry{}));
  EXPECT_EQ(active_entry(Registry{std::nullopt, {a, b}}), a);
  EXPECT_EQ(active_entry(Registry{"zz", {a, b}}), a);
  EXPECT_EQ(active_entry(Registry{"b", {a, b}}), b);
  // Entry b is also named "B", so this shows that names are not searched either.
  EXPECT_EQ(find_instance(Registry{"b", {a, b}}, "B"), std::nullopt);  // exact bytes
}

TEST(RegistryOpsTest, RemoveAndUpsert) {
  const RegistryEntry a{"a", "A", "/a"}, b{"b", "B", "/b"}, a2{"a", "A2", "/a2"};
  struct Case {
    const char* label;
    Registry before;
    std::string id;
    Registry after;
  };
  // The active id moves only when its own entry goes: to the first entry left, or to none if the
  // list is empty. With {a, b, a2}, removing "a" drops both entries with that id and leaves "b"
  // active.
  const std::vector<Case> removals = {
      {"only active", {"a", {a}}, "a", {std::nullopt, {}}},
      {"active moves to first", {"a", {a, b}}, "a", {"b", {b}}},
      {"non-active", {"a", {a, b}}, "b", {"a", {a}}},
      {"unknown id", {"a", {a, b}}, "zz", {"a", {a, b}}},
      {"duplicates all go", {"b", {a, b, a2}}, "a", {"b", {b}}},
  };
  // Taken by value, since the call changes c.before and the table is const.
  for (auto c : removals) {
    remove_registry_entry(c.before, c.id);
    EXPECT_EQ(c.before, c.after) << c.label;
  }

  Registry registry{"b", {a, b}};
  upsert_registry_entry(registry, a2);
  // A known id is replaced in its own slot, so the order of the list holds; an unknown one goes to
  // the end. Neither changes the active id.
  EXPECT_EQ(registry, (Registry{"b", {a2, b}}));
  upsert_registry_entry(registry, {"c", "C", "/c"});
  EXPECT_EQ(registry.instances.back().id, "c");
  EXPECT_EQ(registry.active, "b");
}

TEST_F(RegistryTest, PruneDropsOnlyFoldersKnownToBeGone) {
  fs::create_directories(dir_ / "kept");      // exists, no state folder
  fs::create_directories(dir_ / "deleted");
  fs::remove(dir_ / "deleted");               // gone from a parent that exists
  // An entry is dropped only if its folder is missing while the parent exists and is no mount
  // point. "gone2" ends in a slash, which a plain parent_path() would turn into the missing folder
  // itself, making it look like a detached drive. "detached" has no parent on disk, so its gate
  // may come back and it stays, as do the empty and the relative path.
  Registry registry{"gone", {
                                {"kept", "K", (dir_ / "kept").string()},
                                {"gone", "G", (dir_ / "deleted").string()},
                                {"gone2", "G2", (dir_ / "deleted").string() + "/"},
                                {"detached", "D", (dir_ / "no-drive" / "gate").string()},
                                {"root", "R", "/"},
                                {"empty", "E", ""},
                                {"relative", "Rel", "qx-no-such-relative-gate"},
                                // Parent "/" is a mount point: a missing gate there may be a
                                // detached file system.
                                {"mounted", "M", "/qx-no-such-gate-8f3a"},
                            }};
  // The removed ids are returned in list order.
  EXPECT_EQ(prune_registry(registry), (std::vector<std::string>{"gone", "gone2"}));
  std::vector<std::string> ids;
  for (const auto& entry : registry.instances) ids.push_back(entry.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"kept", "detached", "root", "empty", "relative", "mounted"}));
  // "gone" was active, so the first surviving entry takes over.
  EXPECT_EQ(registry.active, "kept");
}

TEST(RegistryOpsTest, PruneRepairsActive) {
  Registry empty;
  EXPECT_TRUE(prune_registry(empty).empty());
  EXPECT_FALSE(empty.active);

  // The path "/" exists on any system, so pruning drops nothing in these cases and only the repair
  // of the active id shows.
  Registry no_active{std::nullopt, {{"a", "A", "/"}, {"b", "B", "/"}}};
  EXPECT_TRUE(prune_registry(no_active).empty());
  EXPECT_EQ(no_active.active, "a");

  Registry dangling{"zz", {{"a", "A", "/"}}};
  prune_registry(dangling);
  EXPECT_EQ(dangling.active, "a");

  Registry dangling_empty{"zz", {}};
  prune_registry(dangling_empty);
  EXPECT_FALSE(dangling_empty.active);

  // A valid active id stays even when it is not the first entry.
  Registry fine{"b", {{"a", "A", "/"}, {"b", "B", "/"}}};
  prune_registry(fine);
  EXPECT_EQ(fine.active, "b");
}

// A process adding gates is killed at random moments; the registry file it
// leaves must always read back as a registry.
TEST_F(RegistryTest, KilledWriterNeverLeavesUnreadableRegistry) {
  const fs::path file = dir_ / "Quillarc" / "instances.json";
  // The fixed seed repeats the same delays, of up to 30 ms, though where the kill lands still
  // depends on scheduling.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must end through _exit or the kill; returning from here would run the fixture's
    // clean-up and delete the folder the parent still uses.
    if (child == 0) {
      ::close(ready[0]);
      // From the second round on, this starts from the file the killed child before it left
      // behind.
      Registry registry = load_registry(file);
      for (int i = 0; i < 100000; ++i) {
        // Keeps ids distinct across rounds: round 3 with i = 5 gives 300005, which is "000493e5".
        const std::string id = fmt::format("{:08x}", round * 100000 + i);
        upsert_registry_entry(registry, {id, "Gate " + id, "/games/" + id});
        // Holds the list at 50 entries, so the time for one save stays bounded.
        if (registry.instances.size() > 50) registry.instances.erase(registry.instances.begin());
        registry.active = id;
        (void)save_registry(registry, file);
        if (i == 0) {
          // The parent's random delay starts once a file exists.
          (void)!::write(ready[1], "r", 1);
          ::close(ready[1]);
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the first save is done. The parent has closed its own write end, so a child
    // that dies early gives end of file and a failed check, not a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(child, SIGKILL);
    // Waiting reaps the child and makes sure it has stopped before the file is examined.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(fs::exists(file)) << "round " << round;
    const std::string text = get_file(file);
    // Parsed directly because load_registry turns unreadable text into an empty registry, which
    // would hide the failure looked for here.
    auto parsed = json::read<Registry>(text);
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error().display() << "\n" << text;
    // A file put aside would mean that some child had found unreadable text when saving.
    EXPECT_FALSE(fs::exists(dir_ / "Quillarc" / "instances.json.bad")) << "round " << round;
  }
}

}  // namespace
}  // namespace qx
