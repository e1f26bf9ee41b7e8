// UTF-8 text checks for values that come from outside (environment values,
// record fields, typed names): well-formedness and trimming of Unicode white
// space.
//
// Pure functions on borrowed bytes; nothing is allocated, any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace qx {

// `text` without the Unicode white space (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at
// either end. A view into `text`, so `text` must outlive it. Malformed bytes
// are not white space: trimming stops at them, and they are never an error.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF). The empty text is well-formed.
bool is_valid_utf8(std::string_view text);

// `text` as well-formed UTF-8: each maximal invalid subsequence becomes one
// U+FFFD, the rest is kept byte for byte. Allocates the copy.
std::string utf8_lossy(std::string_view text);

}  // namespace qx
