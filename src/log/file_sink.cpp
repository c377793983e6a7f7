#include "log/file_sink.hpp"

#include <fcntl.h>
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
// control character, no byte outside UTF-8 reaches the file.
void append_value(std::string& line, std::string_view value, bool quoting) {
  thread_local std::string clean;
  if (redact_keys(value, clean)) value = clean;
  if (quoting) {
    append_quoted(line, value);
  } else {
    append_escaped(line, value);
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

Result<std::shared_ptr<FileSink>> FileSink::open(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  return std::shared_ptr<FileSink>(new FileSink(fd));
}

FileSink::~FileSink() { ::close(fd_); }

void FileSink::write(const Event& event) {
  std::string line = format_line(event, std::chrono::system_clock::now());
  // O_APPEND makes each write land whole at the end; a short write to a
  // regular file only happens when the disk is full, and then nothing helps.
  ssize_t ignored = ::write(fd_, line.data(), line.size());
  (void)ignored;
}

}  // namespace velto::log
