// Files built into the executable, in two sets:
//  - all(): what the program itself reads (page templates, tray images, the
//    icon), keyed by the path under assets/, e.g. "tray/menu-0.png";
//  - served_files() (library velto_served_files, declared in served.hpp):
//    what the server hands out at fixed URL paths, keyed by that path. It is
//    the large set, linked only where it is served or tested.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace velto::assets {

// How a served file is answered; internal files are never served.
enum class ResponseForm {
  internal,
  type_only,  // Content-Type only
  immutable,  // Content-Type and the one-year immutable Cache-Control
  font,       // as immutable, always "font/ttf"
  html,       // "text/html; charset=utf-8", nothing else
};

struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
  std::string_view content_type = {};  // empty for internal files
  ResponseForm form = ResponseForm::internal;
  std::string_view handler = {};  // the route handler's name, served files only
};

extern const EmbeddedFile embedded_files[];
extern const std::size_t embedded_files_count;

inline std::span<const EmbeddedFile> all() { return {embedded_files, embedded_files_count}; }

// The bytes of one file of all(), or none.
std::optional<std::string_view> find(std::string_view path);

}  // namespace velto::assets
