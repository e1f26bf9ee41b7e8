// qx-publish: builds signed mirror trees for tests, from folders of files.
//
// It writes the records with its own JSON code (nlohmann), not the engine's
// readers, so that what the engine reads is checked against an independent
// writer. Keys come from fixed seeds: every run signs with the same two test
// keys, which `qx-publish keys` prints. A key written as "@FILE" is instead
// the seed kept in FILE (64 hex characters), for a demo that signs with a key
// pair of its own: `qx-publish keygen` makes one.
//
// Usage:
//   qx-publish keys
//       Prints "main <hex>" and "translation <hex>" (the Ed25519 public keys).
//   qx-publish keygen --out FILE
//       Writes a fresh random seed to FILE (owner-only) and prints its public
//       key's hex; "--key @FILE" then signs with it.
//   qx-publish pubkey @FILE
//       Prints the public key's hex of a seed file.
//   qx-publish v1 --src DIR --out MIRROR --product KEY --version V
//                 [--title T] [--segment-size N] [--seed-once PATH]...
//                 [--removed PATH]... [--key main|translation]
//       A schema 1 release: MIRROR/KEY/manifest.json (+ .sig) listing every
//       file under DIR (sorted by path; segment digests for files larger than
//       one segment; class "seed-once" for the named paths, else "managed")
//       and a copy of each file under MIRROR/KEY/payload/<path>. A version not
//       above the release MIRROR/KEY already holds is refused, writing nothing.
//   qx-publish recipe RECIPE.json --out MIRROR [--key @FILE] [--translation-key @FILE]
//       Everything a recipe describes (paths in it are relative to the
//       recipe's folder), signed with the test keys, or with --key's seed
//       where the recipe names "main" and --translation-key's where it names
//       "translation"; the catalog, realm and launcher records are signed
//       with the main key:
//       {
//         "products": [
//           {"product": "client", "schema": 1, "version": "1", "title": "...",
//            "segment_size": 65536, "src": "dir", "seed_once": ["a.ini"],
//            "removed": ["old.txt"], "key": "main"},
//           {"product": "translation", "schema": 3, "version": "2", "title": "...",
//            "channel": "translation", "provenance": {...}, "segment_size": 65536,
//            "key": "translation", "removed": [...],
//            "loose": [{"path": "x.txt", "file": "files/x.txt"}],
//            "artifacts": [
//              {"name": "data.zip", "role": "pack", "version": "1", "src": "pack1",
//               "method": 93, "extract_to": ".", "segments": true,
//               "patches": [{"to": "2", "file": "data-2.zip", "src": "patch2",
//                            "method": 0, "removed": ["gone.txt"]}]},
//              {"name": "data.grf", "role": "grf", "version": "1",
//               "file": "grf/v2.grf", "segments": true,
//               "grf_updates": [{"to": "2", "header_bytes": 46}]}]}
//         ],
//         "launchers": [{"channel": "launcher", "exe": "bin/app", "path": "app.exe",
//                        "version": "1.0.13", "min_supported": "1.0.0"}],
//         "catalog": {"clients": [...], "ragexes": [...]},
//         "realm": {"video": "loop.webm", "version": "3", "path": "loop-3.webm"},
//         "changelog": [...], "changelog_beta": [...]
//       }
//       A pack's archive holds every file of its "src" folder (method 0 or
//       93, default 93) and its "files" list names them with their digests; a
//       patch's archive holds its "src" folder, listed as "changed". A GRF
//       artifact's "file" is the archive at its target version; a grf update
//       takes "header_hex" as given or the hex of the file's first
//       "header_bytes" bytes. A pack's "unlisted" (paths of its "src") keeps
//       those files in the archive but out of its "files" list. "segments": true/false forces segment digests
//       on or off; absent, they are listed when a file is larger than one
//       segment. "extra" (an object) adds raw keys to a manifest, "sig_newline"
//       ends its ".sig" with a line end. Records are written with a two-space
//       indent; every ".sig" is the lower-case hex of the signature over the
//       exact bytes written.
//   qx-publish sign FILE [--key main|translation]
//       Writes FILE.sig for a file made by hand.
//   qx-publish zip --src DIR --out ARCHIVE [--method 0|93] [--level N]
//       Only the archive of a folder's files (sorted, names '/'-separated).
//
// A command line it does not understand (an unknown command or option, a
// missing value) gets its usage on stderr and status 2; any other failure
// status 1.
#include <fcntl.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_hash.hpp"
#include "support/zip_writer.hpp"
#include "base/sha256.hpp"
#include "base/util.hpp"
#include "records/version.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

