// Files built into the executable: everything under assets/static (served
// files), assets/templates (pages, scripts, the stylesheet) and assets/tray
// (tray menu images). The list is src/assets/CMakeLists.txt.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace velto::assets {

struct EmbeddedFile {
  std::string_view path;   // relative to assets/, e.g. "static/favicon.png"
  std::string_view bytes;
};

extern const EmbeddedFile embedded_files[];
extern const std::size_t embedded_file_count;

inline std::span<const EmbeddedFile> all() { return {embedded_files, embedded_file_count}; }

// The bytes of one file, or none.
std::optional<std::string_view> find(std::string_view path);

}  // namespace velto::assets
