// The application's own origin: the one place that names the scheme and host
// the window's page is served from.
#pragma once

#include <string_view>

namespace qx::desktop {

inline constexpr std::string_view kAppScheme = "quillarc";
inline constexpr std::string_view kAppHost = "app";
// "quillarc://app"; the page is kAppOrigin + "/index.html".
inline constexpr std::string_view kAppOrigin = "quillarc://app";
inline constexpr std::string_view kAppPage = "quillarc://app/index.html";

// True when `uri` lies on the application origin (scheme and host exactly,
// followed by the end, "/", "?" or "#").
bool on_app_origin(std::string_view uri);

// The remote site the page may frame and probe (the Realm world page).
inline constexpr std::string_view kWorldSite = "https://velkor28.net";

}  // namespace qx::desktop
