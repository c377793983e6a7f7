/*
 * Reads files through raw descriptors and replaces them by way of a staged copy. A write runs
 * stage_file, which fills and syncs a temporary file, then StagedFile::commit, which renames it;
 * replace_file chains the two, and replace_file_unless_same first checks whether they can be
 * skipped. Until the commit a StagedFile owns the temporary file, so an early return deletes it.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "common/utf8.hpp"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> os_failure(int error, std::string context) {
  return std::unexpected(Error(std::generic_category().message(error)).context(std::move(context)));
}

std::string write_context(const fs::path& target) { return "failed to write " + target.string(); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership: the destructor then sees -1 and closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// On false, errno still holds the reason for the caller to report.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part: if 6 of 10 bytes went out, the next round sends the remaining 4.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A bare name such as "settings.json" has an empty parent path, which open would refuse, so it
// becomes ".".
fs::path folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

bool file_metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_file(const fs::path& path) {
  const std::string context = "failed to read " + path.string();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_failure(errno, context);
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno, context);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  auto text = read_file(path);
  if (text && !is_valid_utf8(*text)) {
    return std::unexpected(
        Error("stream did not contain valid UTF-8").context("failed to read " + path.string()));
  }
  return text;
}

// Emptying the source's temporary_ leaves one owner, so the moved-from object does not unlink the
// file.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})) {}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<> StagedFile::commit() {
  // On failure temporary_ stays set, so the destructor still removes the staged file.
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    return os_failure(errno, write_context(target_));
  }
  temporary_.clear();
  // Makes the rename itself durable. The new content is in place already, so
  // a failure here is not reported as a failed write.
  Fd folder(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

Result<StagedFile> stage_file(const fs::path& target, std::string_view content, mode_t mode) {
  // For "/a/settings.json" the pattern is "/a/.settings.json.XXXXXX"; staying in the target's
  // folder keeps the rename within one directory.
  std::string pattern = (folder_of(target) / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the chosen name over the X's, so it needs a mutable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp creates the file 0600, so a key is never readable by others,
  // not even for a moment.
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return os_failure(errno, write_context(target));
  StagedFile staged(target, fs::path(name.data()));  // removes the file on every failure below
  // fchmod sets the exact mode, unaffected by the umask. The close is checked too, as it can
  // report a write error, and release() keeps fd's destructor from closing the same number again.
  if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), content) || ::fsync(fd.get()) != 0 ||
      ::close(fd.release()) != 0) {
    return os_failure(errno, write_context(target));
  }
  return staged;
}

Result<> replace_file(const fs::path& target, std::string_view content, mode_t mode) {
  auto staged = stage_file(target, content, mode);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged->commit();
}

Result<> replace_file_unless_same(const fs::path& target, std::string_view content, mode_t mode) {
  struct stat info {};
  // lstat does not follow links, so a symlink at the target never matches and is itself replaced
  // by the rename. Comparing sizes first spares reading a file that must differ.
  if (::lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) == mode &&
      info.st_uid == ::geteuid() && static_cast<std::size_t>(info.st_size) == content.size()) {
    if (auto current = read_file(target); current && *current == content) return {};
  }
  return replace_file(target, content, mode);
}

}  // namespace velto::platform
