#include "common/quote.hpp"

#include <cstdio>

#include "common/utf8.hpp"

namespace velto {
namespace {

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void append_escapes(std::string& out, std::string_view s, bool quoting) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto byte = static_cast<unsigned char>(s[i]);
    // Printable ASCII, the bulk of every log line, needs no decoding.
    if (byte >= 0x20 && byte < 0x7F) {
      if (quoting && (byte == '"' || byte == '\\')) out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    char32_t c = 0;
    std::size_t len = utf8_sequence(s, i, c);
    char buf[16];
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_escape(c)) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(s, i, len);
        }
    }
    i += len;
  }
}

}  // namespace

bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || is_bidi_control(c);
}

void append_escaped(std::string& out, std::string_view s) { append_escapes(out, s, false); }

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  append_escapes(out, s, true);
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace velto
