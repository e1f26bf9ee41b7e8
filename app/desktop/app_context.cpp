/*
 * Builds the AppContext that the window is opened from and draws its icon pixel by pixel. The
 * version text is parsed first, because a malformed one ends the build before anything else is
 * gathered. Script hashes are collected before the content security policy, since the policy
 * string is composed from them. The big-stack variant runs the same build on a short-lived pthread
 * and gets the result back through a BuildJob on the caller's own stack.
 */
#include "app_context.hpp"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app_origin.hpp"
#include "asset_server.hpp"
#include "core/app.hpp"

namespace qx::desktop {

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Tested before multiplying, so that ten times the value plus a digit of up to 9 cannot wrap
      // round.
      if (*parts[i] > (UINT64_MAX - 9) / 10) return std::nullopt;
      *parts[i] = *parts[i] * 10 + static_cast<std::uint64_t>(text[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    if (i < 2) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
  }
  // Anything left over is refused: "1.2.3-rc1" stops at index 5 of 9.
  if (at != text.size()) return std::nullopt;
  return version;
}

WindowIcon draw_window_icon() {
  WindowIcon icon{};
  const double centre = 7.5;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      double dx = x - centre, dy = y - centre;
      double r = std::sqrt(dx * dx + dy * dy);
      std::uint8_t red = 12, green = 16, blue = 30, alpha = 255;  // the dark disc
      if (r > 7.9) {
        alpha = 0;
      } else if (r > 7.0) {
        // Alpha falls from 255 at radius 7.0 to 0 at 7.9. The pixel x=0, y=7 has r of about 7.52
        // and gets alpha 108.
        alpha = static_cast<std::uint8_t>(255 * (7.9 - r) / 0.9);  // soft edge
      }
      if (r >= 5.2 && r <= 6.6) red = 40, green = 214, blue = 230;  // cyan ring
      // This equals |x - y|, a whole number, so the limit of 1.1 below keeps the main diagonal and
      // one pixel on either side.
      double diagonal = std::fabs(dx - dy);
      if (r < 5.0 && r > 2.2 && diagonal < 1.1) red = 196, green = 226, blue = 240;  // pale swirl arcs
      if (r <= 1.8) red = 60, green = 236, blue = 255;                               // cyan core
      auto* px = &icon[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      px[0] = red, px[1] = green, px[2] = blue, px[3] = alpha;
    }
  }
  return icon;
}

Result<AppContext> generate_context(std::span<const EmbeddedAsset> assets) {
  AppContext context;
  auto version = parse_semver(kAppVersion);
  if (!version) return fail(EngineError::other(fmt::format("invalid version {}", kAppVersion)));
  context.version = *version;
  context.version_text = std::string(kAppVersion);
  context.assets = assets;
  context.script_hashes.push_back(bridge_script_hash());
  for (auto hash : inline_script_hashes()) context.script_hashes.push_back(hash);
  context.content_security_policy = content_security_policy(context.script_hashes);
  context.icon = draw_window_icon();
  return context;
}

namespace {

struct BuildJob {
  std::span<const EmbeddedAsset> assets;
  std::optional<Result<AppContext>> result;
};

void* build_entry(void* arg) {
  auto* job = static_cast<BuildJob*>(arg);
  try {
    job->result = generate_context(job->assets);
  } catch (const std::exception& error) {
    // An exception that left a pthread entry function would end the process, so it is turned into
    // a failed result here.
    job->result = fail(EngineError::other(fmt::format("generated context panicked during creation: {}", error.what())));
  }
  return nullptr;
}

}  // namespace

Result<AppContext> generate_context_on_big_stack(std::span<const EmbeddedAsset> assets) {
  constexpr std::size_t kStackBytes = 8 * 1024 * 1024;
  BuildJob job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int error = pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attr, build_entry, &job);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    return fail(EngineError::other(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(error))));
  }
  // The thread writes into job, which lives in this frame, so the join has to come before job is
  // read or goes out of scope.
  pthread_join(thread, nullptr);
  if (!job.result) return fail(EngineError::other("generated context panicked during creation"));
  return std::move(*job.result);
}

}  // namespace qx::desktop
