// Whole-file writes that never leave a half-written file under the real
// name: the text goes to a temporary file beside it, which is renamed into
// place once it is complete on disk.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velto::cert {

// A complete file under a temporary name, waiting to be renamed into place.
// Removed again if it is never committed.
class StagedFile {
 public:
  StagedFile(std::filesystem::path target, std::filesystem::path temporary)
      : target_(std::move(target)), temporary_(std::move(temporary)) {}
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Renames the file into place, replacing any file of that name.
  Result<> commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;  // empty once committed or moved from
};

// Writes `content` to a new file with `mode` next to `target`, flushed to disk.
// Fails with "failed to write {target}".
Result<StagedFile> stage_file(const std::filesystem::path& target, std::string_view content,
                              mode_t mode);

// stage_file and commit in one step.
Result<> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                               mode_t mode);

// Fails with "failed to read {path}".
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace velto::cert
