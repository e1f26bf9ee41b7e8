// The web pages the page may open: eight whole addresses fixed by the build
// (QX_ALLOWED_URLS), the same texts the page's own link list sends.
#pragma once

#include <span>
#include <string_view>

namespace qx {

// The eight addresses, in the build's order.
std::span<const char* const> allowed_urls();

// True when `url` equals one of them byte for byte: no trimming, no case
// folding, no normalisation (a trailing "/" or an added query is another
// text).
bool is_allowed_url(std::string_view url);

}  // namespace qx
