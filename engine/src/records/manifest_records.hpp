// The records of the update manifests and how they are read.
//
// Schema 1 (`Manifest`): a flat list of files with sizes, digests, classes and
// optional per-segment digests. Schema 2 to 4 (`ManifestV2`): artifacts (packs
// with data patches, GRF archives with in-place updates), loose files and
// removed paths. Every record is read with the strict JSON rules of
// strict_json.hpp (keys in any order, unknown keys skipped, repeated keys,
// missing required keys and wrong types refused, array form accepted).
//
// Nothing here checks meaning: unsafe paths, malformed digests, segment lists
// of the wrong length and a segment_size of 0 are read as they stand; the code
// that uses a field checks it there. The records are never written back.
//
// All functions are pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/bulk_memory.hpp"
#include "base/error.hpp"
#include "records/digest_text.hpp"
#include "records/strict_json.hpp"

namespace qx {

// ---- Schema 1 ------------------------------------------------------------

// How sync and repair treat a file.
enum class FileClass : std::uint8_t {
  Managed,   // kept equal to the manifest
  SeedOnce,  // fetched only when missing; the player may customise it
};
constexpr auto json_enum_names(FileClass) {
  return std::array{std::pair{std::string_view("managed"), FileClass::Managed},
                    std::pair{std::string_view("seed-once"), FileClass::SeedOnce}};
}
// Also read as {"managed": null} / {"seed-once": null}.
constexpr bool json_enum_unit_objects(FileClass) { return true; }

// The first read of every manifest: only its format number.
struct SchemaPeek {
  std::uint32_t schema = 0;

  static constexpr auto json_fields() { return std::make_tuple(json::req("schema", &SchemaPeek::schema)); }
};

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;

  bool operator==(const Totals&) const = default;

  static constexpr auto json_fields() {
    return std::make_tuple(json::req("files", &Totals::files), json::req("bytes", &Totals::bytes));
  }
};

struct FileEntry {
  std::string path;  // manifest form ('/'-separated); checked where it is joined
  std::uint64_t size = 0;
  // The class below sits in the digest's spare tail bytes: a manifest holds
  // a few hundred thousand entries.
  [[no_unique_address]] DigestText sha256;
  // JSON key "class" (a C++ keyword).
  FileClass file_class = FileClass::Managed;
  // None: fetched and checked whole. An empty list is not none.
  SegmentDigests segments;

  bool operator==(const FileEntry&) const = default;

  static constexpr auto json_fields() {
    return std::make_tuple(json::req("path", &FileEntry::path), json::req("size", &FileEntry::size),
                           json::req("sha256", &FileEntry::sha256), json::req("class", &FileEntry::file_class),
                           json::opt("segments", &FileEntry::segments));
  }
};

// A schema 1 manifest. Its "schema" key is read by SchemaPeek only.
struct Manifest {
  std::string product;
  std::string title;
  std::string version;
  std::uint64_t segment_size = 0;
  Totals totals;
  std::vector<std::string> removed;
  BulkVector<FileEntry> files;  // a large client lists a few hundred thousand

  bool operator==(const Manifest&) const = default;

  static constexpr auto json_fields() {
    return std::make_tuple(json::req("product", &Manifest::product), json::req("title", &Manifest::title),
                           json::req("version", &Manifest::version),
                           json::req("segment_size", &Manifest::segment_size),
                           json::req("totals", &Manifest::totals), json::opt("removed", &Manifest::removed),
                           json::req("files", &Manifest::files));
  }
};

// Reads the whole buffer as one record; failures are kind Json.
Result<SchemaPeek> schema_peek_from_bytes(std::string_view text);
Result<Manifest> manifest_from_bytes(std::string_view text);

// ---- Schema 2 to 4 -------------------------------------------------------

enum class ArtifactRole : std::uint8_t {
  Pack,  // a zip archive extracted into the gate
  Grf,   // a GRF archive kept as one file and updated in place
};
constexpr auto json_enum_names(ArtifactRole) {
  return std::array{std::pair{std::string_view("pack"), ArtifactRole::Pack},
                    std::pair{std::string_view("grf"), ArtifactRole::Grf}};
}
// Also read as {"pack": null} / {"grf": null}.
constexpr bool json_enum_unit_objects(ArtifactRole) { return true; }

// One file of a pack or of a data patch, with its digest once applied.
struct PackFile {
  std::string path;
  std::string sha256;

  static constexpr auto json_fields() {
    return std::make_tuple(json::req("path", &PackFile::path), json::req("sha256", &PackFile::sha256));
  }
};

// One incremental patch of a pack. Its archive is extracted into the gate
// folder, and its changed and removed paths are gate-relative.
struct DataPatch {
  std::string to;    // the version reached once applied
  std::string file;  // the patch archive's relative path
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<std::string> segments;
  std::vector<std::string> removed;
  std::vector<PackFile> changed;

