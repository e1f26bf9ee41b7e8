/*
 * Checks detached Ed25519 signatures, turns verified bytes into a typed manifest, and confines
 * translation manifests to their own folders. parse_signed_manifest verifies before it parses, so
 * the record readers see only bytes whose signature held. It does not apply the translation
 * limits: a caller using the translation key has to pass the result to check_translation_manifest
 * as well. Checks stop at the first failure, so their order decides which message is reported. The
 * only state kept between calls is the outcome of starting libsodium.
 */
#include "trust/signature.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "base/sha256.hpp"
#include "base/utf8.hpp"

namespace qx {
namespace {

constexpr std::size_t kKeyBytes = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;

// Appends one code point below U+0100 as UTF-8.
void append_latin1(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    // The top two bits go into the lead byte and the low six into the continuation byte: 0xE9
    // becomes 0xC3 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A byte shown as a quoted character, escaped the way a debug view does.
std::string quoted_char(unsigned char c) {
  std::string out = "'";
  switch (c) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case '\0': out += "\\0"; break;
    default:
      if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD) {
        out += fmt::format("\\u{{{:x}}}", c);
      } else {
        append_latin1(out, c);
      }
  }
  out += '\'';
  return out;
}

// Hex text to bytes: even length first, then every character.
Result<std::vector<unsigned char>> decode_key_hex(std::string_view text) {
  auto bytes = decode_hex(text);
  if (!bytes) {
    if (bytes.error().kind == HexFault::Kind::OddLength) return fail(EngineError::signature("Odd number of digits"));
    return fail(EngineError::signature(fmt::format("Invalid character {} at position {}",
                                                   quoted_char(bytes.error().byte), bytes.error().position)));
  }
  return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

bool sodium_ready() {
  // The static is initialised once even when several threads arrive together, and a failed start
  // is remembered rather than retried. sodium_init returns 1 when the library is already running,
  // hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// True when the 32 bytes decode to a point on the curve. Small-order and
// mixed-order points pass here; the strict check refuses them later with the
// same failure as any bad signature.
bool is_curve_point(const unsigned char* key) {
  // Ordinary keys are settled here; only those this stricter test turns down need the addition
  // below.
  if (crypto_core_ed25519_is_valid_point(key) == 1) return true;
  // Addition decodes both operands and refuses a point off the curve, nothing
  // else; libsodium has no bare "decompress" call.
  unsigned char base[crypto_core_ed25519_BYTES];
  // The scalar 1 in little-endian order. Multiplying by it without clamping gives the base point
  // itself, a known good operand, so a failing addition can only be due to the key. Clamping would
  // change the scalar.
  unsigned char one[crypto_core_ed25519_SCALARBYTES] = {1};
  unsigned char sum[crypto_core_ed25519_BYTES];
  if (crypto_scalarmult_ed25519_base_noclamp(base, one) != 0) return false;
  return crypto_core_ed25519_add(sum, key, base) == 0;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would
    // satisfy c < 0x20. As it is, they pass through unchanged and UTF-8 text stays readable.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string roots_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < kTranslationRoots.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(kTranslationRoots[i]);
  }
  out += ']';
  return out;
}

// Returns a copy used for comparison only, so failure messages can still show the path as the
// manifest spelled it.
std::string slashes_forward(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

Status check_archive_name(std::string_view kind_word, std::string_view name) {
  if (is_translation_archive_name(name)) return {};
  return fail(translation_scope_error(kind_word, name));
}

Status check_artifact_scope(const Artifact& artifact) {
  if (artifact.role != ArtifactRole::Pack) {
    return fail(EngineError::signature("translation manifest may only carry pack artifacts"));
  }
  if (auto ok = check_archive_name("artifact", artifact.name); !ok) return ok;
  // Just the exact text "." selects the per-file check. An empty extract_to or "./" takes the
  // other branch and is refused, since neither begins with a root.
  const bool at_gate = slashes_forward(artifact.extract_to) == ".";
  if (!at_gate) {
    if (auto ok = check_translation_path("extract_to", artifact.extract_to); !ok) return ok;
  } else {
    // The gate folder itself lies outside the roots, so each file must qualify by its own path:
    // "data/a.txt" passes, "bin/a.txt" ends the check.
    for (const PackFile& file : artifact.files) {
      if (auto ok = check_translation_path("file", file.path); !ok) return ok;
    }
  }
  // Patch archives land in the gate folder and their paths are gate-relative,
  // so they are checked whatever the pack's own folder is.
  for (const DataPatch& patch : artifact.patches) {
    if (auto ok = check_archive_name("patch file", patch.file); !ok) return ok;
    for (const PackFile& file : patch.changed) {
      if (auto ok = check_translation_path("patched file", file.path); !ok) return ok;
    }
    // Deletions are held to the same folders as writes.
    for (const std::string& path : patch.removed) {
      if (auto ok = check_translation_path("removed file", path); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

Status verify_signature(std::string_view data, std::string_view signature, std::string_view key,
                        std::string_view label) {
  // The key is judged completely before the signature is looked at, so when both are malformed the
  // key's fault is the one reported.
  auto key_bytes = decode_key_hex(key);
  if (!key_bytes) return fail(key_bytes.error());
  // The libsodium calls below take a bare pointer and read a fixed 32 bytes, so the length has to
  // be settled first.
  if (key_bytes->size() != kKeyBytes) return fail(EngineError::signature("bad public key length"));
  if (!sodium_ready()) return fail(EngineError::signature("signature error: libsodium failed to start"));
  if (!is_curve_point(key_bytes->data())) {
    return fail(EngineError::signature("signature error: public key is not a point on the curve"));
  }

  // Trimming lets a signature that ends in a newline pass. A position named in a decoding failure
  // therefore counts within the trimmed text.
  auto sig_bytes = decode_key_hex(trim_unicode_whitespace(signature));
  if (!sig_bytes) return fail(sig_bytes.error());
  // crypto_sign_verify_detached takes no signature length and reads 64 bytes; a shorter buffer
  // would be read past its end.
  if (sig_bytes->size() != kSignatureBytes) return fail(EngineError::signature("bad signature length"));

  // libsodium refuses small-order A and R and a non-canonical S; the point
  // screen also refuses keys outside the prime-order subgroup.
  const bool ok =
      crypto_core_ed25519_is_valid_point(key_bytes->data()) == 1 &&
      crypto_sign_verify_detached(sig_bytes->data(), reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size(), key_bytes->data()) == 0;
  if (!ok) return fail(EngineError::signature(fmt::format("{} signature verification FAILED", label)));
  return {};
}

Status verify_manifest_signature(const KeyRing& keys, std::string_view data, std::string_view signature) {
  return verify_signature(data, signature, keys.main_key, "manifest");
}

Result<AnyManifest> parse_signed_manifest(std::string_view data, std::string_view signature,
                                          std::string_view key) {
  if (auto ok = verify_signature(data, signature, key, "manifest"); !ok) return fail(ok.error());
  auto peek = schema_peek_from_bytes(data);
  if (!peek) return fail(peek.error());
  // The peek only chooses the reader; the chosen reader then starts again from the same verified
  // bytes.
  switch (peek->schema) {
    case 1: {
      auto manifest = manifest_from_bytes(data);
      if (!manifest) return fail(manifest.error());
      // The alternative is picked by position: 0 holds schema 1, and 1 holds schemas 2 to 4.
      // Reordering the types in AnyManifest means changing these indices too.
      return AnyManifest(std::in_place_index<0>, std::move(*manifest));
    }
    case 2:
    case 3:
    case 4: {
      auto manifest = manifest_v2_from_bytes(data);
      if (!manifest) return fail(manifest.error());
      return AnyManifest(std::in_place_index<1>, std::move(*manifest));
    }
    default:
      return fail(EngineError::other(fmt::format("unsupported manifest schema {} (app too old?)", peek->schema)));
  }
}

bool in_translation_scope(std::string_view path) {
  if (path.empty()) return false;
  const std::string forward = slashes_forward(path);
  for (std::string_view root : kTranslationRoots) {
    // The slash that ends each root keeps look-alikes out: "database/x" does not match "data/",
    // nor does plain "data". "System\a" matches once its backslash is turned.
    if (std::string_view(forward).starts_with(root)) return true;
  }
  return false;
}

bool is_translation_archive_name(std::string_view name) {
  if (in_translation_scope(name)) return true;
  // Refusing both separators limits this road to bare names: "de.zip" passes, "other/de.zip" does
  // not. The suffix is case-sensitive, so "de.ZIP" fails.
  return name.ends_with(".zip") && name.find_first_of("/\\") == std::string_view::npos;
}

EngineError translation_scope_error(std::string_view kind_word, std::string_view path) {
  return EngineError::signature(
      fmt::format("translation manifest is out of scope: {} {} is not under {} (this key may only ship "
                  "translation data)",
                  kind_word, debug_quoted(path), roots_list()));
}

Status check_translation_path(std::string_view kind_word, std::string_view path) {
  if (in_translation_scope(path)) return {};
  return fail(translation_scope_error(kind_word, path));
}

Status check_translation_manifest(const AnyManifest& manifest, std::string_view channel) {
  // get_if yields null when the variant holds the schema 1 record, which has no place on a
  // translation channel. Schemas 3 and 4 share the ManifestV2 type and pass.
  const ManifestV2* v2 = std::get_if<ManifestV2>(&manifest);
  if (v2 == nullptr) return fail(EngineError::signature("translation manifests must be schema 2"));

  // One key serves all translation channels, so a valid signature does not tell them apart. This
  // comparison stops a manifest signed for "translation-de" from being accepted as
  // "translation-fr"; one that declares no channel is refused too.
  if (!v2->channel || *v2->channel != channel) {
    const std::string declared = v2->channel ? "Some(" + debug_quoted(*v2->channel) + ")" : "None";
    return fail(EngineError::signature(fmt::format("translation manifest declares channel {} but was fetched as {}",
                                                   declared, debug_quoted(channel))));
  }
  for (const Artifact& artifact : v2->artifacts) {
    if (auto ok = check_artifact_scope(artifact); !ok) return ok;
  }
  for (const LooseEntry& loose : v2->loose) {
    if (auto ok = check_translation_path("loose file", loose.path); !ok) return ok;
  }
  for (const std::string& path : v2->removed) {
    if (auto ok = check_translation_path("removed file", path); !ok) return ok;
  }
  return {};
}

}  // namespace qx
