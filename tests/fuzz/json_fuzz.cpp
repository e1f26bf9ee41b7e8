// Feeds arbitrary text to the strict JSON readers of the manifest records:
// the schema peek, the schema 1 manifest and the schema 2 to 4 manifest (and
// the file map of every artifact that reads), and the plain-form reader
// against the general one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/manifest_plain.hpp"
#include "records/manifest_records.hpp"
#include "records/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qx::schema_peek_from_bytes(text);
  (void)qx::manifest_from_bytes(text);
  // The quick reader of the plain form must agree with the general reader
  // on everything it accepts.
  if (auto plain = qx::read_plain_manifest(text)) {
    auto general = qx::json::read<qx::Manifest>(text);
    if (!general || !(*general == *plain)) __builtin_trap();
  }
  if (auto v2 = qx::manifest_v2_from_bytes(text)) {
    for (const qx::Artifact& artifact : v2->artifacts) {
      (void)qx::artifact_file_map(artifact);
      (void)qx::target_version(artifact);
    }
  }
  return 0;
}
