// Name decoding: lossy UTF-8 and code page 437.
#include "platform/zip/names.hpp"

#include <array>
#include <cstdint>

#include "platform/text/text.hpp"

namespace pellmora::zip::detail {
namespace {

// The upper half of code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> cp437_upper{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes
// there begin none; `valid_prefix` then says how many bytes form the longest
// start of one (at least 1), which becomes one replacement character, as
// Unicode's "maximal subpart" practice has it.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& valid_prefix) {
  const auto b = static_cast<unsigned char>(s[i]);
  valid_prefix = 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return 0;
    valid_prefix = k + 1;
  }
  return length;
}

std::string decode_utf8_lossy(std::string_view raw) {
  if (text::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() + 8);
  std::size_t i = 0;
  while (i < raw.size()) {
    if (static_cast<unsigned char>(raw[i]) < 0x80) {
      out.push_back(raw[i++]);
      continue;
    }
    std::size_t prefix;
    const std::size_t length = sequence_length(raw, i, prefix);
    if (length != 0) {
      out.append(raw.substr(i, length));
      i += length;
    } else {
      text::append_utf8(out, U'\uFFFD');
      i += prefix;
    }
  }
  return out;
}

}  // namespace

std::string decode_name(std::string_view raw, bool utf8_flag) {
  if (utf8_flag) return decode_utf8_lossy(raw);
  std::string out;
  out.reserve(raw.size());
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      text::append_utf8(out, cp437_upper[b - 0x80]);
    }
  }
  return out;
}

}  // namespace pellmora::zip::detail
