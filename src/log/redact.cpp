/*
 * Cuts the values of key parameters out of a text in one pass. redact_keys goes from one "=" to
 * the next, walks back over the name before it and asks names_key, which decodes that name as it
 * compares.
 */
#include "log/redact.hpp"

namespace velto::log {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '+' ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// What ends a value that a reader would still take as part of an address.
bool ends_value(char c) {
  auto u = static_cast<unsigned char>(c);
  return c == '&' || c == '#' || c == ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || u < 0x20 ||
         u == 0x7F;
}

}  // namespace

bool names_key(std::string_view raw) {
  std::string name;
  // A fourth decoded character already rules out "key", so a long name is not decoded to its end.
  for (std::size_t i = 0; i < raw.size() && name.size() <= 3; ++i) {
    char c = raw[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    }
    name += c;
  }
  return name == "key";
}

bool redact_keys(std::string_view text, std::string& out) {
  bool found = false;
  std::size_t copied = 0;  // text before this is in `out` already
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    std::size_t start = eq;
    while (start > 0 && is_name_char(text[start - 1])) --start;
    if (start == eq || !names_key(text.substr(start, eq - start))) continue;
    std::size_t end = eq + 1;
    while (end < text.size() && !ends_value(text[end])) ++end;
    // `text` must not be a view into `out`, which is emptied here while `text` is still being
    // copied.
    if (!found) out.clear();
    found = true;
    out.append(text, copied, eq + 1 - copied);
    out += redacted;
    copied = end;
    // In "key=a=b" the search goes on from the end of the value, so its second "=" is not looked
    // at.
    if (end > eq) eq = end - 1;  // the value may hold "=" of its own
  }
  if (found) out.append(text, copied);
  return found;
}

}  // namespace velto::log
