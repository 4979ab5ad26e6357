// The reader's error: a message and, when it came from text, the place where
// it was found (line from 1; column in bytes, the first byte of a line being 1).
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace pellmora::json {

struct Error {
  std::string message;
  std::size_t line = 0;  // 0: no position (errors of a parsed value, or not yet placed)
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // The full text as it reaches the caller: "message at line L column C".
  std::string text() const {
    if (!has_position()) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace pellmora::json
