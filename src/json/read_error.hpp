// The error of a JSON read: what went wrong, where in the text, and under
// which key path of a request body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velto::json {

enum class ErrorKind {
  syntax,  // the text is not well-formed JSON (or is nested too deeply)
  data,    // well-formed JSON that does not fit the record
};

struct Position {
  std::size_t line = 1;    // counted from 1
  std::size_t column = 0;  // bytes of the line consumed when the error was raised

  friend bool operator==(const Position&, const Position&) = default;
};

struct ReadError {
  ErrorKind kind = ErrorKind::syntax;
  std::string message;              // e.g. "missing field `id`"
  std::optional<Position> position; // texts only; none for value trees
  std::string path;                 // bodies only; e.g. "cameras[2].rotate", empty for none

  // "{path}: {message} at line {line} column {column}", the parts that apply.
  std::string to_string() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

}  // namespace velto::json
