/*
 * Keeps the id record inside each gate folder and the registry that lists known gates and the
 * active one. An id is a hash of the folder's resolved, lower-cased path, optionally joined with
 * an older id, and ensure_instance stores it so later calls read it back instead of computing it.
 * The registry functions change a Registry in memory; nothing reaches disk until save_registry is
 * called. The order of its entries matters, because the first one stands in when the active id is
 * missing or matches no entry.
 */
#include "records/registry.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "base/file_meta.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "records/gate_state.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstanceFile = "instance.json";

// ---- SipHash-1-3 ----
// Written here because no packaged library offers the 1-3 variant (libsodium
// has only SipHash-2-4); the ids must match those made elsewhere.

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Four words mixed by each round. The order of the steps is part of the algorithm, and a change to
// it would change every id.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

std::uint64_t load_le64(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  // Building the word byte by byte gives the same little-endian value on any host and needs no
  // alignment. Fewer than 8 bytes leave the high bytes zero.
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return out;
}

// ---- Canonical, lower-cased path text ----

std::string canonical_text(const fs::path& folder) {
  // realpath resolves links and "..", the Linux counterpart of a final path
  // name; a folder that cannot be resolved is taken as given.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
  // realpath allocates its result with malloc, hence the free deleter; the text is copied out
  // before that runs.
  return resolved ? std::string(resolved.get()) : folder.string();
}

