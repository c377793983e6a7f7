/*
 * Puts a file's whole text in place in two steps: stage_file writes and flushes it under a
 * temporary name, and commit renames it over the target, so a reader opens either the old text or
 * the new. The StagedFile in between owns the temporary name, and its destructor unlinks whatever
 * name is left. A caller may stage several files before it commits the first.
 */
#include "cert/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velto::cert {
namespace {

namespace fs = std::filesystem;

Error system_error(const std::string& what) {
  return Error(std::strerror(errno)).context(what);
}

// Makes the rename itself durable.
void sync_directory(const fs::path& dir) {
  // A bare name such as "ca.pem" has an empty parent path, which means the current directory.
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

// The source's name is emptied, or its destructor would delete the file that now belongs to this
// object.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})) {}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

Result<> StagedFile::commit() {
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
    return std::unexpected(system_error("failed to write " + target_.string()));
  temporary_.clear();
  sync_directory(target_.parent_path());
  return {};
}

Result<StagedFile> stage_file(const fs::path& target, std::string_view content, mode_t mode) {
  // rename cannot cross file systems, hence the same folder: "certs/ca.pem" gives
  // "certs/.ca.pem.XXXXXX".
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file 0600, so a key is never readable by others,
  // not even for a moment.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error("failed to write " + target.string()));
  // From here on, each early return removes the temporary file through the destructor.
  StagedFile staged(target, fs::path(name.data()));

  const char* data = content.data();
  std::size_t left = content.size();
  bool ok = fchmod(fd, mode) == 0;
  while (ok && left > 0) {
    ssize_t wrote = write(fd, data, left);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) {
      data += wrote;
      left -= static_cast<std::size_t>(wrote);
    }
  }
  ok = ok && fsync(fd) == 0;
  // close may overwrite errno, and the first failure is the one to report.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    errno = saved;
    return std::unexpected(system_error("failed to write " + target.string()));
  }
  return staged;
}

Result<> write_file_atomically(const fs::path& target, std::string_view content, mode_t mode) {
  auto staged = stage_file(target, content, mode);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged->commit();
}

Result<std::string> read_text_file(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error("failed to read " + path.string()));
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Built before close, which may change errno.
      Error error = system_error("failed to read " + path.string());
      close(fd);
      return std::unexpected(std::move(error));
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return out;
}

}  // namespace velto::cert
