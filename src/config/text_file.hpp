// Whole-file reads and crash-safe whole-file replacement for the stores.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velto::config {

// Whether the file's metadata can be read (links followed). Any failure,
// not only a missing file, counts as no file.
bool file_metadata_readable(const std::filesystem::path& path);

// The whole file as UTF-8 text. Fails with "failed to read {path}", caused by
// the system's error or by "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

// Replaces the whole file: writes a temporary file (mode 0600) in the same
// folder, flushes it to disk and renames it over `path`, so a reader or a
// crash sees the old or the new content, never a mix. On failure the file
// is as it was. Fails with "failed to write {path}". The folder must exist.
Result<void> replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace velto::config
