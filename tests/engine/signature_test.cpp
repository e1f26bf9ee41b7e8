/*
 * Tests the checking of Ed25519 signatures on manifests, the choice of manifest format after it,
 * and the limits on what a translation manifest may ship. Signatures come from three sources: the
 * openssl command-line tool, published vectors, and scalars put together by hand with libsodium
 * for cases that ordinary signing does not produce. Bodies for the format tests are signed on the
 * spot, so their errors come from reading and not from the signature. The scope tests skip
 * signing: they read a manifest from its text and pass it straight to the scope check. Results are
 * mostly compared as whole error texts, so wording and order of checks are part of what is held
 * fixed.
 */
#include "trust/signature.hpp"

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/sha256.hpp"
#include "support/signing.hpp"
#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

using test::from_hex;
using test::get_file;
using test::TempDir;

// Turns success into "<ok>", so that a table row can state its expected result as one string
// whether the call should pass or fail.
std::string error_text(const Status& s) { return s ? std::string("<ok>") : s.error().display(); }

// An Ed25519 key made and used by the openssl command-line tool.
struct OpensslKey {
  // Path of the private key file, which the signing command reads again; the key itself is not
  // held in memory.
  fs::path pem;
  std::string public_hex;
};

// The command goes through a shell, as the redirection shows, which is why the callers put paths
// in single quotes. A path that itself holds a single quote would break the command.
int run(const std::string& command) { return test::run_status(command + " 2>/dev/null"); }

// Makes a key pair with the tool and cuts the raw public key out of its DER form. Of the 44 bytes
// the last 32 are the key, so the cut starts at byte 12 and gives 64 hex digits. Files are named
// after "name", so two keys in one folder need different names.
OpensslKey openssl_key(const fs::path& dir, const std::string& name) {
  OpensslKey key{dir / (name + ".pem"), {}};
  const fs::path der = dir / (name + ".pub.der");
  EXPECT_EQ(run("openssl genpkey -algorithm ed25519 -out '" + key.pem.string() + "'"), 0);
  EXPECT_EQ(run("openssl pkey -in '" + key.pem.string() + "' -pubout -outform DER -out '" + der.string() + "'"), 0);
  const std::string spki = get_file(der);
  EXPECT_EQ(spki.size(), 44u);  // SubjectPublicKeyInfo: 12-byte prefix, then the raw key
  // The condition keeps the start in range: if a command failed and the file is short, 32 would be
  // taken from a smaller unsigned size, and substr would throw in place of the expectations above
  // reporting the fault.
  key.public_hex = hex_lower(spki.substr(spki.size() >= 32 ? spki.size() - 32 : 0));
  return key;
}

// Signs the file's bytes and returns the signature as hex. The -rawin option hands the tool the
// message itself, which Ed25519 needs because it does its own hashing. The raw signature is 64
// bytes, so the result has 128 digits; it is left in a file beside the message.
std::string openssl_sign_hex(const OpensslKey& key, const fs::path& message) {
  const fs::path sig = message.string() + ".sig.bin";
  EXPECT_EQ(run("openssl pkeyutl -sign -rawin -inkey '" + key.pem.string() + "' -in '" + message.string() +
                "' -out '" + sig.string() + "'"),
            0);
  return hex_lower(get_file(sig));
}

// The line end is part of the signed bytes. The same constant is written to the file for the tool
// and passed to the verifier, so the two cannot drift apart.
const char kManifest[] =
    R"({"schema":1,"product":"p","title":"T","version":"1.0","segment_size":4,"totals":{"files":0,"bytes":0},"files":[]})"
    "\n";

