#include "log/file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/quote.hpp"
#include "log/redact.hpp"

namespace velto::log {
namespace {

const char* level_text(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "?????";
}

// Every text of a record may hold something a client sent: no key, no raw
// control character, no byte outside UTF-8 reaches the file, and no more
// than max_text_bytes of it.
void append_value(std::string& line, std::string_view value, bool quoting) {
  // Escapes never shorten a text, so no more than its first max_text_bytes
  // can reach the line: a megabyte costs what a kilobyte does. A key's value
  // cut there is still redacted, as a value that runs to the end.
  std::string_view text = value;
  if (text.size() > max_text_bytes) {
    std::size_t end = max_text_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // not inside a character
    text = text.substr(0, end);
  }
  thread_local std::string clean;
  if (redact_keys(text, clean)) text = clean;
  if (quoting) line += '"';
  std::size_t written = append_escaped_prefix(line, text, max_text_bytes, quoting);
  if (quoting) line += '"';
  if (text.size() < value.size() || written < text.size()) {
    line += "[cut: ";
    line += std::to_string(value.size());
    line += " bytes in all]";
  }
}

}  // namespace

std::string format_line(const Event& event, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since_epoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  if (micros < 0) {  // before 1970: borrow a second
    micros += 1'000'000;
    secs -= seconds(1);
  }
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[128];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));

  std::string line = stamp;
  line += ' ';
  line += level_text(event.level);
  line += ' ';
  line += event.target;
  line += ": ";
  append_value(line, event.message, false);
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.key;
    line += '=';
    append_value(line, f.value, f.kind == Field::Kind::text);
  }
  line += '\n';
  return line;
}

namespace {

constexpr int open_flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

}  // namespace

void FileSink::complain_on_stderr(std::string_view text) {
  std::string line = "velto: " + std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

Result<std::shared_ptr<FileSink>> FileSink::open(const std::filesystem::path& file,
                                                 std::function<Clock::time_point()> clock, std::uint64_t max_bytes,
                                                 Complaint complain) {
  int fd = ::open(file.c_str(), open_flags, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat info {};
  const std::uint64_t size = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return std::shared_ptr<FileSink>(new FileSink(file, fd, size, max_bytes, std::move(clock), std::move(complain)));
}

FileSink::~FileSink() {
  flush();
  ::close(fd_);
}

void FileSink::append(std::string_view line) {
  if (size_.load(std::memory_order_relaxed) + line.size() > max_bytes_ && !rotate(line.size())) return;
  std::shared_lock lock(file_mutex_);
  // O_APPEND makes each write land whole at the end; a short write to a
  // regular file only happens when the disk is full, and then nothing helps.
  ssize_t written = ::write(fd_, line.data(), line.size());
  if (written > 0) size_.fetch_add(static_cast<std::uint64_t>(written), std::memory_order_relaxed);
}

// Lines written meanwhile by other threads land whole in one file or the
// other. When the file cannot be moved aside (velto.log.1 is a folder, the
// folder has turned read-only) or no new one can be made, the current file
// begins anew: the newest lines are worth more than the bound's breach.
bool FileSink::rotate(std::size_t next_line) {
  std::unique_lock lock(file_mutex_);
  const std::uint64_t size = size_.load(std::memory_order_relaxed);
  if (size == 0 || size + next_line <= max_bytes_) return true;  // a line alone, or another thread rotated
  std::filesystem::path older = path_;
  older += ".1";
  if (::rename(path_.c_str(), older.c_str()) != 0) return begin_anew("failed to move the log aside to " + older.string(), errno);
  int fd = ::open(path_.c_str(), open_flags, 0600);
  // The open file is velto.log.1 now: it is what begins anew.
  if (fd < 0) return begin_anew("failed to begin a new log file " + path_.string(), errno);
  ::close(fd_);
  fd_ = fd;
  size_.store(0, std::memory_order_relaxed);
  rotation_failing_ = false;
  return true;
}

bool FileSink::begin_anew(const std::string& failed_step, int error) {
  const std::string cause = std::strerror(error);
  if (!rotation_failing_ && complain_) {
    complain_(failed_step + ": " + cause + "; the log begins anew in place to stay within its bound");
  }
  rotation_failing_ = true;
  if (::ftruncate(fd_, 0) != 0) return false;  // nothing fits: the line is dropped
  const std::string line = format_line(
      {Level::warn, "velto", "log rotation failed; the file began anew", {{"error", failed_step}, {"cause", cause}}},
      std::chrono::system_clock::now());
  ssize_t written = ::write(fd_, line.data(), line.size());
  size_.store(written > 0 ? static_cast<std::uint64_t>(written) : 0, std::memory_order_relaxed);
  return true;
}

void FileSink::report(const std::vector<RecordLimiter::Suppressed>& due) {
  for (const auto& suppressed : due) append(format_line(RecordLimiter::report(suppressed), std::chrono::system_clock::now()));
}

void FileSink::write(const Event& event) {
  std::string line = format_line(event, std::chrono::system_clock::now());
  const Clock::rep due_at = next_due_.load(std::memory_order_relaxed);
  if (!event.limited && due_at == Clock::time_point::max().time_since_epoch().count()) {
    append(line);
    return;
  }
  const Clock::time_point now = clock_();
  if (!event.limited && now.time_since_epoch().count() < due_at) {
    append(line);
    return;
  }
  std::vector<RecordLimiter::Suppressed> due;
  bool admitted = true;
  {
    std::lock_guard lock(limiter_mutex_);
    due = limiter_.take_due(now);
    if (event.limited) admitted = limiter_.admit(event, line.size(), now);
    next_due_.store(limiter_.next_due().time_since_epoch().count(), std::memory_order_relaxed);
  }
  report(due);
  if (admitted) append(line);
}

void FileSink::flush() {
  std::vector<RecordLimiter::Suppressed> due;
  {
    std::lock_guard lock(limiter_mutex_);
    due = limiter_.take_due(Clock::time_point::max());
    next_due_.store(limiter_.next_due().time_since_epoch().count(), std::memory_order_relaxed);
  }
  report(due);
}

}  // namespace velto::log