  static constexpr auto json_fields() {
    return std::make_tuple(json::req("to", &DataPatch::to), json::req("file", &DataPatch::file),
                           json::req("size", &DataPatch::size), json::req("sha256", &DataPatch::sha256),
                           json::opt("segments", &DataPatch::segments), json::opt("removed", &DataPatch::removed),
                           json::opt("changed", &DataPatch::changed));
  }
};

// One in-place update of a GRF artifact; only the last of a list is used.
struct GrfUpdate {
  std::string to;
  std::string header_hex;  // bytes written over the start of the GRF file

  static constexpr auto json_fields() {
    return std::make_tuple(json::req("to", &GrfUpdate::to), json::req("header_hex", &GrfUpdate::header_hex));
  }
};

// One downloadable unit. `name` is its relative path on the mirror and in the
// gate, and its key in the installed-artifacts record.
struct Artifact {
  std::string name;
  ArtifactRole role = ArtifactRole::Pack;
  std::string version;  // for a patched pack: the base version
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<std::string> segments;
  std::string extract_to = ".";  // "." and "" both mean the gate folder
  std::vector<PackFile> files;
  std::vector<DataPatch> patches;
  std::vector<GrfUpdate> grf_updates;

  static constexpr auto json_fields() {
    return std::make_tuple(json::req("name", &Artifact::name), json::req("role", &Artifact::role),
                           json::req("version", &Artifact::version), json::req("size", &Artifact::size),
                           json::req("sha256", &Artifact::sha256), json::opt("segments", &Artifact::segments),
                           json::opt("extract_to", &Artifact::extract_to), json::opt("files", &Artifact::files),
                           json::opt("patches", &Artifact::patches),
                           json::opt("grf_updates", &Artifact::grf_updates));
  }
};

// A file of the release outside every artifact; always fetched whole.
struct LooseEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;

  static constexpr auto json_fields() {
    return std::make_tuple(json::req("path", &LooseEntry::path), json::req("size", &LooseEntry::size),
                           json::req("sha256", &LooseEntry::sha256));
  }
};

// A schema 2, 3 or 4 manifest (the three are handled alike).
struct ManifestV2 {
  std::uint32_t schema = 0;
  std::string product;
  std::string title;
  std::string version;
  std::optional<std::string> channel;         // null reads as none
  std::optional<json::Ordered> provenance;    // any value, kept as read; null reads as none
  std::uint64_t segment_size = 0;
  std::vector<Artifact> artifacts;
  std::vector<LooseEntry> loose;
  std::vector<std::string> removed;  // gate-relative paths to delete

  static constexpr auto json_fields() {
    return std::make_tuple(json::req("schema", &ManifestV2::schema), json::req("product", &ManifestV2::product),
                           json::req("title", &ManifestV2::title), json::req("version", &ManifestV2::version),
                           json::opt("channel", &ManifestV2::channel),
                           json::opt("provenance", &ManifestV2::provenance),
                           json::req("segment_size", &ManifestV2::segment_size),
                           json::req("artifacts", &ManifestV2::artifacts), json::opt("loose", &ManifestV2::loose),
                           json::opt("removed", &ManifestV2::removed));
  }
};

// Reads the whole buffer as a ManifestV2; failures are kind Json.
Result<ManifestV2> manifest_v2_from_bytes(std::string_view text);

// The version an artifact reaches: the `to` of its last GRF update, else of
// its last data patch, else its `version`.
const std::string& target_version(const Artifact& artifact);

// The files a pack artifact leaves in place once every patch is applied, each
// with its final digest: `files` in order, then per patch its `removed` taken
// out before its `changed` are put in (a path a patch both changes and removes
// stays). Paths are compared as exact text. Never fails.
using ArtifactFileMap = std::unordered_map<std::string, std::string>;
ArtifactFileMap artifact_file_map(const Artifact& artifact);

// The gate-relative text of a pack file listed relative to `extract_to`
// ("" and "." are the gate itself; trailing slashes dropped).
std::string pack_file_gate_path(std::string_view extract_to, std::string_view path);

// artifact_file_map keyed by gate-relative paths: the pack's own files under
// its extract folder, then each patch's removals and changes in order (patch
// paths are gate-relative already). What is deleted or compared in a gate
// uses these keys, whatever "extract_to" is.
ArtifactFileMap gate_file_map(const Artifact& artifact);

// ---- Either schema -------------------------------------------------------

// The form tells later code which pipeline runs: index 0 is schema 1 (V1),
// index 1 is schema 2 to 4 (V2).
using AnyManifest = std::variant<Manifest, ManifestV2>;

}  // namespace qx
