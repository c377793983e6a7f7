/*
 * Reads whole files as checked UTF-8 and replaces files in one step. A replacement is written to a
 * temporary file beside the target, flushed, closed and then renamed over it, so a reader finds
 * either the old content or the new. Failures carry the system's message with the path as context.
 */
#include "config/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/utf8.hpp"

namespace velto::config {
namespace {

std::string os_error_text(int error) {
  return std::generic_category().message(error);
}

std::unexpected<Error> os_failure(int error, std::string context) {
  return std::unexpected(Error(os_error_text(error)).context(std::move(context)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership and leaves -1 behind, so the destructor does not close the descriptor
  // again.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than asked, so the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Follows symbolic links, and is false for any failure of stat, not just a missing file.
bool file_metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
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
  // Checked on the whole text, because a sequence may be split between two buffer reads.
  if (!is_valid_utf8(text)) {
    return std::unexpected(Error("stream did not contain valid UTF-8").context(context));
  }
  return text;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view text) {
  const std::string context = "failed to write " + path.string();
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // In the target's own folder, since rename does not work across file systems.
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the name it chose into this buffer, which must be writable and end in NUL.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');

  Fd fd(::mkostemp(name.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) return os_failure(errno, context);
  // Takes the error as a value because unlink may change errno.
  auto abandon = [&](int error) {
    ::unlink(name.data());
    return os_failure(error, context);
  };
  // Flushed before the rename, so that after a crash the target's name does not lead to content
  // that never reached the disk.
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) return abandon(errno);
  if (::close(fd.release()) != 0) return abandon(errno);
  if (::rename(name.data(), path.c_str()) != 0) return abandon(errno);

  // Makes the rename itself durable. The new content is in place already, so
  // a failure here is not reported as a failed write.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace velto::config