[[noreturn]] void die(const std::string& text) { throw std::runtime_error(text); }

// A command line the tool does not understand: answered with the usage and
// status 2, alike for every command.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void usage_error(const std::string& text) { throw UsageError(text); }

// ---- Keys -----------------------------------------------------------------

struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

std::string read_all(const fs::path& path);

// The seed kept in a key file: 64 hex characters, optionally followed by a
// line end.
void read_seed_file(const fs::path& path, unsigned char (&seed)[crypto_sign_SEEDBYTES]) {
  std::string hex = read_all(path);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  std::size_t decoded = 0;
  if (hex.size() != 2 * crypto_sign_SEEDBYTES ||
      sodium_hex2bin(seed, sizeof seed, hex.data(), hex.size(), nullptr, &decoded, nullptr) != 0 ||
      decoded != sizeof seed) {
    die(path.string() + ": not a key seed (64 hex characters)");
  }
}

// Test keys: seeds of 32 bytes 0x01 (main) and 0x02 (translation), the same
// as test_key_ring() in tests/support/signing.hpp; "@FILE" reads the seed
// from FILE.
KeyPair test_key(const std::string& which) {
  unsigned char seed[crypto_sign_SEEDBYTES];
  if (which.size() > 1 && which.front() == '@') {
    read_seed_file(which.substr(1), seed);
  } else if (which == "main") {
    std::memset(seed, 0x01, sizeof seed);
  } else if (which == "translation") {
    std::memset(seed, 0x02, sizeof seed);
  } else {
    die("unknown key \"" + which + "\" (main, translation or @FILE)");
  }
  KeyPair pair{};
  crypto_sign_seed_keypair(pair.pk, pair.sk, seed);
  return pair;
}

std::string sign_hex(const std::string& data, const std::string& which) {
  const KeyPair pair = test_key(which);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pair.sk);
  return qx::hex_lower(sig);
}

// ---- Files ----------------------------------------------------------------

std::string read_all(const fs::path& path) {
  auto data = qx::read_file(path);
  if (!data) die(data.error().display());
  return *data;
}

void make_parent(const fs::path& path) {
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
}

void write_all(const fs::path& path, const std::string& data) {
  make_parent(path);
  if (auto st = qx::write_file(path, data); !st) die(st.error().display());
}

void copy_to(const fs::path& from, const fs::path& to) {
  make_parent(to);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// A fresh random seed, readable by its owner only, never replacing a file.
void write_seed_file(const fs::path& path) {
  if (fs::exists(path)) die(path.string() + ": already exists");
  make_parent(path);
  unsigned char seed[crypto_sign_SEEDBYTES];
  randombytes_buf(seed, sizeof seed);
  const std::string hex = qx::hex_lower(seed) + "\n";
  sodium_memzero(seed, sizeof seed);
  qx::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) die(path.string() + ": cannot create");
  if (auto st = qx::write_all_at(file, hex, 0, path); !st) die(st.error().display());
  if (auto st = qx::sync_file(file, path); !st) die(st.error().display());
}

// Writes a record and its signature.
void publish_signed(const fs::path& path, const Json& record, const std::string& key, bool sig_newline) {
  const std::string bytes = record.dump(2) + "\n";
  write_all(path, bytes);
  fs::path sig = path;
  sig += ".sig";
  write_all(sig, sign_hex(bytes, key) + (sig_newline ? "\n" : ""));
}

