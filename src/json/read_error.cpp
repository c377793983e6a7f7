/*
 * Joins key path, message and position into one line, skipping an empty path or absent position.
 */
#include "json/read_error.hpp"

namespace velto::json {

std::string ReadError::to_string() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (position) {
    out += " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
  }
  return out;
}

}  // namespace velto::json
