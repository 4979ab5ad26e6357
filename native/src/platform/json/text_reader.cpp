/*
 * Parses JSON text held in a string_view by moving one byte index forward, and turns every failure
 * into an Error whose line and column come from that index. Each typed read (string, boolean,
 * null, unit variant, any value) consumes one value. For arrays and objects the caller's visitor
 * drives SeqAccess or MapAccess, while the reader counts nesting in depth_left_ and checks the
 * closing bracket itself. When a value has the wrong type, the value that stands there is still
 * parsed so the message can name it. skip_value checks and passes over a value without building
 * anything, using an explicit stack of open brackets.
 */
#include "platform/json/text_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/json/format.hpp"
#include "platform/text/text.hpp"

namespace pellmora::json {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Answers -1 for any byte that is not a hex digit; decode_hex_escape relies on this to reject an
// escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shared message texts, so the same condition reads the same wherever it is detected.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";

// A whole number too large for 64 bits is kept as a double, yet it is still
// an integer to the reader of the message: it is shown as it was written.
// Minus zero is the one whole literal that is a double on purpose.
std::string describe_found_number(const Number& n, std::string_view literal) {
  // The literal includes any minus sign. For example "18446744073709551616" overflows 64 bits,
  // becomes a Float, is whole and nonzero, and is shown as integer `18446744073709551616`. "-0"
  // also has no '.', 'e' or 'E', but its value is 0.0, so describe_number handles it.
  const bool whole = literal.find_first_of(".eE") == std::string_view::npos;
  if (n.kind == Number::Kind::Float && whole && n.f != 0.0)
    return "integer `" + std::string(literal) + "`";
  return describe_number(n);
}

}  // namespace

// Line is one plus the newlines before the current line's start; column is the distance from that
// start. For input "a\nbc" at index 3: the last newline is at 1, so the line starts at 2, the line
// is 2 and the column is 1, which names 'b', the byte just consumed, counting from 1.
Error TextReader::error_at(std::size_t index, std::string message) const {
  const std::string_view before = input_.substr(0, index);
  const auto last_newline = before.rfind('\n');
  const std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
  return Error{std::move(message), line, index - start_of_line};
}

// Places the error after the byte being looked at. The min keeps the place inside the input when
// the reader stands at its end.
Error TextReader::peek_error(std::string message) const {
  return error_at(std::min(input_.size(), index_ + 1), std::move(message));
}

// Errors raised by a visitor without a position of their own get the reader's current place.
// read_array_body and read_object_body call this only after looking for the closing bracket.
Error TextReader::placed(Error e) const {
  if (!e.has_position()) return error(std::move(e.message));
  return e;
}

