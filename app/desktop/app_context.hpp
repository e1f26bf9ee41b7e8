// The generated application context: everything the shell needs before it
// opens the window, fixed at build time and assembled once at start.
// Read-only once built; safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "embedded_assets.hpp"

namespace qx::desktop {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "QUILLARC";
  double width = 1360;
  double height = 760;
  bool resizable = false;
  bool decorations = false;
  bool shadow = true;
};

inline constexpr int kIconSize = 16;
// 16 x 16 RGBA, rows top to bottom.
using WindowIcon = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

struct AppContext {
  std::string product_name = "QUILLARC";
  std::string identifier = "net.velkor28.quillarc";
  std::string package_name = "quillarc-app";
  SemVer version;
  std::string version_text;
  WindowConfig window;
  std::span<const EmbeddedAsset> assets;
  // The scripts the served policy allows: the bridge's hash and the page's
  // inline scripts.
  std::vector<std::string_view> script_hashes;
  std::string content_security_policy;
  WindowIcon icon{};
};

// "MAJOR.MINOR.PATCH" with decimal parts and nothing else; nothing otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

// The icon: the brand emblem on a dark disc, drawn by code.
WindowIcon draw_window_icon();

// Builds the context from the asset table. Fails (kind Other) only on a
// malformed version.
Result<AppContext> generate_context(std::span<const EmbeddedAsset> assets);

// Runs generate_context on a thread of its own with an 8 MiB stack and joins
// it. Fails with "unable to create thread with 8MiB stack: <reason>" when the
// thread cannot be made, or with the build's own failure.
Result<AppContext> generate_context_on_big_stack(std::span<const EmbeddedAsset> assets);

}  // namespace qx::desktop
