#include "common/quote.hpp"

#include <cstdio>

#include "common/utf8.hpp"

namespace velto {
namespace {

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Invisible characters that change nothing a reader sees but what the text
// holds: zero-width space, non-joiner and joiner, the word joiner and the
// invisible operators, the byte order mark, the soft hyphen, and the tag
// characters.
bool is_invisible_format(char32_t c) {
  return (c >= 0x200B && c <= 0x200D) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || c == 0x00AD ||
         (c >= 0xE0000 && c <= 0xE007F);
}

std::size_t append_escapes(std::string& out, std::string_view s, bool quoting, std::size_t limit) {
  const std::size_t end = limit == std::string::npos ? limit : out.size() + limit;
  std::size_t i = 0;
  char buf[16];
  auto fits = [&](std::size_t n) { return end == std::string::npos || out.size() + n <= end; };
  while (i < s.size()) {
    auto byte = static_cast<unsigned char>(s[i]);
    // Printable ASCII, the bulk of every log line, needs no decoding.
    if (byte >= 0x20 && byte < 0x7F) {
      bool escaped = quoting && (byte == '"' || byte == '\\');
      if (!fits(escaped ? 2 : 1)) break;
      if (escaped) out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    char32_t c = 0;
    std::size_t len = utf8_sequence(s, i, c);
    std::string_view form;
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      form = buf;
      len = 1;
    } else {
      switch (c) {
        case '\t': form = "\\t"; break;
        case '\n': form = "\\n"; break;
        case '\r': form = "\\r"; break;
        case '\0': form = "\\0"; break;
        default:
          if (needs_escape(c)) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            form = buf;
          } else {
            form = s.substr(i, len);
          }
      }
    }
    if (!fits(form.size())) break;
    out += form;
    i += len;
  }
  return i;
}

}  // namespace

bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || is_bidi_control(c) ||
         is_invisible_format(c);
}

void append_escaped(std::string& out, std::string_view s) { append_escapes(out, s, false, std::string::npos); }

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  append_escapes(out, s, true, std::string::npos);
  out += '"';
}

std::size_t append_escaped_prefix(std::string& out, std::string_view s, std::size_t limit, bool quoting) {
  return append_escapes(out, s, quoting, limit);
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace velto
