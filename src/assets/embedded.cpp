/*
 * Finds a built-in file by exact path, scanning the table linearly.
 */
#include "assets/embedded.hpp"

namespace velto::assets {

std::optional<std::string_view> find(std::string_view path) {
  for (const auto& f : all()) {
    if (f.path == path) return f.bytes;
  }
  return std::nullopt;
}

}  // namespace velto::assets
