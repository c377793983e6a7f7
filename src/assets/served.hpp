// The files served at fixed URL paths (assets/served-files.txt), linked from
// the library velto_served_files.
#pragma once

#include <span>

#include "assets/embedded.hpp"

namespace velto::assets {

extern const EmbeddedFile served_files[];
extern const std::size_t served_files_count;

// In manifest order; a model file the build was not given has no row.
inline std::span<const EmbeddedFile> served() { return {served_files, served_files_count}; }

}  // namespace velto::assets
