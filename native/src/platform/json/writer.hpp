// Writes JSON compact (no blanks) or indented by two spaces with ": " between
// key and value and no line break at the end.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace pellmora::json {

enum class Layout { Compact, Indented };

class Writer {
 public:
  explicit Writer(bool indented) : indented_(indented) {}

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void number(const Number& n);
  void float32(float f);
  void string(std::string_view s);

  void begin_array();
  void array_element();  // before each element
  void end_array();
  void begin_object();
  void key(std::string_view k);  // before each member
  void end_object();

  void value(const Value& v);

  std::string take() { return std::move(out_); }

 private:
  void newline_and_indent();

  bool indented_;
  std::string out_;
  int depth_ = 0;
  // Whether the container being written has an element yet (one flag suffices:
  // a container's first element is written before any nested container ends).
  bool has_value_ = false;
  bool first_ = true;
};

// A JSON string literal with the escapes "\"", "\\", \b \t \n \f \r and
// \u00xx for other control characters; everything else unchanged.
void append_escaped(std::string& out, std::string_view s);

std::string to_compact(const Value& v);
std::string to_indented(const Value& v);

}  // namespace pellmora::json
