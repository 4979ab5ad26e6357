// Entry names as the archive stores them, turned into UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace pellmora::zip::detail {

// With the UTF-8 flag (bit 11): UTF-8, each invalid sequence becoming U+FFFD.
// Without it: ASCII unchanged, and every byte from 128 up the character that
// IBM code page 437 gives it.
std::string decode_name(std::string_view raw, bool utf8_flag);

}  // namespace pellmora::zip::detail