// Skips only space, newline, tab and carriage return, as JSON allows. Answers the next other byte
// without consuming it, or nullopt at the end of the input.
std::optional<unsigned char> TextReader::parse_whitespace() {
  while (index_ < input_.size()) {
    const char c = input_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
  return peek();
}

// depth_left_ starts at 128, so up to 127 containers can be open at once; the 128th brings it to
// zero, is undone, and fails. Every successful enter must be matched by ++depth_left_ once the
// container is left, on error paths too.
Result<void> TextReader::enter() {
  if (--depth_left_ == 0) {
    ++depth_left_;
    return std::unexpected(peek_error("recursion limit exceeded"));
  }
  return {};
}

Result<void> TextReader::end() {
  // Any byte left after white space is an error, placed after that byte.
  if (parse_whitespace()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// Runs after the visitor stops. When has_next answered false the reader stands on ']', which is
// consumed here. Anything else means the visitor stopped early or a comma was left unused.
Result<void> TextReader::end_seq() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(std::string(kEofList)));
  if (*peek == ']') {
    ++index_;
    return {};
  }
  if (*peek == ',') {
    ++index_;
    // A comma directly followed by ']' is reported as a trailing comma; every other leftover byte
    // falls through to trailing characters.
    if (parse_whitespace() == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

Result<void> TextReader::end_map() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(std::string(kEofObject)));
  if (*peek == '}') {
    ++index_;
    return {};
  }
  // Any comma left here is reported as a trailing comma, whatever follows it.
  if (*peek == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

Result<void> TextReader::parse_colon() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(std::string(kEofObject)));
  if (*peek != ':') return std::unexpected(peek_error("expected `:`"));
  ++index_;
  return {};
}

// The first call needs no comma. Later calls must find a comma and consume it. A ']' is left in
// place for end_seq to consume.
Result<bool> TextReader::SeqAccess::has_next() {
  auto peek = r_.parse_whitespace();
  if (!peek) return std::unexpected(r_.peek_error(std::string(kEofList)));
  if (*peek == ']') return false;
  if (first_) {
    first_ = false;
    return true;
  }
  if (*peek != ',') return std::unexpected(r_.peek_error("expected `,` or `]`"));
  ++r_.index_;
  auto after = r_.parse_whitespace();
  if (!after) return std::unexpected(r_.peek_error(std::string(kEofValue)));
  // Rejects "[1,]" here, before the visitor would try to read a value at ']'.
  if (*after == ']') return std::unexpected(r_.peek_error("trailing comma"));
  return true;
}

// Consumes the opening quote and the key up to its closing quote, but not the colon; the caller
// must call before_value before reading the value. The key is cleared first, so it holds only this
// key.
Result<bool> TextReader::MapAccess::next_key(std::string& key) {
  auto peek = r_.parse_whitespace();
  if (!peek) return std::unexpected(r_.peek_error(std::string(kEofObject)));
  if (*peek == '}') return false;
  if (first_) {
    first_ = false;
    if (*peek != '"') return std::unexpected(r_.peek_error("key must be a string"));
  } else {
    if (*peek != ',') return std::unexpected(r_.peek_error("expected `,` or `}`"));
    ++r_.index_;
    auto after = r_.parse_whitespace();
    if (!after) return std::unexpected(r_.peek_error(std::string(kEofValue)));
    if (*after == '}') return std::unexpected(r_.peek_error("trailing comma"));
    if (*after != '"') return std::unexpected(r_.peek_error("key must be a string"));
  }
  ++r_.index_;
  key.clear();
  // parse_str appends, which is why the key was cleared above.
  if (auto s = r_.parse_str(key); !s) return std::unexpected(s.error());
  return true;
}

// The caller has already consumed the first letter. Each remaining byte is consumed before it is
// compared, so a mismatch is placed after the wrong byte.
Result<void> TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next();
    if (!c) return std::unexpected(error(std::string(kEofValue)));
    if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Reads the scalar that stands where a different type was expected, only to name it in the
// message. For example, expecting "a string" at true yields invalid_type("boolean `true`", "a
// string"). If the scalar is itself malformed, that parse error is returned instead. Brackets are
// named but not consumed.
Error TextReader::peek_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek_or_nul()) {
    case 'n':
      ++index_;
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = "null";
      break;
    case 't':
      ++index_;
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++index_;
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const std::size_t start = index_;
      // parse_number expects the sign already consumed, so it is skipped here. start was taken
      // before the sign, so the literal still shows it.
      const bool positive = peek_or_nul() != '-';
      if (!positive) ++index_;
      auto n = parse_number(positive);
      if (!n) return n.error();
      found = describe_found_number(*n, input_.substr(start, index_ - start));
      break;
    }
    case '"': {
      ++index_;
      std::string s;
      if (auto r = parse_str(s); !r) return r.error();
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    // A byte that cannot start any value is reported as a missing value, not as a type mismatch.
    default: return peek_error(std::string(kExpectedValue));
  }
  return error(invalid_type(found, expected));
}

// ---- strings ----

