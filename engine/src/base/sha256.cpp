#include "base/sha256.hpp"

#include <openssl/evp.h>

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

struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, EvpFree> evp{EVP_MD_CTX_new()};
  bool ok = false;  // false once any call failed: the digest is spoiled

  void restart() { ok = evp && EVP_DigestInit_ex(evp.get(), sha256_md(), nullptr) == 1; }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) { context_->restart(); }
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  Context& c = *context_;
  c.ok = c.ok && EVP_DigestUpdate(c.evp.get(), bytes.data(), bytes.size()) == 1;
}

std::string Sha256::finish_hex() {
  Context& c = *context_;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = c.ok && EVP_DigestFinal_ex(c.evp.get(), digest, &len) == 1;
  c.restart();
  if (!ok) return {};
  return hex_lower(std::span<const std::uint8_t>(digest, len));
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
