// Small text helpers shared by the JSON reader, the OS layer and the ZIP reader:
// UTF-8 checks, Unicode white-space trimming and the quoted form of a text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellmora::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of `code_point` to `out`.
void append_utf8(std::string& out, char32_t code_point);

// Decodes one code point of valid UTF-8 at `pos` and advances `pos`.
char32_t decode_utf8(std::string_view valid, std::size_t& pos);

// True for every character with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `valid` (UTF-8) without White_Space characters at either end.
std::string_view trim_unicode_white_space(std::string_view valid);

// `text` with every `from` replaced by `to`, left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The text between double quotes, with backslash and double quote escaped by a
// backslash, tab, carriage return and line feed as \t \r \n, and every other
// unprintable character as \u{hex}: controls, format characters, line,
// paragraph and space separators (but the plain space), private-use,
// unassigned code points and non-characters. A byte that is not valid UTF-8
// shows as \xhh.
std::string quoted(std::string_view s);

}  // namespace pellmora::text
