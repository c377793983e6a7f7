#include "common/quote.hpp"

#include <utf8proc.h>

#include <cstdio>

#include "common/utf8.hpp"

namespace velto {
namespace {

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
  // By property rather than by list, so that what a newer Unicode adds is
  // covered the day the library knows it.
  const auto cp = static_cast<utf8proc_int32_t>(c);
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:  // controls
    case UTF8PROC_CATEGORY_CF:  // format: bidi controls, zero-width characters, tags
    case UTF8PROC_CATEGORY_CO:  // private use
    case UTF8PROC_CATEGORY_CN:  // unassigned and noncharacters
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      // Hangul fillers, variation selectors, the grapheme joiner: nothing a
      // reader sees, yet they make two texts look alike.
      return utf8proc_get_property(cp)->ignorable;
  }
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
