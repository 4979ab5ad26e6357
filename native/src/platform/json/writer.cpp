/*
 * Serialises a value tree into JSON text, compact or indented, by appending to one buffer. Callers
 * bracket each container with its begin and end calls and call `array_element` or `key` before
 * each entry; the `first_` and `has_value_` flags decide where commas and line breaks go. `value`
 * drives this recursively for a whole tree, and `to_compact` and `to_indented` wrap it and take
 * the buffer.
 */
#include "platform/json/writer.hpp"

#include <cmath>

#include "platform/json/format.hpp"

namespace pellmora::json {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void Writer::number(const Number& n) { out_ += format_number(n); }

void Writer::float32(float f) {
  // NaN and the infinities have no JSON form and become `null`.
  out_ += std::isfinite(f) ? format_float(f) : "null";
}

void Writer::string(std::string_view s) { append_escaped(out_, s); }

void Writer::newline_and_indent() {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::begin_array() {
  ++depth_;
  // A new container has no entries yet, so its first entry gets no comma and an empty one closes
  // as `[]` on the same line.
  has_value_ = false;
  first_ = true;
  out_.push_back('[');
}

void Writer::array_element() {
  if (!first_) out_.push_back(',');
  if (indented_) newline_and_indent();
  first_ = false;
  has_value_ = true;
}

void Writer::end_array() {
  --depth_;
  if (indented_ && has_value_) newline_and_indent();
  out_.push_back(']');
  // A closed container counts as a value of its parent; indented, `[[1]]` becomes `[`, `  [`, `
  // 1`, `  ]`, `]` on five lines.
  has_value_ = true;
  first_ = false;
}

void Writer::begin_object() {
  ++depth_;
  has_value_ = false;
  first_ = true;
  out_.push_back('{');
}

void Writer::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  if (indented_) newline_and_indent();
  first_ = false;
  has_value_ = true;
  append_escaped(out_, k);
  out_ += indented_ ? ": " : ":";
}

void Writer::end_object() {
  --depth_;
  if (indented_ && has_value_) newline_and_indent();
  out_.push_back('}');
  has_value_ = true;
  first_ = false;
}

// Recurses once per level of nesting in `v`.
void Writer::value(const Value& v) {
  if (v.is_null()) {
    null();
  } else if (v.is_bool()) {
    boolean(v.as_bool());
  } else if (v.is_number()) {
    number(v.as_number());
  } else if (v.is_string()) {
    string(v.as_string());
  } else if (v.is_array()) {
    begin_array();
    for (const auto& item : v.as_array()) {
      array_element();
      value(item);
    }
    end_array();
  } else {
    // Whatever is no other kind is written as an object.
    begin_object();
    for (const auto& [k, item] : v.as_object()) {
      key(k);
      value(item);
    }
    end_object();
  }
}

std::string to_compact(const Value& v) {
  Writer w(false);
  w.value(v);
  return w.take();
}

std::string to_indented(const Value& v) {
  Writer w(true);
  w.value(v);
  return w.take();
}

}  // namespace pellmora::json