// Files under a folder, '/'-separated relative paths, sorted.
std::vector<std::string> list_files(const fs::path& root) {
  if (!fs::is_directory(root)) die(root.string() + ": not a folder");
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

qx::FileDigest digest(const fs::path& path, std::optional<std::uint64_t> segment_size) {
  auto d = qx::hash_file(path, segment_size);
  if (!d) die(d.error().display());
  return *d;
}

// Segment digests as a list, or nothing when the file does not need them.
std::optional<Json> segments_of(const fs::path& path, std::uint64_t segment_size, std::optional<bool> force) {
  const std::uint64_t size = fs::file_size(path);
  const bool want = force.value_or(size > segment_size);
  if (!want) return std::nullopt;
  Json list = Json::array();
  for (const auto& s : digest(path, segment_size).segments) list.push_back(s);
  return list;
}

// ---- Schema 1 -------------------------------------------------------------

struct V1Options {
  fs::path src;
  std::string product, title, version, key = "main";
  std::uint64_t segment_size = 1 << 20;
  std::vector<std::string> seed_once, removed;
  Json extra = Json::object();
  bool sig_newline = false;
};

// The release a product's folder already holds, when its manifest names one.
std::optional<std::string> published_version(const fs::path& base) {
  const fs::path manifest = base / "manifest.json";
  if (!fs::exists(manifest)) return std::nullopt;
  const Json record = Json::parse(read_all(manifest), nullptr, false);
  if (!record.is_object() || !record.contains("version") || !record.at("version").is_string()) return std::nullopt;
  return record.at("version").get<std::string>();
}

// Players refuse a release older than one they have seen, so a mirror that
// goes back locks every one of them out: only a higher number may replace
// the release a folder holds. Checked before anything is written.
void refuse_going_back(const fs::path& base, const std::string& version) {
  const auto held = published_version(base);
  if (!held || qx::compare_versions(version, *held) > 0) return;
  die(base.string() + " already holds release " + *held + "; release " + version +
      " is not above it, and players who have seen " + *held +
      " would refuse it. Nothing was written. To go back to older files, publish them as a release above " +
      *held + " (a higher --version).");
}

void publish_v1(const V1Options& o, const fs::path& out) {
  if (o.segment_size == 0) die("segment_size must be at least 1");
  const fs::path base = out / o.product;
  refuse_going_back(base, o.version);
  Json files = Json::array();
  std::uint64_t bytes = 0;
  for (const std::string& rel : list_files(o.src)) {
    const fs::path file = o.src / rel;
    const std::uint64_t size = fs::file_size(file);
    Json entry = Json::object();
    entry["path"] = rel;
    entry["size"] = size;
    entry["sha256"] = digest(file, std::nullopt).sha256;
    const bool seed = std::find(o.seed_once.begin(), o.seed_once.end(), rel) != o.seed_once.end();
    entry["class"] = seed ? "seed-once" : "managed";
    if (size > o.segment_size) entry["segments"] = *segments_of(file, o.segment_size, true);
    files.push_back(entry);
    bytes += size;
    copy_to(file, base / "payload" / rel);
  }
  Json m = Json::object();
  m["schema"] = 1;
  m["product"] = o.product;
  m["title"] = o.title.empty() ? o.product + " " + o.version : o.title;
  m["version"] = o.version;
  m["segment_size"] = o.segment_size;
  m["totals"] = {{"files", files.size()}, {"bytes", bytes}};
  m["removed"] = o.removed;
  m["files"] = files;
  for (const auto& [k, v] : o.extra.items()) m[k] = v;
  publish_signed(base / "manifest.json", m, o.key, o.sig_newline);
}

// ---- Schema 2 to 4 --------------------------------------------------------

std::optional<bool> flag(const Json& j, const char* key) {
  if (!j.contains(key)) return std::nullopt;
  return j.at(key).get<bool>();
}

std::vector<std::string> strings(const Json& j, const char* key) {
  return j.contains(key) ? j.at(key).get<std::vector<std::string>>() : std::vector<std::string>{};
}

std::uint16_t method_of(const Json& j) {
  const int m = j.value("method", 93);
  if (m != 0 && m != 93) die("method must be 0 or 93");
  return static_cast<std::uint16_t>(m);
}

// Writes an archive of a folder's files; returns the PackFile list.
Json write_archive(const fs::path& src, const fs::path& archive, std::uint16_t method, int level) {
  make_parent(archive);
  qx::test::ZipWriter writer(archive, level);
  Json files = Json::array();
  for (const std::string& rel : list_files(src)) {
    writer.add_file(rel, src / rel, method);
    files.push_back({{"path", rel}, {"sha256", digest(src / rel, std::nullopt).sha256}});
  }
  writer.finish();
  return files;
}

// size, sha256 and segments of a published file, in record order.
void describe_file(Json& record, const fs::path& file, std::uint64_t segment_size, std::optional<bool> segments) {
  record["size"] = fs::file_size(file);
  record["sha256"] = digest(file, std::nullopt).sha256;
  if (auto list = segments_of(file, segment_size, segments)) record["segments"] = *list;
}

Json publish_artifact(const Json& a, const fs::path& dir, const fs::path& payload, std::uint64_t segment_size) {
  Json out = Json::object();
  const std::string name = a.at("name").get<std::string>();
  const std::string role = a.at("role").get<std::string>();
  out["name"] = name;
  out["role"] = role;
  out["version"] = a.at("version").get<std::string>();
  const int level = a.value("level", 3);
  if (role == "pack") {
    const fs::path archive = payload / name;
    Json files = write_archive(dir / a.at("src").get<std::string>(), archive, method_of(a), level);
    // Entries the archive holds but its signed list leaves out.
    const std::vector<std::string> unlisted = strings(a, "unlisted");
    Json listed = Json::array();
    for (const Json& file : files) {
      if (std::find(unlisted.begin(), unlisted.end(), file.at("path").get<std::string>()) == unlisted.end()) {
        listed.push_back(file);
      }
    }
    files = listed;
    describe_file(out, archive, segment_size, flag(a, "segments"));
    out["extract_to"] = a.value("extract_to", ".");
    out["files"] = files;
    Json patches = Json::array();
    for (const Json& p : a.value("patches", Json::array())) {
      const std::string file = p.at("file").get<std::string>();
      Json patch = Json::object();
      patch["to"] = p.at("to").get<std::string>();
      patch["file"] = file;
      Json changed = write_archive(dir / p.at("src").get<std::string>(), payload / file, method_of(p), level);
      describe_file(patch, payload / file, segment_size, flag(p, "segments"));
      patch["removed"] = strings(p, "removed");
      patch["changed"] = changed;
      patches.push_back(patch);
    }
    out["patches"] = patches;
  } else if (role == "grf") {
    const fs::path file = dir / a.at("file").get<std::string>();
    copy_to(file, payload / name);
    describe_file(out, file, segment_size, flag(a, "segments"));
    Json updates = Json::array();
    const std::string content = read_all(file);
    for (const Json& u : a.value("grf_updates", Json::array())) {
      std::string header = u.value("header_hex", "");
      if (u.contains("header_bytes")) {
        const std::size_t n = std::min<std::size_t>(u.at("header_bytes").get<std::size_t>(), content.size());
        header = qx::hex_lower(std::string_view(content).substr(0, n));
      }
      updates.push_back({{"to", u.at("to").get<std::string>()}, {"header_hex", header}});
    }
    out["grf_updates"] = updates;
  } else {
    die("role must be pack or grf");
  }
  return out;
}

void publish_v2(const Json& p, const fs::path& dir, const fs::path& out, const std::string& key) {
  const std::string product = p.at("product").get<std::string>();
  const std::uint64_t segment_size = p.value("segment_size", std::uint64_t{1} << 20);
  if (segment_size == 0) die("segment_size must be at least 1");
  const fs::path base = out / product;
  const fs::path payload = base / "payload";
  Json m = Json::object();
  m["schema"] = p.at("schema").get<std::uint32_t>();
  m["product"] = product;
  m["title"] = p.value("title", product + " " + p.at("version").get<std::string>());
  m["version"] = p.at("version").get<std::string>();
  if (p.contains("channel")) m["channel"] = p.at("channel");
  if (p.contains("provenance")) m["provenance"] = p.at("provenance");
  m["segment_size"] = segment_size;
  Json artifacts = Json::array();
  for (const Json& a : p.value("artifacts", Json::array())) {
    artifacts.push_back(publish_artifact(a, dir, payload, segment_size));
  }
  m["artifacts"] = artifacts;
  Json loose = Json::array();
  for (const Json& l : p.value("loose", Json::array())) {
    const std::string path = l.at("path").get<std::string>();
    const fs::path file = dir / l.at("file").get<std::string>();
    copy_to(file, payload / path);
    loose.push_back({{"path", path}, {"size", fs::file_size(file)}, {"sha256", digest(file, std::nullopt).sha256}});
  }
  m["loose"] = loose;
  m["removed"] = strings(p, "removed");
  const Json extra = p.value("extra", Json::object());
  for (const auto& [k, v] : extra.items()) m[k] = v;
  publish_signed(base / "manifest.json", m, key, p.value("sig_newline", false));
}

// ---- Other signed records -------------------------------------------------

// The keys a recipe signs with: its records name "main" or "translation",
// which stand for the test keys unless the command line names seed files.
struct RecipeKeys {
  std::string main = "main";
  std::string translation = "translation";

  std::string of(const std::string& named) const {
    if (named == "main") return main;
    if (named == "translation") return translation;
    return named;
  }
};

void publish_launcher(const Json& l, const fs::path& dir, const fs::path& out, const std::string& key) {
  const std::string channel = l.value("channel", "launcher");
  if (channel != "launcher" && channel != "launcher-beta") die("launcher channel must be launcher or launcher-beta");
  const fs::path exe = dir / l.at("exe").get<std::string>();
  const std::string path = l.value("path", exe.filename().string());
  copy_to(exe, out / channel / path);
  Json r = Json::object();
  r["version"] = l.at("version").get<std::string>();
  r["min_supported"] = l.value("min_supported", "0.0.0");
  r["size"] = fs::file_size(exe);
  r["sha256"] = digest(exe, std::nullopt).sha256;
  r["path"] = path;
  publish_signed(out / channel / "launcher.json", r, key, false);
}

void publish_realm(const Json& r, const fs::path& dir, const fs::path& out, const std::string& key) {
  const fs::path video = dir / r.at("video").get<std::string>();
  const std::string path = r.value("path", video.filename().string());
  copy_to(video, out / "realm" / path);
  Json rec = Json::object();
  rec["schema"] = r.value("schema", 1);
  rec["version"] = r.at("version").get<std::string>();
  rec["size"] = fs::file_size(video);
  rec["sha256"] = digest(video, std::nullopt).sha256;
  rec["path"] = path;
  publish_signed(out / "realm" / "realm.json", rec, key, false);
}

void publish_recipe(const fs::path& recipe_path, const fs::path& out, const RecipeKeys& keys) {
  const Json recipe = Json::parse(read_all(recipe_path));
  const fs::path dir = recipe_path.parent_path();
  for (const Json& p : recipe.value("products", Json::array())) {
    if (p.at("schema").get<int>() == 1) {
      V1Options o;
      o.src = dir / p.at("src").get<std::string>();
      o.product = p.at("product").get<std::string>();
      o.version = p.at("version").get<std::string>();
      o.title = p.value("title", "");
      o.segment_size = p.value("segment_size", std::uint64_t{1} << 20);
      o.seed_once = strings(p, "seed_once");
      o.removed = strings(p, "removed");
      o.key = keys.of(p.value("key", "main"));
      o.extra = p.value("extra", Json::object());
      o.sig_newline = p.value("sig_newline", false);
      publish_v1(o, out);
    } else {
      publish_v2(p, dir, out, keys.of(p.value("key", "main")));
    }
  }
  for (const Json& l : recipe.value("launchers", Json::array())) publish_launcher(l, dir, out, keys.main);
  if (recipe.contains("catalog")) publish_signed(out / "catalog.json", recipe.at("catalog"), keys.main, false);
  if (recipe.contains("realm")) publish_realm(recipe.at("realm"), dir, out, keys.main);
  if (recipe.contains("changelog")) write_all(out / "changelog.json", recipe.at("changelog").dump(2) + "\n");
  if (recipe.contains("changelog_beta")) {
    write_all(out / "changelog-beta.json", recipe.at("changelog_beta").dump(2) + "\n");
  }
}

// ---- Command line ---------------------------------------------------------

constexpr const char* kHelp = R"(usage:
  qx-publish keys
  qx-publish keygen --out FILE
  qx-publish pubkey @FILE
  qx-publish v1 --src DIR --out MIRROR --product KEY --version V [--title T]
                [--segment-size N] [--seed-once PATH]... [--removed PATH]...
                [--key main|translation|@FILE]
  qx-publish recipe RECIPE.json --out MIRROR [--key main|@FILE]
                [--translation-key translation|@FILE]
  qx-publish sign FILE [--key main|translation|@FILE]
  qx-publish zip --src DIR --out ARCHIVE [--method 0|93] [--level N]

Builds signed mirror trees for tests with fixed test keys (or a seed file made
by keygen, named as @FILE). See the comment at
the top of tests/tools/qx_publish.cpp for the recipe format.
)";