// Unicode default full lower-casing (final sigma included); ill-formed UTF-8
// becomes U+FFFD first.
std::string lower_text(std::string_view text) {
  // Each conversion runs twice: once without a buffer to learn the length, then into a buffer of
  // that size. The first run normally reports U_BUFFER_OVERFLOW_ERROR, which is expected here. Any
  // real failure returns the text unchanged.
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_len = 0;
  u_strFromUTF8WithSub(nullptr, 0, &utf16_len, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string utf16(static_cast<std::size_t>(utf16_len), u'\0');
  // ICU calls do nothing when handed a failed status, so it must be cleared after each measuring
  // run.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), utf16_len, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);

  status = U_ZERO_ERROR;
  const int32_t lower_len = u_strToLower(nullptr, 0, utf16.data(), utf16_len, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string lower(static_cast<std::size_t>(lower_len), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_len, utf16.data(), utf16_len, "", &status);
  if (U_FAILURE(status)) return std::string(text);

  status = U_ZERO_ERROR;
  int32_t utf8_len = 0;
  u_strToUTF8(nullptr, 0, &utf8_len, lower.data(), lower_len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::string out(static_cast<std::size_t>(utf8_len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8_len, nullptr, lower.data(), lower_len, &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

// Only the low 32 bits are kept, padded to 8 digits: 0x1234 becomes "00001234".
std::string id_text(std::uint64_t hash) { return fmt::format("{:08x}", static_cast<std::uint32_t>(hash)); }

// A text as one hashed piece: its bytes, then a 0xFF terminator.
void append_piece(std::string& message, std::string_view piece) {
  message.append(piece);
  // 0xFF does not occur in valid UTF-8, so it marks where a piece ends: "ab" with "c" and "a" with
  // "bc" give different messages.
  message.push_back(static_cast<char>(0xFF));
}

// Whether a registered folder is known to be gone: missing itself, inside a
// parent that exists on the same file system as its own parent.
bool folder_is_gone(const std::string& text) {
  fs::path path(text);
  if (path.empty()) return false;
  if (!surely_absent(path)) return false;
  // "/games/ro/" has an empty last part, and its parent_path is "/games/ro". Without this step the
  // missing folder would be taken for its own parent and never count as gone.
  if (!path.has_filename()) path = path.parent_path();  // a trailing separator
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return false;  // no parent: a root
  // If the parent cannot be read either, the folder may only be out of reach, so the entry is
  // kept.
  if (!file_meta(parent)) return false;
  return !is_mount_point(parent);
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t len = message.size();
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(p + i, 8));
  // The last block holds the 0 to 7 leftover bytes, with the length's low byte on top. An 11-byte
  // message leaves 3 bytes and puts 11 in the top byte; an 8-byte one leaves the length alone.
  s.compress(load_le64(p + whole, len % 8) | (static_cast<std::uint64_t>(len & 0xFF) << 56));
  s.v2 ^= 0xFF;
  // Three closing rounds against one per block are what make this the 1-3 variant.
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// ---- Gate record ----

std::optional<Instance> load_instance(const fs::path& folder) {
  auto text = read_record_file(state_root(folder) / kInstanceFile, kInstanceMaxBytes);
  if (!text) return std::nullopt;
  auto record = json::read<Instance>(*text);
  // A record that does not parse is reported like a missing one; callers get no reason.
  if (!record) return std::nullopt;
  return std::move(*record);
}

Status save_instance(const fs::path& folder, const Instance& record) {
  const fs::path root = state_root(folder);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(io_error(root, ec));
  return atomic_write(root / kInstanceFile, json::write_pretty(record));
}

Result<Instance> ensure_instance(const fs::path& folder, std::string_view name, std::string_view created) {
  // A stored record wins, so a folder that was moved keeps its id, and `name` and `created` count
  // only when a record is first written.
  if (auto existing = load_instance(folder)) return std::move(*existing);
  Instance record{instance_id_for(folder), std::string(name), std::string(created), std::nullopt, std::nullopt};
  if (auto st = save_instance(folder, record); !st) return fail(st.error());
  return record;
}

std::string instance_id_from_text(std::string_view path_text) {
  std::string message;
  append_piece(message, lower_text(path_text));
  return id_text(siphash13(0, 0, message));
}

std::string derived_id_from_text(std::string_view path_text, std::string_view old_id) {
  std::string message;
  append_piece(message, lower_text(path_text));
  // The second piece sets this apart from the plain path id; the same path and old id always give
  // the same result.
  append_piece(message, old_id);
  return id_text(siphash13(0, 0, message));
}

std::string instance_id_for(const fs::path& folder) { return instance_id_from_text(canonical_text(folder)); }

std::string derive_instance_id(const fs::path& folder, std::string_view old_id) {
  return derived_id_from_text(canonical_text(folder), old_id);
}

bool needs_instance_record(const fs::path& folder) {
  const fs::path root = state_root(folder);
  return path_exists(root / kInstalledFile) && !path_exists(root / kInstanceFile);
}

bool is_managed_folder(const fs::path& folder) {
  const fs::path root = state_root(folder);
  return path_exists(root / kInstalledFile) || path_exists(root / kInstanceFile);
}

// ---- Registry ----

Registry load_registry(const fs::path& file) {
  // The result carries no error, so a caller cannot tell a faulty file from an empty registry;
  // save_registry makes its own check before overwriting.
  return json::read_or_default<Registry>(read_record_file(file, kRegistryMaxBytes));
}

Status save_registry(const Registry& registry, const fs::path& file) {
  // Every path is checked before the disk is touched, so one bad entry refuses the whole save and
  // leaves the old file in place.
  for (const RegistryEntry& entry : registry.instances) {
    if (Status text = check_gate_folder_text(entry.path); !text) return text;
  }
  std::error_code ec;
  // A bare file name has no parent folder to create.
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(io_error(file.parent_path(), ec));
  }
  // A registry we cannot read may still hold the player's gates: keep it
  // aside rather than overwrite it.
  const auto readable = [](std::string_view text) { return json::read<Registry>(text).has_value(); };
  // This must come before the write, and its failure stops the save, so the old file is not lost.
  if (auto st = set_aside_unreadable(file, kRegistryMaxBytes, readable); !st) return st;
  return atomic_write(file, json::write_pretty(registry));
}

std::optional<RegistryEntry> find_instance(const Registry& registry, std::string_view id) {
  for (const RegistryEntry& entry : registry.instances) {
    // The entry is returned as a copy; changing it does not change the registry.
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

std::optional<RegistryEntry> active_entry(const Registry& registry) {
  if (registry.active) {
    // An active id that matches no entry falls through to the first entry; the stored id is not
    // corrected here.
    if (auto entry = find_instance(registry, *registry.active)) return entry;
  }
  if (registry.instances.empty()) return std::nullopt;
  return registry.instances.front();
}

void remove_registry_entry(Registry& registry, std::string_view id) {
  // `id` must not view a string inside registry.instances, because erasing moves or destroys those
  // before `id` is compared again below.
  std::erase_if(registry.instances, [&](const RegistryEntry& entry) { return entry.id == id; });
  if (registry.active && *registry.active == id) {
    if (registry.instances.empty()) {
      registry.active.reset();
    } else {
      registry.active = registry.instances.front().id;
    }
  }
}

Status check_gate_folder_text(std::string_view path_text) {
  if (is_valid_utf8(path_text)) return {};
  return fail(EngineError::other(fmt::format("gate folder name is not valid UTF-8: {}", path_text)));
}

Status upsert_registry_entry(Registry& registry, RegistryEntry entry) {
  // Checked first, so a refused entry leaves the registry as it was.
  if (Status text = check_gate_folder_text(entry.path); !text) return text;
  for (RegistryEntry& existing : registry.instances) {
    if (existing.id == entry.id) {
      // Replacing in place keeps the entry's position, and with it which entry is first. The
      // active id is not touched.
      existing = std::move(entry);
      return {};
    }
  }
  registry.instances.push_back(std::move(entry));
  return {};
}

std::vector<std::string> prune_registry(Registry& registry) {
  std::vector<std::string> removed;
  std::vector<RegistryEntry> kept;
  for (RegistryEntry& entry : registry.instances) {
    if (folder_is_gone(entry.path)) {
      // The id is copied, since the entry itself is dropped with the old list.
      removed.push_back(entry.id);
    } else {
      kept.push_back(std::move(entry));
    }
  }
  registry.instances = std::move(kept);
  // This also repairs an active id that was unset or already matched nothing. With entries A, B
  // and C and B active, losing B makes A active.
  if (!registry.active || !find_instance(registry, *registry.active)) {
    if (registry.instances.empty()) {
      registry.active.reset();
    } else {
      registry.active = registry.instances.front().id;
    }
  }
  return removed;
}

}  // namespace qx
