/*
 * Supplies two things for a response head: a linear scan that tells whether a lower-case field
 * name is one the session writes itself, and the Date text, formatted at most once per second in
 * each thread.
 */
#include "http/response_head.hpp"

#include <array>
#include <ctime>

namespace velto::http {

bool is_session_field(std::string_view name) {
  // HTTP/2 forbids the connection-specific ones outright (RFC 9113 8.2.2).
  static constexpr std::array<std::string_view, 7> names{
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "content-length", "date"};
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

std::string_view http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[40];
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  // Views this thread's buffer, which a call in a later second overwrites.
  return text;
}

}  // namespace velto::http