Result<void> TextReader::parse_str(std::string& out) {
  // The opening quote is already consumed. Plain bytes, including bytes of 0x80 and above, are
  // scanned in runs and appended a run at a time; only a quote, a backslash or a control byte
  // stops the scan.
  std::size_t start = index_;
  const std::size_t n = input_.size();
  for (;;) {
    while (index_ < n) {
      const auto c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == n) return std::unexpected(error(std::string(kEofString)));
    const auto c = static_cast<unsigned char>(input_[index_]);
    if (c == '"') {
      out.append(input_.substr(start, index_ - start));
      ++index_;
      // The UTF-8 check covers the whole output, both copied runs and the text produced by
      // escapes, and runs once at the closing quote.
      if (check_utf8_ && !text::is_valid_utf8(out))
        return std::unexpected(error("invalid unicode code point"));
      return {};
    }
    if (c == '\\') {
      out.append(input_.substr(start, index_ - start));
      ++index_;
      if (auto r = parse_escape(out); !r) return r;
      // The next run starts after the escape, which was already appended in decoded form.
      start = index_;
      continue;
    }
    // Steps past the control byte, so the error's column names it.
    ++index_;
    return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// The backslash is already consumed; only the byte after it is read here.
Result<void> TextReader::parse_escape(std::string& out) {
  auto c = next();
  if (!c) return std::unexpected(error(std::string(kEofString)));
  switch (*c) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': return parse_unicode_escape(out);
    default: return std::unexpected(error("invalid escape"));
  }
  return {};
}

// Reads exactly four hex digits. With fewer than four bytes left, the index jumps to the end so
// the error is placed there. On a bad digit all four are skipped before the error. For example
// "00e9" gives 14*16+9 = 233.
Result<std::uint16_t> TextReader::decode_hex_escape() {
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return std::unexpected(error(std::string(kEofString)));
  }
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(static_cast<unsigned char>(input_[index_ + i]));
    if (h < 0) {
      index_ += 4;
      return std::unexpected(error("invalid escape"));
    }
    value = value * 16 + h;
  }
  index_ += 4;
  return static_cast<std::uint16_t>(value);
}

