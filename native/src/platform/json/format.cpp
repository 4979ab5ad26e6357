/*
 * Builds the texts that JSON reading and writing share: the written form of numbers and the
 * wording of error messages. A floating value is first checked for NaN, infinity and zero in
 * format_floating; any other value goes to layout, which takes the shortest round-trip digits from
 * std::to_chars in scientific form and rearranges them into plain decimals or an exponent. The
 * describe functions give the "found" part of an invalid-type message, and the remaining functions
 * assemble the fixed message forms around the names and counts they are given.
 */
#include "platform/json/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/text/text.hpp"

namespace pellmora::json {

namespace {

// Lays out the shortest round-trip digits of a finite, non-zero value: plain
// decimals for magnitudes from 1e-5 up to 10^max_digits, an exponent beyond.
template <class F>
std::string layout(F v, int max_digits) {
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back as the same value,
  // for example 1234.5 as "1.2345e+03"; 64 bytes is more than that form needs.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, end - buf);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  // The mantissa's digits are gathered without their point, and atoi reads the exponent with its
  // sign, so "+03" gives 3 and "-04" gives -4.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // kk is the count of digits before the decimal point and k the count of zeros needed after the
  // digits; for 1234.5, digits is "12345", exponent 3, kk 4 and k -1.
  const int kk = exponent + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  // Whole values get their zeros padded and ".0" appended: 100 gives digits "1", kk 3, k 2, so
  // "100.0".
  if (k >= 0 && kk <= max_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_digits) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

template <class F>
std::string format_floating(F v, int max_digits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Zero is handled here because layout is only correct for non-zero values; the sign of a
  // negative zero is kept.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  return layout(v, max_digits);
}

}  // namespace

// The second argument is the digit count up to which values are written without an exponent: 16
// for a double, 13 for a float.
std::string format_double(double v) { return format_floating(v, 16); }
std::string format_float(float v) { return format_floating(v, 13); }

std::string format_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return std::to_string(n.u);
    case Number::Kind::Signed: return std::to_string(n.i);
    case Number::Kind::Float: return std::isfinite(n.f) ? format_double(n.f) : "null";
  }
  return "null";
}

std::string describe_number(const Number& n) {
  if (n.kind == Number::Kind::Float) return "floating point `" + format_double(n.f) + "`";
  return "integer `" + format_number(n) + "`";
}

std::string describe_string(std::string_view s) { return "string " + text::quoted(s); }

std::string describe_value(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return v.as_bool() ? "boolean `true`" : "boolean `false`";
  if (v.is_number()) return describe_number(v.as_number());
  if (v.is_string()) return describe_string(v.as_string());
  if (v.is_array()) return "sequence";
  return "map";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// With no variants this gives "unknown variant `x`, there are no variants"; with two, "expected
// `a` or `b`"; with three or more, "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (variants.empty()) return out + "there are no variants";
  out += "expected ";
  if (variants.size() == 1) return out + "`" + std::string(variants[0]) + "`";
  if (variants.size() == 2)
    return out + "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(variants[i]) + "`";
  }
  return out;
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

}  // namespace pellmora::json
