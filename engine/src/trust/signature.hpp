// Whether a signed record may be used at all: the detached Ed25519 check over
// a record's exact bytes, the schema dispatch of a verified manifest, and the
// limits on what a manifest verified with the translation key may carry.
//
// Nothing here touches the network or the disk; every function is pure and
// may run on any thread. Every failure is returned; nothing is logged.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "trust/keys.hpp"
#include "records/manifest_records.hpp"

namespace qx {

// Checks `signature` (128 hex characters, either case, surrounding white space
// ignored) over `data` exactly as served, with `key` (64 hex characters, not
// trimmed), in strict mode: small-order keys and R points and non-canonical S
// are refused. Failures are kind Signature: "Odd number of digits",
// "Invalid character 'g' at position 3", "bad public key length",
// "signature error: ..." (key not a curve point), "bad signature length",
// "{label} signature verification FAILED". `label` is "manifest" for
// manifests and the catalog and realm records, "launcher.json" for the
// release record.
Status verify_signature(std::string_view data, std::string_view signature, std::string_view key,
                        std::string_view label);

// verify_signature with the ring's main key and the label "manifest".
Status verify_manifest_signature(const KeyRing& keys, std::string_view data, std::string_view signature);

// Verifies `data` with `key` and reads it as a schema 1 Manifest or a schema
// 2 to 4 ManifestV2. Failures: the signature's (unchanged); kind Json for a
// missing or unreadable "schema" or an unreadable record; kind Other
// "unsupported manifest schema {n} (app too old?)" for any other number.
Result<AnyManifest> parse_signed_manifest(std::string_view data, std::string_view signature,
                                          std::string_view key);

// The folders a translation may write to, in the order shown in failures.
inline constexpr std::array<std::string_view, 3> kTranslationRoots = {"data/", "SystemEN/", "System/"};

// True when the path, with every '\' read as '/', begins with a translation
// root (letter case counts). Empty is out of scope; ".." is left for
// safe_relative_path.
bool in_translation_scope(std::string_view path);

// True for a name that a translation may use for an artifact or a patch
// archive: in scope, or one path component ending in ".zip".
bool is_translation_archive_name(std::string_view name);

// The Signature failure for a path out of scope: "translation manifest is out
// of scope: {kind} {\"path\"} is not under [\"data/\", ...] (this key may only
// ship translation data)". Kind words in use: "extract_to", "file",
// "patched file", "removed file", "loose file", "artifact", "patch file",
// "archive entry".
EngineError translation_scope_error(std::string_view kind_word, std::string_view path);

// Fails with translation_scope_error unless `path` is in scope. The extractor
// of a translation's packs calls it for every entry's gate-relative path with
// the kind word "archive entry".
Status check_translation_path(std::string_view kind_word, std::string_view path);

// Holds a manifest fetched on a translation channel to the translation key's
// limits: schema 2 or later; its "channel" equal to `channel`; pack artifacts
// only; artifact names and patch archives in scope or a single "*.zip"
// component; extract_to in scope unless it is "."; every file of a pack
// extracted at "." in scope; every patch's changed and removed path, every
// loose file and every removed path in scope. The first failure ends the
// check; all are kind Signature.
Status check_translation_manifest(const AnyManifest& manifest, std::string_view channel);

}  // namespace qx
