// Answers the page's requests on the application origin from the embedded
// asset table: the key lookup with its fall-backs, the Brotli decoding, the
// content type and the content security policy. Pure functions; safe from
// any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "embedded_assets.hpp"

namespace qx::desktop {

struct ServedAsset {
  std::string key;           // the key that answered ("/index.html" for a fall-back)
  std::string content_type;  // "text/html; charset=utf-8", ...
  std::string body;          // decoded bytes
};

// The key of `path` in `assets`: the path itself, then "<path>.html", then
// "<path>/index.html", then "/index.html". Nothing when even that is missing.
// The query and fragment are not part of `path`.
std::optional<std::string> resolve_asset_key(std::span<const EmbeddedAsset> assets, std::string_view path);

// The content type by the key's extension (HTML, JavaScript, JPEG, PNG;
// anything else "application/octet-stream").
std::string content_type_for(std::string_view key);

// The decoded bytes of one Brotli stream, or nothing when it is damaged.
std::optional<std::string> brotli_decode(std::string_view stored);

// Resolves, decodes and types one request path; nothing when no key answers
// or the stream does not decode.
std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// The policy served with every answer: scripts from the application origin
// and the given hashes, frames and connections only to the world site, fonts
// and font styles only from the font service, media from blob:, no objects,
// no base changes.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

}  // namespace qx::desktop
