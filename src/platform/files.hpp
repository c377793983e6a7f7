// Whole-file reads, and whole-file writes that never leave a half-written
// file under the real name: the content goes to a temporary file beside the
// target, is flushed to disk, and is renamed into place; then the folder is
// flushed too, so the rename survives a crash. A reader or a crash sees the
// old content or the new one, never a mix.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velto::platform {

inline constexpr mode_t private_file_mode = 0600;  // secrets, settings, profiles
inline constexpr mode_t public_file_mode = 0644;

// Whether the file's metadata can be read (links followed). Any failure,
// not only a missing file, counts as no file.
bool file_metadata_readable(const std::filesystem::path& path);

// The whole file, byte for byte. Fails with "failed to read {path}", caused
// by the system's error.
Result<std::string> read_file(const std::filesystem::path& path);

// The whole file as UTF-8 text: as read_file, and also fails, caused by
// "stream did not contain valid UTF-8", when it is not.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// A complete file under a temporary name beside its target, waiting to be
// renamed into place. Removed again if it is never committed.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Renames the file into place, replacing any file of that name.
  // Fails with "failed to write {target}".
  Result<> commit();

 private:
  friend Result<StagedFile> stage_file(const std::filesystem::path&, std::string_view, mode_t);
  StagedFile(std::filesystem::path target, std::filesystem::path temporary)
      : target_(std::move(target)), temporary_(std::move(temporary)) {}

  std::filesystem::path target_;
  std::filesystem::path temporary_;  // empty once committed or moved from
};

// Writes `content` to a new file with `mode` beside `target`, flushed to
// disk. The folder must exist. Fails with "failed to write {target}".
// Stage several files first and commit them after, when they belong together.
Result<StagedFile> stage_file(const std::filesystem::path& target, std::string_view content,
                              mode_t mode);

// stage_file and commit in one step. On failure the file is as it was.
Result<> replace_file(const std::filesystem::path& target, std::string_view content, mode_t mode);

// As replace_file, but nothing is written when the target already is what
// the replacement would leave: a regular file of this user with `mode` and
// exactly `content`. A rewrite of the same bytes still costs two flushes to
// disk, tens of milliseconds while other programs keep the disk busy.
Result<> replace_file_unless_same(const std::filesystem::path& target, std::string_view content, mode_t mode);

}  // namespace velto::platform
