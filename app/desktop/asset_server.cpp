/*
 * Turns a request path into a decoded body with its content type, and composes the policy string
 * sent along with it. A path is first resolved to a key that is present in the table, then the
 * stored bytes of that key are decompressed in full, and the type is chosen from the key rather
 * than from the requested path. Either step can come back empty, and serve_asset passes that on as
 * no answer. No state is kept between calls.
 */
#include "asset_server.hpp"

#include <brotli/decode.h>

#include <cstdint>
#include <memory>

#include "app_origin.hpp"

namespace qx::desktop {

namespace {

bool has_key(std::span<const EmbeddedAsset> assets, std::string_view key) {
  for (const auto& asset : assets) {
    if (asset.key == key) return true;
  }
  return false;
}

const EmbeddedAsset* find(std::span<const EmbeddedAsset> assets, std::string_view key) {
  for (const auto& asset : assets) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

}  // namespace

bool on_app_origin(std::string_view uri) {
  std::string_view origin = kAppOrigin;
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::optional<std::string> resolve_asset_key(std::span<const EmbeddedAsset> assets, std::string_view path) {
  std::string base(path.empty() ? "/" : path);
  if (base.front() != '/') base.insert(base.begin(), '/');
  // A lone "/" is kept whole. "/play/" is trimmed to "/play", so the candidates are "/play/",
  // "/play.html", "/play/index.html" and "/index.html", in that order.
  std::string trimmed = base.size() > 1 && base.back() == '/' ? base.substr(0, base.size() - 1) : base;
  for (const std::string& key : {base, trimmed + ".html", trimmed + "/index.html", std::string("/index.html")}) {
    if (has_key(assets, key)) return key;
  }
  return std::nullopt;
}

std::string content_type_for(std::string_view key) {
  // The comparison is case-sensitive, so a key ending in ".PNG" gets the default type.
  auto ends = [key](std::string_view ext) { return key.ends_with(ext); };
  if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".webm")) return "video/webm";
  return "application/octet-stream";
}

std::optional<std::string> brotli_decode(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t avail_in = stored.size();
  for (;;) {
    std::uint8_t chunk[65536];
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the result is examined, because the call that reports success can also
    // deliver the last bytes.
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
    // Input left after the end of the stream counts as damage. All input is offered at once, so a
    // request for more means the stream was cut short.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(out) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or a truncated stream
  }
}

std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  auto key = resolve_asset_key(assets, path);
  if (!key) return std::nullopt;
  // find cannot return null here: resolve_asset_key only returns keys it has just seen in the same
  // table.
  auto body = brotli_decode(find(assets, *key)->stored);
  if (!body) return std::nullopt;
  return ServedAsset{*key, content_type_for(*key), std::move(*body)};
}

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
  std::string world(kWorldSite);
  std::string scripts = "script-src 'self'";
  // Hashes are inserted as they are, so each must already be a quoted CSP source expression.
  for (auto hash : script_hashes) {
    scripts += ' ';
    scripts += hash;
  }
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com"
         "; font-src https://fonts.gstatic.com"
         "; img-src 'self' data: blob:"
         "; media-src 'self' blob:"
         "; frame-src " + world + "; connect-src 'self' " + world +
         "; object-src 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace qx::desktop
