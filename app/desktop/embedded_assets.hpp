// The page's files as the build embedded them (qx-embed-assets writes the
// definitions): keyed by their path from the page folder with a leading "/",
// each stored as a raw Brotli stream. Read-only, safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace qx::desktop {

struct EmbeddedAsset {
  std::string_view key;     // "/index.html"
  std::string_view stored;  // Brotli stream
};

std::span<const EmbeddedAsset> embedded_assets();

// "'sha256-<base64>'" of the decoded "/bridge.js".
std::string_view bridge_script_hash();
// The same form for each inline script of "/index.html", in page order.
std::span<const std::string_view> inline_script_hashes();

}  // namespace qx::desktop
