// Reads JSON text one value at a time, in document order, so that the first
// problem met is the one reported, with its line and column.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace pellmora::json {

class TextReader {
 public:
  // `check_utf8`: the text of every string that is read (not skipped) must be
  // valid UTF-8 (input given as bytes); text input is valid UTF-8 already.
  TextReader(std::string_view input, bool check_utf8) : input_(input), check_utf8_(check_utf8) {}

  static constexpr bool has_positions = true;

  Result<void> read_string(std::string& out);
  Result<void> read_bool(bool& out);
  // Consumes a null and answers true, or answers false and leaves the value.
  Result<bool> read_null();
  // A unit variant: "Name", or {"Name": null}. Answers the variant's index.
  Result<std::size_t> read_enum(std::span<const std::string_view> variants);
  // Any JSON value, into a parsed value.
  Result<void> read_any(Value& out);
  // Checks that a well-formed value of any kind and depth follows, and skips it.
  Result<void> skip_value();
  // Only white space may follow the value that was read.
  Result<void> end();
  // The first byte of the value that follows, without reading it; nothing at
  // the end of the input.
  std::optional<unsigned char> peek_value() { return parse_whitespace(); }

  class SeqAccess {
   public:
    explicit SeqAccess(TextReader& r) : r_(r) {}
    // True when another element follows; the reader then stands before it.
    Result<bool> has_next();

   private:
    TextReader& r_;
    bool first_ = true;
  };

  class MapAccess {
   public:
    explicit MapAccess(TextReader& r) : r_(r) {}
    // Reads the next key, or answers false at the closing brace.
    Result<bool> next_key(std::string& key);
    // Consumes the colon between a key and its value.
    Result<void> before_value() { return r_.parse_colon(); }

   private:
    TextReader& r_;
    bool first_ = true;
  };

  // A JSON array read by `visit(SeqAccess&)`; anything else is an invalid-type
  // error naming `expected`.
  template <class Visit>
  Result<void> read_seq(std::string_view expected, Visit&& visit) {
    auto peek = parse_whitespace();
    if (!peek) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*peek != '[') return std::unexpected(peek_invalid_type(expected));
    return read_array_body(visit);
  }

  template <class Visit>
  Result<void> read_map(std::string_view expected, Visit&& visit) {
    auto peek = parse_whitespace();
    if (!peek) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*peek != '{') return std::unexpected(peek_invalid_type(expected));
    return read_object_body(visit);
  }

  // A record: an object read by `visit_map`, or an array by `visit_seq`.
  template <class VisitMap, class VisitSeq>
  Result<void> read_struct(std::string_view expected, VisitMap&& visit_map, VisitSeq&& visit_seq) {
    auto peek = parse_whitespace();
    if (!peek) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*peek == '[') return read_array_body(visit_seq);
    if (*peek == '{') return read_object_body(visit_map);
    return std::unexpected(peek_invalid_type(expected));
  }

 private:
  friend class SeqAccess;
  friend class MapAccess;

  template <class Visit>
  Result<void> read_array_body(Visit& visit) {
    if (auto d = enter(); !d) return d;
    ++index_;
    SeqAccess access(*this);
    Result<void> result = visit(access);
    ++depth_left_;
    // The closing bracket is looked for even after a failure, so that errors
    // without a place of their own are placed behind it.
    Result<void> closing = end_seq();
    if (result && !closing) result = std::unexpected(closing.error());
    if (!result) return std::unexpected(placed(std::move(result.error())));
    return {};
  }

  template <class Visit>
  Result<void> read_object_body(Visit& visit) {
    if (auto d = enter(); !d) return d;
    ++index_;
    MapAccess access(*this);
    Result<void> result = visit(access);
    ++depth_left_;
    Result<void> closing = end_map();
    if (result && !closing) result = std::unexpected(closing.error());
    if (!result) return std::unexpected(placed(std::move(result.error())));
    return {};
  }

  std::optional<unsigned char> peek() const {
    if (index_ < input_.size()) return static_cast<unsigned char>(input_[index_]);
    return std::nullopt;
  }
  unsigned char peek_or_nul() const { return peek().value_or(0); }
  std::optional<unsigned char> next() {
    if (index_ < input_.size()) return static_cast<unsigned char>(input_[index_++]);
    return std::nullopt;
  }
  std::optional<unsigned char> parse_whitespace();

  Error error_at(std::size_t index, std::string message) const;
  // At the current place, and one byte further (the byte just looked at).
  Error error(std::string message) const { return error_at(index_, std::move(message)); }
  Error peek_error(std::string message) const;
  Error placed(Error e) const;

  Result<void> enter();
  Result<void> end_seq();
  Result<void> end_map();
  Result<void> parse_colon();
  Result<void> parse_ident(std::string_view rest);
  Error peek_invalid_type(std::string_view expected);

  Result<void> parse_str(std::string& out);
  Result<void> parse_escape(std::string& out);
  Result<void> parse_unicode_escape(std::string& out);
  Result<std::uint16_t> decode_hex_escape();
  Result<void> ignore_str();
  Result<void> ignore_escape();

  Result<Number> parse_number(bool positive);
  Result<void> ignore_number();
  Result<void> read_unit();

  std::string_view input_;
  std::size_t index_ = 0;
  int depth_left_ = 128;
  bool check_utf8_;
};

}  // namespace pellmora::json