class Args {
 public:
  Args(int argc, char** argv) : args_(argv + 1, argv + argc) {}
  bool empty() const { return pos_ >= args_.size(); }
  std::string next() {
    if (empty()) usage_error("missing argument");
    return args_[pos_++];
  }
  // The value of the option just read.
  std::string value_of(const std::string& option) {
    if (empty()) usage_error(option + " needs a value");
    return args_[pos_++];
  }
  // A positional argument: anything that looks like an option is refused.
  std::string operand(const std::string& what) {
    if (empty()) usage_error("missing " + what);
    const std::string arg = args_[pos_++];
    if (arg.starts_with("-")) usage_error("unknown option " + arg);
    return arg;
  }
  void expect_end() {
    if (!empty()) {
      const std::string extra = next();
      usage_error((extra.starts_with("-") ? "unknown option " : "unexpected argument ") + extra);
    }
  }

 private:
  std::vector<std::string> args_;
  std::size_t pos_ = 0;
};

int run(int argc, char** argv) {
  Args args(argc, argv);
  if (args.empty()) {
    std::cerr << kHelp;
    return 2;
  }
  const std::string command = args.next();
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kHelp;
    return 0;
  }
  if (command == "keys") {
    args.expect_end();
    for (const char* which : {"main", "translation"}) {
      const KeyPair pair = test_key(which);
      std::cout << which << " " << qx::hex_lower(pair.pk) << "\n";
    }
    return 0;
  }
  if (command == "keygen") {
    fs::path out;
    while (!args.empty()) {
      const std::string opt = args.next();
      if (opt == "--out") out = args.value_of(opt);
      else usage_error("unknown option " + opt);
    }
    if (out.empty()) usage_error("keygen needs --out");
    write_seed_file(out);
    std::cout << qx::hex_lower(test_key("@" + out.string()).pk) << "\n";
    return 0;
  }
  if (command == "pubkey") {
    const std::string key = args.operand("@FILE");
    args.expect_end();
    std::cout << qx::hex_lower(test_key(key).pk) << "\n";
    return 0;
  }
  if (command == "v1") {
    V1Options o;
    fs::path out;
    while (!args.empty()) {
      const std::string opt = args.next();
      if (opt == "--src") o.src = args.value_of(opt);
      else if (opt == "--out") out = args.value_of(opt);
      else if (opt == "--product") o.product = args.value_of(opt);
      else if (opt == "--version") o.version = args.value_of(opt);
      else if (opt == "--title") o.title = args.value_of(opt);
      else if (opt == "--segment-size") o.segment_size = std::stoull(args.value_of(opt));
      else if (opt == "--seed-once") o.seed_once.push_back(args.value_of(opt));
      else if (opt == "--removed") o.removed.push_back(args.value_of(opt));
      else if (opt == "--key") o.key = args.value_of(opt);
      else usage_error("unknown option " + opt);
    }
    if (o.src.empty() || out.empty() || o.product.empty() || o.version.empty()) {
      usage_error("v1 needs --src, --out, --product and --version");
    }
    publish_v1(o, out);
    return 0;
  }
  if (command == "recipe") {
    fs::path recipe = args.operand("RECIPE.json"), out;
    RecipeKeys keys;
    while (!args.empty()) {
      const std::string opt = args.next();
      if (opt == "--out") out = args.value_of(opt);
      else if (opt == "--key") keys.main = args.value_of(opt);
      else if (opt == "--translation-key") keys.translation = args.value_of(opt);
      else usage_error("unknown option " + opt);
    }
    if (out.empty()) usage_error("recipe needs --out");
    publish_recipe(recipe, out, keys);
    return 0;
  }
  if (command == "sign") {
    const fs::path file = args.operand("FILE");
    std::string key = "main";
    while (!args.empty()) {
      const std::string opt = args.next();
      if (opt == "--key") key = args.value_of(opt);
      else usage_error("unknown option " + opt);
    }
    fs::path sig = file;
    sig += ".sig";
    write_all(sig, sign_hex(read_all(file), key));
    return 0;
  }
  if (command == "zip") {
    fs::path src, out;
    int method = 93, level = 3;
    while (!args.empty()) {
      const std::string opt = args.next();
      if (opt == "--src") src = args.value_of(opt);
      else if (opt == "--out") out = args.value_of(opt);
      else if (opt == "--method") method = std::stoi(args.value_of(opt));
      else if (opt == "--level") level = std::stoi(args.value_of(opt));
      else usage_error("unknown option " + opt);
    }
    if (src.empty() || out.empty()) usage_error("zip needs --src and --out");
    write_archive(src, out, method_of(Json{{"method", method}}), level);
    return 0;
  }
  usage_error("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (sodium_init() < 0) die("libsodium failed to start");
    return run(argc, argv);
  } catch (const UsageError& error) {
    std::cerr << "qx-publish: " << error.what() << "\n" << kHelp;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "qx-publish: " << error.what() << "\n";
    return 1;
  }
}
