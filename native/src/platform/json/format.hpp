// Texts the reader and the writer share: number forms and the descriptions used
// in invalid-type and unknown-variant messages.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace pellmora::json {

// Shortest decimal form that reads back as the same value; whole values keep
// ".0", very large or small ones use an exponent ("1e20", "1.5e-7").
std::string format_double(double v);
std::string format_float(float v);

// A number as it is written in JSON (floats by format_double; non-finite as null).
std::string format_number(const Number& n);

// Descriptions of a found value for "invalid type: <found>, expected <exp>".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
std::string describe_value(const Value& v);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

}  // namespace pellmora::json