Result<void> TextReader::parse_unicode_escape(std::string& out) {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(first.error());
  const std::uint16_t n = *first;
  // A code unit from DC00 to DFFF cannot start a pair, so it is rejected on its own.
  if (n >= 0xDC00 && n <= 0xDFFF)
    return std::unexpected(error("lone leading surrogate in hex escape"));
  // Outside D800–DBFF the code unit is a complete code point and is appended as UTF-8 at once.
  if (n < 0xD800 || n > 0xDBFF) {
    text::append_utf8(out, n);
    return {};
  }
  // A leading surrogate: a \u escape with the trailing one must follow.
  for (unsigned char expected : {'\\', 'u'}) {
    auto c = peek();
    if (!c) return std::unexpected(error(std::string(kEofString)));
    ++index_;
    if (*c != expected) return std::unexpected(error("unexpected end of hex escape"));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(second.error());
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF)
    return std::unexpected(error("lone leading surrogate in hex escape"));
  text::append_utf8(out, ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Walks the same grammar as parse_str but keeps no text, and so applies no UTF-8 check.
Result<void> TextReader::ignore_str() {
  const std::size_t n = input_.size();
  for (;;) {
    while (index_ < n) {
      const auto c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == n) return std::unexpected(error(std::string(kEofString)));
    const auto c = static_cast<unsigned char>(input_[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\')
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    ++index_;
    if (auto r = ignore_escape(); !r) return r;
  }
}

Result<void> TextReader::ignore_escape() {
  auto c = next();
  if (!c) return std::unexpected(error(std::string(kEofString)));
  switch (*c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return {};
    case 'u':
      // A skipped string may hold lone surrogates; only the form is checked.
      if (auto h = decode_hex_escape(); !h) return std::unexpected(h.error());
      return {};
    default: return std::unexpected(error("invalid escape"));
  }
}

// ---- numbers ----

// The sign has been consumed for a negative number; `index_` stands on the
// first digit. Mirrors the grammar of RFC 8259 with the value kept exact for
// whole numbers that fit 64 bits.
Result<Number> TextReader::parse_number(bool positive) {
  // start lies after any minus sign, so the literal below holds only the magnitude.
  const std::size_t start = index_;
  auto first = next();
  if (!first) return std::unexpected(error(std::string(kEofValue)));
  // A leading zero may not be followed by another digit, so "01" is rejected, with the error
  // placed after the second digit.
  if (*first == '0') {
    if (is_digit(peek_or_nul())) return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (is_digit(*first)) {
    while (is_digit(peek_or_nul())) ++index_;
  } else {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  bool is_float = false;
  if (peek_or_nul() == '.') {
    is_float = true;
    ++index_;
    if (!is_digit(peek_or_nul())) {
      // A '.' at the very end of the input is reported as EOF, and any other byte after it as an
      // invalid number.
      if (peek()) return std::unexpected(peek_error(std::string(kInvalidNumber)));
      return std::unexpected(peek_error(std::string(kEofValue)));
    }
    while (is_digit(peek_or_nul())) ++index_;
  }
  if (peek_or_nul() == 'e' || peek_or_nul() == 'E') {
    is_float = true;
    ++index_;
    // The exponent takes an optional sign, and at least one digit must follow it.
    if (peek_or_nul() == '+' || peek_or_nul() == '-') ++index_;
    auto digit = next();
    if (!digit) return std::unexpected(error(std::string(kEofValue)));
    if (!is_digit(*digit)) return std::unexpected(error(std::string(kInvalidNumber)));
    while (is_digit(peek_or_nul())) ++index_;
  }
  const std::string literal(input_.substr(start, index_ - start));
  if (!is_float) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long magnitude = std::strtoull(literal.c_str(), &end, 10);
    // ERANGE means the magnitude is above 2^64-1; such a number drops to the double path below.
    if (errno != ERANGE) {
      if (positive) return Number::from_unsigned(magnitude);
      // A negative magnitude up to 2^63 fits in int64: for "-9223372036854775808", 0 - 2^63 in
      // unsigned arithmetic keeps the same bits, and the cast yields the int64 minimum. "-0" has
      // magnitude 0 and goes on to become -0.0; larger negatives also become doubles.
      if (magnitude != 0 && magnitude <= 0x8000000000000000ULL)
        return Number::from_signed(static_cast<std::int64_t>(0 - magnitude));
    }
  }
  // strtod reads the unsigned literal, and the sign is applied afterwards. A result of infinity,
  // as from "1e400", is rejected rather than stored.
  const double value = std::strtod(literal.c_str(), nullptr);
  if (std::isinf(value)) return std::unexpected(error("number out of range"));
  return Number::from_float(positive ? value : -value);
}

// Checks the same grammar as parse_number without computing a value, so a skipped "1e400" is
// accepted. The sign is consumed by the caller. A '.' at the end of the input is reported as an
// invalid number here, not as EOF.
Result<void> TextReader::ignore_number() {
  auto first = next();
  if (first == '0') {
    if (is_digit(peek_or_nul())) return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (first && is_digit(*first)) {
    while (is_digit(peek_or_nul())) ++index_;
  } else {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  if (peek_or_nul() == '.') {
    ++index_;
    if (!is_digit(peek_or_nul())) return std::unexpected(peek_error(std::string(kInvalidNumber)));
    while (is_digit(peek_or_nul())) ++index_;
  }
  if (peek_or_nul() == 'e' || peek_or_nul() == 'E') {
    ++index_;
    if (peek_or_nul() == '+' || peek_or_nul() == '-') ++index_;
    auto digit = next();
    if (!digit || !is_digit(*digit)) return std::unexpected(error(std::string(kInvalidNumber)));
    while (is_digit(peek_or_nul())) ++index_;
  }
  return {};
}

// ---- values ----

Result<void> TextReader::read_string(std::string& out) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
  // Any other value is parsed and named in the error; nothing is read into out.
  if (*peek != '"') return std::unexpected(peek_invalid_type("a string"));
  ++index_;
  // Cleared because parse_str appends to its output.
  out.clear();
  return parse_str(out);
}

Result<void> TextReader::read_bool(bool& out) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*peek == 't') {
    ++index_;
    if (auto r = parse_ident("rue"); !r) return r;
    out = true;
    return {};
  }
  if (*peek == 'f') {
    ++index_;
    if (auto r = parse_ident("alse"); !r) return r;
    out = false;
    return {};
  }
  return std::unexpected(peek_invalid_type("a boolean"));
}

Result<bool> TextReader::read_null() {
  // Any byte other than 'n', and the end of the input, answer false and leave the index on that
  // value. A word starting with 'n' that is not null is an error.
  if (parse_whitespace() != 'n') return false;
  ++index_;
  if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
  return true;
}

// Accepts only null; another value is parsed and named in the error.
Result<void> TextReader::read_unit() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*peek != 'n') return std::unexpected(peek_invalid_type("unit"));
  ++index_;
  return parse_ident("ull");
}

Result<std::size_t> TextReader::read_enum(std::span<const std::string_view> variants) {
  // Reads a quoted name and answers the index of the first variant equal to it. An unknown name is
  // reported, placed after its closing quote.
  auto identify = [&]() -> Result<std::size_t> {
    auto peek = parse_whitespace();
    if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
    if (*peek != '"') return std::unexpected(peek_invalid_type("variant identifier"));
    ++index_;
    std::string name;
    if (auto r = parse_str(name); !r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < variants.size(); ++i)
      if (variants[i] == name) return i;
    return std::unexpected(error(unknown_variant(name, variants)));
  };

  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*peek == '"') return identify();
  if (*peek != '{') return std::unexpected(peek_error(std::string(kExpectedValue)));
  // The brace counts as nesting, like any object, and is consumed only once the depth check
  // passes.
  if (auto d = enter(); !d) return std::unexpected(d.error());
  ++index_;
  auto variant = identify();
  if (variant) {
    // Each later step runs only if the earlier ones succeeded, so the first error is kept.
    if (auto c = parse_colon(); !c) variant = std::unexpected(c.error());
  }
  if (variant) {
    if (auto u = read_unit(); !u) variant = std::unexpected(u.error());
  }
  // Restored on success and failure alike, before any early return.
  ++depth_left_;
  if (!variant) return variant;
  auto close = parse_whitespace();
  if (close == '}') {
    ++index_;
    return variant;
  }
  // A byte other than the closing brace, as in a second member, is reported as a missing value.
  if (close) return std::unexpected(error(std::string(kExpectedValue)));
  return std::unexpected(error(std::string(kEofObject)));
}

// Nesting recurses through read_array_body and read_object_body, which bound it with depth_left_.
Result<void> TextReader::read_any(Value& out) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
  switch (*peek) {
    case 'n':
      ++index_;
      if (auto r = parse_ident("ull"); !r) return r;
      out = Value(nullptr);
      return {};
    case 't':
    case 'f': {
      bool b = false;
      if (auto r = read_bool(b); !r) return r;
      out = Value(b);
      return {};
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool positive = *peek != '-';
      if (!positive) ++index_;
      auto n = parse_number(positive);
      if (!n) return std::unexpected(n.error());
      out = Value(*n);
      return {};
    }
    case '"': {
      ++index_;
      std::string s;
      if (auto r = parse_str(s); !r) return r;
      out = Value(std::move(s));
      return {};
    }
    case '[': {
      Array items;
      // Reads elements until has_next answers false; read_array_body then checks the ']'.
      auto visit = [&](SeqAccess& seq) -> Result<void> {
        for (;;) {
          auto more = seq.has_next();
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          Value item;
          if (auto r = read_any(item); !r) return r;
          items.push_back(std::move(item));
        }
      };
      if (auto r = read_array_body(visit); !r) return r;
      out = Value(std::move(items));
      return {};
    }
    case '{': {
      ObjectBuilder members;
      // Duplicate keys are passed to ObjectBuilder, which keeps the later value at the first key's
      // position.
      auto visit = [&](MapAccess& map) -> Result<void> {
        for (;;) {
          std::string key;
          auto more = map.next_key(key);
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          if (auto c = map.before_value(); !c) return c;
          Value item;
          if (auto r = read_any(item); !r) return r;
          members.add(std::move(key), std::move(item));
        }
      };
      if (auto r = read_object_body(visit); !r) return r;
      out = Value(members.take());
      return {};
    }
    default: return std::unexpected(peek_error(std::string(kExpectedValue)));
  }
}