TEST(SignatureTest, OpensslSignaturesVerifyAndTamperingFails) {
  TempDir dir;
  const OpensslKey key = openssl_key(dir.path(), "main");
  const OpensslKey other = openssl_key(dir.path(), "other");
  ASSERT_EQ(key.public_hex.size(), 64u);
  const fs::path message = dir.path() / "manifest.json";
  test::put_file(message, kManifest);
  const std::string sig = openssl_sign_hex(key, message);
  ASSERT_EQ(sig.size(), 128u);

  // The order in the ring matters: the manifest signature is checked against the first key. The
  // second key is a valid one that did not sign this message.
  const KeyRing ring{key.public_hex, other.public_hex};
  EXPECT_TRUE(verify_manifest_signature(ring, kManifest, sig));
  EXPECT_TRUE(verify_manifest_signature(ring, kManifest, sig + "\n")) << "a line end after the text is ignored";
  EXPECT_TRUE(verify_manifest_signature(ring, kManifest, " \t" + sig + "\r\n"));
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hex digits are accepted in either case here, unlike the launcher digest, which is compared as
  // text.
  EXPECT_TRUE(verify_manifest_signature(ring, kManifest, upper));
  auto parsed = parse_signed_manifest(kManifest, sig, key.public_hex);
  ASSERT_TRUE(parsed) << parsed.error().display();
  // Index 0 of the result is the schema 1 manifest; schema 2 and later are held at index 1.
  EXPECT_EQ(parsed->index(), 0u);

  std::string flipped = kManifest;
  // Byte 10 is the "1" after "schema":, and flipping its lowest bit makes it "0". The text is
  // still well-formed JSON but with a schema that is refused, so a signature error for it shows
  // that the signature is checked before the text is read.
  flipped[10] ^= 0x01;
  std::string bad_key = key.public_hex;
  bad_key[7] = 'g';
  std::string bad_sig = sig;
  bad_sig[5] = 'z';

  struct Row {
    const char* name;
    std::string data, signature, key, label;
    std::string expected;
  };
  // The rows fix which fault is named first. White space around the signature is dropped, so
  // position 5 for the "z" is counted after the two leading spaces. The key is not trimmed: one
  // trailing space makes 65 characters, and the odd count is reported before any bad character. An
  // even count of good digits goes on to the length check, where 126 digits make 63 bytes and a
  // 62-digit key makes 31. A non-ASCII byte is shown as the character with that number, so byte C3
  // appears as U+00C3.
  const std::vector<Row> rows = {
      {"flipped byte", flipped, sig, key.public_hex, "manifest", "signature: manifest signature verification FAILED"},
      {"other key", kManifest, sig, other.public_hex, "manifest", "signature: manifest signature verification FAILED"},
      {"release label", flipped, sig, key.public_hex, "launcher.json",
       "signature: launcher.json signature verification FAILED"},
      {"126 characters", kManifest, sig.substr(0, 126), key.public_hex, "manifest", "signature: bad signature length"},
      {"127 characters", kManifest, sig.substr(0, 127), key.public_hex, "manifest", "signature: Odd number of digits"},
      {"key with trailing space", kManifest, sig, key.public_hex + " ", "manifest", "signature: Odd number of digits"},
      {"key with leading space", kManifest, sig, " " + key.public_hex.substr(1), "manifest",
       "signature: Invalid character ' ' at position 0"},
      {"key with a non-hex letter", kManifest, sig, bad_key, "manifest",
       "signature: Invalid character 'g' at position 7"},
      {"key too short", kManifest, sig, key.public_hex.substr(0, 62), "manifest", "signature: bad public key length"},
      {"empty key", kManifest, sig, "", "manifest", "signature: bad public key length"},
      {"signature with a non-hex letter", kManifest, "  " + bad_sig, key.public_hex, "manifest",
       "signature: Invalid character 'z' at position 5"},
      {"signature byte shown as its character", kManifest, "\xC3\xA9" + sig.substr(2), key.public_hex, "manifest",
       "signature: Invalid character '\xC3\x83' at position 0"},
      {"empty signature", kManifest, "\n", key.public_hex, "manifest", "signature: bad signature length"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(error_text(verify_signature(row.data, row.signature, row.key, row.label)), row.expected) << row.name;
  }
  // The same failures come out of the manifest reading unchanged.
  EXPECT_EQ(parse_signed_manifest(flipped, sig, key.public_hex).error().display(),
            "signature: manifest signature verification FAILED");
  // The key that did sign is in the ring, but second. A failure here shows that the manifest check
  // does not go on to try the other key.
  EXPECT_EQ(verify_manifest_signature(KeyRing{other.public_hex, key.public_hex}, kManifest, sig).error().kind(),
            ErrorKind::Signature);
}

// Ties the verifier to fixed vectors made by neither the tool nor this program. The messages are
// given in hex and are zero, one and two bytes long, so the empty message is covered. One byte
// added to each must make the same signature fail.
TEST(SignatureTest, Rfc8032VectorsVerify) {
  struct Vector {
    const char* key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    const std::string message = from_hex(v.message);
    EXPECT_TRUE(verify_signature(message, v.signature, v.key, "manifest")) << v.key;
    EXPECT_FALSE(verify_signature(message + "x", v.signature, v.key, "manifest")) << v.key;
  }
}

// Little-endian scalar helpers for building signatures by hand.
using Bytes32 = std::array<unsigned char, 32>;

// Computes the scalar h that ties a signature to its key and message: SHA-512 over R, then the
// key, then the message, with the 64-byte hash reduced modulo the group order to 32 bytes. The
// order of the three updates is fixed by Ed25519. Because R goes into the hash, h must be computed
// again whenever R changes.
Bytes32 challenge(const Bytes32& r, const Bytes32& a, std::string_view message) {
  unsigned char hash[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r.data(), r.size());
  crypto_hash_sha512_update(&state, a.data(), a.size());
  crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_hash_sha512_final(&state, hash);
  Bytes32 h;
  crypto_core_ed25519_scalar_reduce(h.data(), hash);
  return h;
}

// Writes R first and S second, the layout of an Ed25519 signature: two times 32 bytes, 128 hex
// digits.
std::string signature_hex(const Bytes32& r, const Bytes32& s) {
  return hex_lower(std::string(reinterpret_cast<const char*>(r.data()), 32)) +
         hex_lower(std::string(reinterpret_cast<const char*>(s.data()), 32));
}

std::string point_hex(const Bytes32& p) { return hex_lower(std::string(reinterpret_cast<const char*>(p.data()), 32)); }

TEST(SignatureTest, SmallOrderPointsAndNonCanonicalScalarsAreRefused) {
  // sodium_init returns 1 when the library was already initialised, for example by an earlier test
  // in the same process, so only a negative result is a failure.
  ASSERT_GE(sodium_init(), 0);
  const std::string message = "manifest body";
  const std::string failed = "signature: manifest signature verification FAILED";

  // Key a*B with a known scalar a, and a signature with nonce k:
  // R = k*B, S = k + h*a. With k = 0, R is the identity (small order), yet
  // S*B = R + h*A still holds: only the strict check refuses it.
  Bytes32 a{};
  // Scalars are little-endian, so this is 7 + 3 * 2^40. The value is arbitrary but has to be
  // known, because S is computed from it below.
  a[0] = 7;
  a[5] = 3;
  Bytes32 key;
  // The variant without clamping is needed: clamping changes bits of the scalar, the key would
  // then not be a*B, and the S worked out from the plain a would not fit it.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(key.data(), a.data()), 0);

  Bytes32 k{};
  k[0] = 11;
  Bytes32 r;
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.data(), k.data()), 0);
  Bytes32 h = challenge(r, key, message);
  Bytes32 ha, s;
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), k.data(), ha.data());
  // The control case. Unless this signature passes, the refusals below could come from a mistake
  // in the arithmetic here and would prove nothing.
  EXPECT_TRUE(verify_signature(message, signature_hex(r, s), point_hex(key), "manifest")) << "hand-made signature";

  // Non-canonical S: S + L encodes the same scalar.
  const Bytes32 order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds the group order L byte by byte, lowest byte first. L*B is the identity, so S + L
  // satisfies the same equation as S, and only a check that S is below L can refuse it. Accepting
  // it would give one message two valid signatures from a single signing.
  Bytes32 s_plus_l = s;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = s_plus_l[i] + order[i] + carry;
    s_plus_l[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  // S is below L and L is below 2^253, so the sum stays below 2^254 and fits in 32 bytes. A carry
  // left over would mean a cut-off value that fails for the wrong reason.
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(error_text(verify_signature(message, signature_hex(r, s_plus_l), point_hex(key), "manifest")), failed);

  // Small-order R.
  Bytes32 identity{};
  // A point is encoded by its y coordinate, and the identity has y = 1, hence a first byte of 1
  // and zeros after it.
  identity[0] = 1;
  h = challenge(identity, key, message);
  // With the nonce k at 0 the sum k + h*a is just h*a, so no addition is needed. h was computed
  // anew above because R is now the identity.
  crypto_core_ed25519_scalar_mul(s.data(), h.data(), a.data());
  EXPECT_EQ(error_text(verify_signature(message, signature_hex(identity, s), point_hex(key), "manifest")), failed);

  // Small-order keys, with R the identity and S = 0, which satisfy the plain
  // equation for any message.
  const Bytes32 zero{};
  // The three encodings are y = 1, y = -1 and y = 0, which are points of order 1, 2 and 4. They
  // are proper curve points, so they get the plain verification failure and not the key fault
  // expected further down.
  for (const char* small : {"0100000000000000000000000000000000000000000000000000000000000000",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "0000000000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_EQ(error_text(verify_signature(message, signature_hex(identity, zero), small, "manifest")), failed)
        << small;
  }

  // A key that is no curve point at all is reported as a key fault.
  const std::string off_curve = "0200000000000000000000000000000000000000000000000000000000000000";
  const std::string text = error_text(verify_signature(message, signature_hex(identity, zero), off_curve, "manifest"));
  EXPECT_TRUE(text.starts_with("signature: signature error: ")) << text;
}

// Signs the body and reads it back with the same key, so the signature passes and the text
// returned can only be about the body. The public key is passed directly, so any test key will do
// and none has to be in a ring.
std::string signed_parse_error(const std::string& body) {
  const test::TestKey key = test::test_key(9);
  auto r = parse_signed_manifest(body, test::sign_hex(key, body), key.public_hex);
  return r ? std::string("<ok>") : r.error().display();
}

TEST(SignatureTest, ParseSignedManifestDispatchesOnSchema) {
  const test::TestKey key = test::test_key(9);
  const std::string v2 = R"({"schema":4,"product":"p","title":"T","version":"1","segment_size":8,"artifacts":[]})";
  auto parsed = parse_signed_manifest(v2, test::sign_hex(key, v2), key.public_hex);
  ASSERT_TRUE(parsed) << parsed.error().display();
  // A body with schema 4 is read into the second manifest type, which keeps the number it was
  // given and does not set it to 2.
  ASSERT_EQ(parsed->index(), 1u);
  EXPECT_EQ(std::get<ManifestV2>(*parsed).schema, 4u);

  // The body lacks most fields, yet the error is about the schema number: that number is judged
  // before the rest is read. An app that is too old therefore gets this message and not one about
  // a missing field.
  EXPECT_EQ(signed_parse_error(R"({"schema":5,"product":"p"})"), "unsupported manifest schema 5 (app too old?)");
  EXPECT_EQ(signed_parse_error(R"({"schema":0})"), "unsupported manifest schema 0 (app too old?)");
  struct Row {
    const char* name;
    std::string body;
    std::string error;
  };
  // A missing schema is not guessed from the shape of the body, even when all the other fields fit
  // schema 1. For schema 1 and 2 the field reported missing is the one that format needs: "files"
  // for the first and "artifacts" for the second.
  const Row json_failures[] = {
      {"no schema in a valid schema 1 body",
       R"({"product":"p","title":"T","version":"1.0","segment_size":4,"totals":[0,0],"files":[]})",
       "missing field `schema`"},
      {"schema 1 missing files", R"({"schema":1,"product":"p","title":"T","version":"1","segment_size":4,"totals":[0,0]})",
       "missing field `files`"},
      {"schema 2 missing artifacts", R"({"schema":2,"product":"p","title":"T","version":"1","segment_size":8})",
       "missing field `artifacts`"},
      {"not JSON", "manifest",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'm'"},
  };
  for (const Row& row : json_failures) {
    SCOPED_TRACE(std::string(row.name) + ": " + row.body);
    EXPECT_EQ(signed_parse_error(row.body), "json: " + row.error);
  }
}

// ---- Translation scope --------------------------------------------------

TEST(TranslationScopeTest, PathsAreInScopeOnlyUnderTheRoots) {
  // The test is a case-sensitive prefix match after backslashes are read as slashes. The roots end
  // in a slash, so "data" and "SystemENx/a" stay out while the bare "data/" is in. Nothing is
  // resolved first: "./data/a" is out, and "data/../BGM/x" is in because its beginning matches.
  const std::pair<const char*, bool> cases[] = {
      {"data/", true},           {"data/texture/a.bmp", true}, {"data\\texture\\a.bmp", true},
      {"SystemEN/x.lub", true},  {"System/a.lua", true},       {"data/../BGM/x", true},  // left for safe paths
      {"", false},               {"data", false},              {"Data/a", false},
      {"system/a.lua", false},   {"BGM/x.mp3", false},         {"/data/a", false},
      {"./data/a", false},       {"SystemENx/a", false},
  };
  for (const auto& [path, in_scope] : cases) EXPECT_EQ(in_translation_scope(path), in_scope) << path;

  // A name passes if it is a bare name ending in lower-case ".zip", or lies under one of the
  // roots. A backslash counts as a separator, so "x\p.zip" is not a bare name. Nothing is required
  // before the ending, so ".zip" alone passes.
  const std::pair<const char*, bool> names[] = {
      {"data.zip", true}, {"tr-1.2.zip", true}, {"data/p.zip", true}, {"patches/p.zip", false},
      {"x\\p.zip", false}, {"data.ZIP", false}, {".zip", true},      {"BGM", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(is_translation_archive_name(name), ok) << name;
}

// Builds the full refusal text for one path. The path comes already quoted and escaped, as the
// message is to show it, so the rows also fix the escaping. "kind" is the word for what the path
// is, such as "file" or "loose file".
std::string scope_error(const char* kind, const char* quoted_path) {
  return fmt::format(
      "signature: translation manifest is out of scope: {} {} is not under [\"data/\", \"SystemEN/\", \"System/\"] "
      "(this key may only ship translation data)",
      kind, quoted_path);
}

// Puts "extra" in after the channel and closes the object. It must be empty or begin with a comma,
// and the caller supplies the artifacts.
std::string translation_manifest(const std::string& extra) {
  return R"({"schema":2,"product":"p","title":"T","version":"1","segment_size":8,"channel":"translation")" + extra +
         "}";
}

// A pack artifact whose own name is in scope, so that a refusal comes from what the row adds.
// "extra" follows the same rule: empty, or beginning with a comma.
std::string pack(const std::string& extra) {
  return R"({"name":"data.zip","role":"pack","version":"1","size":1,"sha256":"a")" + extra + "}";
}

TEST(TranslationScopeTest, ManifestChecksFollowTheTranslationKeysLimits) {
  // Left open on purpose: the rows add "changed" and "removed" and then close the brace
  // themselves.
  const std::string patch_head = R"({"to":"2","file":"p2.zip","size":1,"sha256":"b")";
  struct Row {
    const char* name;
    std::string body;
    const char* channel;
    std::string expected;
  };
  // Each row aims at one place where a path can stand, with everything before it in scope, because
  // checking ends at the first failure. Files listed in a pack are looked at when extract_to is
  // absent or "."; with a folder in scope they are not. Paths changed or removed by a patch are
  // checked in either case. An empty extract_to is refused, not taken as the dot. The channel is
  // compared before any path, and artifacts come before loose files.
  const std::vector<Row> rows = {
      {"extract_to with a backslash, files not looked at",
       translation_manifest(R"(,"artifacts":[)" + pack(R"(,"extract_to":"data\\texture","files":[["BGM/x","a"]])") +
                            "]"),
       "translation", "<ok>"},
      {"files under System at the gate folder",
       translation_manifest(R"(,"artifacts":[)" + pack(R"(,"files":[["System/a.lua","a"]])") + "]"), "translation",
       "<ok>"},
      {"file outside", translation_manifest(R"(,"artifacts":[)" + pack(R"(,"files":[["BGM/x.mp3","a"]])") + "]"),
       "translation", scope_error("file", "\"BGM/x.mp3\"")},
      {"letter case counts",
       translation_manifest(R"(,"artifacts":[)" + pack(R"(,"files":[["system/a.lua","a"]])") + "]"), "translation",
       scope_error("file", "\"system/a.lua\"")},
      {"extract_to dot with a backslash path shown doubled",
       translation_manifest(R"(,"artifacts":[)" + pack(R"(,"extract_to":".","files":[["BGM\\x\"y","a"]])") + "]"),
       "translation", scope_error("file", R"("BGM\\x\"y")")},
      {"control characters escaped",
       translation_manifest(R"(,"artifacts":[)" + pack(R"(,"files":[["a\tb\n\u0001","a"]])") + "]"), "translation",
       scope_error("file", R"("a\tb\n\u{1}")")},
      {"extract_to outside", translation_manifest(R"(,"artifacts":[)" + pack(R"(,"extract_to":"BGM")") + "]"),
       "translation", scope_error("extract_to", "\"BGM\"")},
      {"extract_to a root without its slash", translation_manifest(R"(,"artifacts":[)" + pack(R"(,"extract_to":"data")") + "]"),
       "translation", scope_error("extract_to", "\"data\"")},
      {"extract_to empty is not the dot",
       translation_manifest(R"(,"artifacts":[)" + pack(R"(,"extract_to":"")") + "]"), "translation",
       scope_error("extract_to", "\"\"")},
      {"grf artifact",
       translation_manifest(R"(,"artifacts":[{"name":"data/x.grf","role":"grf","version":"1","size":1,"sha256":"a"}])"),
       "translation", "signature: translation manifest may only carry pack artifacts"},
      {"artifact name outside", translation_manifest(R"(,"artifacts":[["BGM/x.zip","pack","1",1,"a"]])"), "translation",
       scope_error("artifact", "\"BGM/x.zip\"")},
      {"artifact name a bare non-zip", translation_manifest(R"(,"artifacts":[["evil.exe","pack","1",1,"a"]])"),
       "translation", scope_error("artifact", "\"evil.exe\"")},
      {"patched file outside, even below another extract folder",
       translation_manifest(R"(,"artifacts":[)" +
                            pack(R"(,"extract_to":"data/texture","patches":[)" + patch_head + R"(,"changed":[["BGM/x","c"]]}])") +
                            "]"),
       "translation", scope_error("patched file", "\"BGM/x\"")},
      {"patch removed path outside",
       translation_manifest(R"(,"artifacts":[)" +
                            pack(R"(,"patches":[)" + patch_head + R"(,"changed":[["data/a","c"]],"removed":["x.dll"]}])") +
                            "]"),
       "translation", scope_error("removed file", "\"x.dll\"")},
      {"patch file outside",
       translation_manifest(R"(,"artifacts":[)" +
                            pack(R"(,"patches":[{"to":"2","file":"../p.zip","size":1,"sha256":"b"}])") + "]"),
       "translation", scope_error("patch file", "\"../p.zip\"")},
      {"patches in scope",
       translation_manifest(R"(,"artifacts":[)" +
                            pack(R"(,"patches":[)" + patch_head +
                                 R"(,"changed":[["data/a","c"]],"removed":["SystemEN/b"]}])") +
                            "]"),
       "translation", "<ok>"},
      {"loose file outside", translation_manifest(R"(,"artifacts":[],"loose":[["data/a",1,"a"],["b",1,"a"]])"),
       "translation", scope_error("loose file", "\"b\"")},
      {"removed path outside", translation_manifest(R"(,"artifacts":[],"removed":["data/a","Setup.exe"])"),
       "translation", scope_error("removed file", "\"Setup.exe\"")},
      {"declared channel differs, before any path",
       R"({"schema":2,"product":"p","title":"T","version":"1","segment_size":8,"channel":"translation-prere",)"
       R"("artifacts":[],"removed":["x"]})",
       "translation",
       R"(signature: translation manifest declares channel Some("translation-prere") but was fetched as "translation")"},
      {"no channel", R"({"schema":2,"product":"p","title":"T","version":"1","segment_size":8,"artifacts":[]})",
       "translation", R"(signature: translation manifest declares channel None but was fetched as "translation")"},
      {"first failure wins: artifacts before loose",
       translation_manifest(R"(,"artifacts":[)" + pack(R"(,"files":[["x","a"]])") + R"(],"loose":[["y",1,"a"]])"),
       "translation", scope_error("file", "\"x\"")},
  };
  for (const Row& row : rows) {
    auto manifest = manifest_v2_from_bytes(row.body);
    // The body must read without error first, so that a refusal can only come from the scope check
    // and not from a mistake in the row's JSON.
    ASSERT_TRUE(manifest) << row.name << ": " << manifest.error().display();
    EXPECT_EQ(error_text(check_translation_manifest(AnyManifest(std::move(*manifest)), row.channel)), row.expected)
        << row.name;
  }

  // A default schema 1 manifest is refused for its type alone, before its missing channel could be
  // reported.
  EXPECT_EQ(error_text(check_translation_manifest(AnyManifest(Manifest{}), "translation")),
            "signature: translation manifests must be schema 2");
  // The same rule can be applied to a single path, with the caller's word for it placed in the
  // message. The texts match those of the manifest check, so a refusal reads alike wherever the
  // path came from.
  EXPECT_EQ(error_text(check_translation_path("archive entry", "data/a")), "<ok>");
  EXPECT_EQ(error_text(check_translation_path("archive entry", "BGM/a")), scope_error("archive entry", "\"BGM/a\""));
}

}  // namespace
}  // namespace qx
