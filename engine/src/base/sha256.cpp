#include "base/sha256.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <openssl/evp.h>

#include "base/sha256_blocks.hpp"

namespace qx {
namespace {

const EVP_MD* sha256_md() {
  // Fetched once: OpenSSL 3's implicit fetch on every init is measurable per segment.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

struct EvpFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// The digest in progress: on the CPU's SHA instructions where it has them
// (so two digests can run side by side, see update_pair), else OpenSSL's.
struct Sha256::Context {
  bool openssl = false;  // runs on OpenSSL's context below, not on the instructions
  std::unique_ptr<EVP_MD_CTX, EvpFree> evp;
  bool ok = false;  // false once an OpenSSL call failed: the digest is spoiled
  sha256_blocks::State state = sha256_blocks::kInitial;
  std::array<std::uint8_t, 64> partial{};  // the bytes of the block not yet full
  std::size_t partial_bytes = 0;
  std::uint64_t total_bytes = 0;

  explicit Context(Sha256::Engine engine) {
    openssl = engine == Sha256::Engine::kOpenSsl || !sha256_blocks::available();
    if (openssl) evp.reset(EVP_MD_CTX_new());
    restart();
  }

  void restart() {
    state = sha256_blocks::kInitial;
    partial_bytes = 0;
    total_bytes = 0;
    ok = !openssl || (evp && EVP_DigestInit_ex(evp.get(), sha256_md(), nullptr) == 1);
  }

  // Tops up the partial block from the front of `bytes` and runs it once
  // full. What is left of `bytes` starts on a block boundary.
  void fill_partial(std::span<const std::uint8_t>& bytes) {
    if (partial_bytes == 0) return;
    const std::size_t take = std::min(partial.size() - partial_bytes, bytes.size());
    std::memcpy(partial.data() + partial_bytes, bytes.data(), take);
    partial_bytes += take;
    total_bytes += take;
    bytes = bytes.subspan(take);
    if (partial_bytes == partial.size()) {
      sha256_blocks::compress(state, partial.data(), 1);
      partial_bytes = 0;
    }
  }

  // Keeps the tail of `bytes` (less than a block, starting on a block
  // boundary) for the next update.
  void keep_tail(std::span<const std::uint8_t> tail) {
    std::memcpy(partial.data() + partial_bytes, tail.data(), tail.size());
    partial_bytes += tail.size();
    total_bytes += tail.size();
  }

  void update(std::span<const std::uint8_t> bytes) {
    if (openssl) {
      ok = ok && EVP_DigestUpdate(evp.get(), bytes.data(), bytes.size()) == 1;
      return;
    }
    fill_partial(bytes);
    if (bytes.empty()) return;
    const std::size_t blocks = bytes.size() / 64;
    sha256_blocks::compress(state, bytes.data(), blocks);
    total_bytes += blocks * 64;
    keep_tail(bytes.subspan(blocks * 64));
  }

  // The 32 bytes of the digest, or none when spoiled.
  std::optional<std::array<std::uint8_t, 32>> finish() {
    std::array<std::uint8_t, 32> digest{};
    if (openssl) {
      unsigned int len = 0;
      if (!ok || EVP_DigestFinal_ex(evp.get(), digest.data(), &len) != 1 || len != digest.size()) return std::nullopt;
      return digest;
    }
    // Padding: a one bit, zeros, and the message length in bits, big-endian,
    // closing the last block.
    const std::uint64_t bits = total_bytes * 8;
    partial[partial_bytes++] = 0x80;
    if (partial_bytes > 56) {
      std::fill(partial.begin() + static_cast<std::ptrdiff_t>(partial_bytes), partial.end(), 0);
      sha256_blocks::compress(state, partial.data(), 1);
      partial_bytes = 0;
    }
    std::fill(partial.begin() + static_cast<std::ptrdiff_t>(partial_bytes), partial.begin() + 56, 0);
    for (int i = 0; i < 8; ++i) partial[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    sha256_blocks::compress(state, partial.data(), 1);
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
    }
    return digest;
  }
};

Sha256::Sha256(Engine engine) : context_(std::make_unique<Context>(engine)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) { context_->update(bytes); }

std::string Sha256::finish_hex() {
  const auto digest = context_->finish();
  context_->restart();
  if (!digest) return {};
  return hex_lower(*digest);
}

void update_pair(Sha256& a, std::span<const std::uint8_t> a_bytes, Sha256& b, std::span<const std::uint8_t> b_bytes) {
  Sha256::Context& x = *a.context_;
  Sha256::Context& y = *b.context_;
  if (x.openssl || y.openssl || &x == &y) {
    a.update(a_bytes);
    b.update(b_bytes);
    return;
  }
  x.fill_partial(a_bytes);
  y.fill_partial(b_bytes);
  // Each side's partial block is empty now unless its bytes ran out.
  if (x.partial_bytes == 0 && y.partial_bytes == 0) {
    const std::size_t blocks = std::min(a_bytes.size(), b_bytes.size()) / 64;
    sha256_blocks::compress_pair(x.state, a_bytes.data(), y.state, b_bytes.data(), blocks);
    x.total_bytes += blocks * 64;
    y.total_bytes += blocks * 64;
    a_bytes = a_bytes.subspan(blocks * 64);
    b_bytes = b_bytes.subspan(blocks * 64);
  }
  x.update(a_bytes);
  y.update(b_bytes);
}

std::string sha256_hex(std::string_view data) {
  Sha256 sha;
  sha.update(data);
  return sha.finish_hex();
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

tl::expected<std::string, HexFault> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return tl::unexpected(HexFault{});
  std::string bytes(text.size() / 2, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = hex_value(c);
    if (v < 0) return tl::unexpected(HexFault{HexFault::Kind::BadDigit, i, c});
    bytes[i / 2] = static_cast<char>((static_cast<unsigned char>(bytes[i / 2]) << 4) | v);
  }
  return bytes;
}

}  // namespace qx