// Iterative, so that a skipped value of any depth costs no stack: `open` holds
// the brackets and braces entered so far.
Result<void> TextReader::skip_value() {
  // open is the stack; its last byte is the innermost container still open.
  std::string open;
  for (;;) {
    auto peek = parse_whitespace();
    if (!peek) return std::unexpected(peek_error(std::string(kEofValue)));
    bool entered = false;
    switch (*peek) {
      case 'n': ++index_; if (auto r = parse_ident("ull"); !r) return r; break;
      case 't': ++index_; if (auto r = parse_ident("rue"); !r) return r; break;
      case 'f': ++index_; if (auto r = parse_ident("alse"); !r) return r; break;
      case '-': ++index_; if (auto r = ignore_number(); !r) return r; break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (auto r = ignore_number(); !r) return r;
        break;
      case '"': ++index_; if (auto r = ignore_str(); !r) return r; break;
      case '[':
      case '{':
        open.push_back(static_cast<char>(*peek));
        ++index_;
        entered = true;
        break;
      default: return std::unexpected(peek_error(std::string(kExpectedValue)));
    }
    // A scalar standing alone is the whole value.
    if (open.empty()) return {};
    // After an opening bracket: a closing one may follow at once. After a
    // value: a comma or the closing bracket of the innermost container.
    bool accept_comma = !entered;
    // Closes as many containers as close in a row. For "[{}]": '{' is not a close, so the loop
    // breaks; the next pass pushes '{', and this loop then pops '}' and ']' and returns.
    for (;;) {
      const char frame = open.back();
      auto c = parse_whitespace();
      if (!c) return std::unexpected(peek_error(std::string(frame == '[' ? kEofList : kEofObject)));
      if (*c == ',' && accept_comma) {
        ++index_;
        // A comma directly followed by the container's own closing bracket is rejected as a
        // trailing comma.
        if (parse_whitespace() == (frame == '[' ? ']' : '}'))
          return std::unexpected(peek_error("trailing comma"));
        break;
      }
      if ((*c == ']' && frame == '[') || (*c == '}' && frame == '{')) {
        ++index_;
        open.pop_back();
        if (open.empty()) return {};
        accept_comma = true;
        continue;
      }
      // Right after an opening bracket, any byte other than its close starts the first element,
      // which the next pass reads.
      if (accept_comma)
        return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      break;
    }
    // Inside an object, each member's key and colon are consumed here, so the next pass reads only
    // the member's value.
    if (open.back() == '{') {
      auto q = parse_whitespace();
      if (!q) return std::unexpected(peek_error(std::string(kEofObject)));
      if (*q != '"') return std::unexpected(peek_error("key must be a string"));
      ++index_;
      if (auto r = ignore_str(); !r) return r;
      if (auto r = parse_colon(); !r) return r;
    }
  }
}

}  // namespace pellmora::json
