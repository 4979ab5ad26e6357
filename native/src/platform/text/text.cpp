/*
 * Checks, decodes and encodes UTF-8, trims Unicode white space, replaces substrings and builds an
 * escaped, quoted form of a text for display. utf8_sequence_length is the shared check.
 * is_valid_utf8 and quoted use it to find malformed bytes. decode_utf8 uses it to fall back to a
 * single raw byte. quoted then asks GLib's character types, through is_unprintable, which decoded
 * code points to escape.
 */
#include "platform/text/text.hpp"

#include <glib.h>

#include <cstdio>

namespace pellmora::text {

namespace {

// Length of the UTF-8 sequence at `pos`, or 0 when it is malformed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  // The caller must ensure pos < s.size(); only the continuation bytes are bounds-checked, a few
  // lines below.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  // `0x7F >> len` keeps just the lead byte's payload bits. For len 3 it gives 0x0F, the four x
  // bits of 1110xxxx.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // This rejects overlong forms, such as C0 80 decoding to 0, which is below min 0x80. It also
  // rejects values past U+10FFFF and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// What would hide what a path or text really holds: controls, format
// characters, separators other than the plain space, private-use,
// surrogates, and code points that are unassigned or non-characters, by
// the Unicode character database GLib carries.
bool is_unprintable(char32_t c) {
  // The plain space is a space separator to GLib, so it is exempted before the switch.
  if (c == ' ') return false;
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t len = utf8_sequence_length(bytes, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

// For example, U+20AC takes the three-byte branch and appends E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t decode_utf8(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len = utf8_sequence_length(s, pos);
  // Malformed (0) and ASCII (1) both consume one byte and return its value. A stray 0xFF therefore
  // comes back as U+00FF rather than failing.
  if (len <= 1) {
    ++pos;
    return b0;
  }
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += len;
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    // decode_utf8 advances `next` only, so begin moves past a character just when it is white
    // space.
    if (!is_unicode_white_space(decode_utf8(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    if (!is_unicode_white_space(decode_utf8(s, next))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t pos = 0; pos < s.size();) {
    const auto byte = static_cast<unsigned char>(s[pos]);
    // ASCII bytes skip the length check. Any other byte needs a well-formed sequence to be
    // decoded.
    const std::size_t len = byte < 0x80 ? 1 : utf8_sequence_length(s, pos);
    if (len == 0) {
      // Each malformed byte is escaped on its own, and scanning restarts at the very next byte.
      std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      out += buf;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    const char32_t c = decode_utf8(s, next);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (is_unprintable(c)) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          // Printable characters are copied as their original bytes, not re-encoded.
          out.append(s.substr(pos, next - pos));
        }
    }
    pos = next;
  }
  out += '"';
  return out;
}

}  // namespace pellmora::text
