/*
 * Any text becomes an id of ASCII letters, digits, "_" and "-". sanitize_id() trims what
 * map_id_chars() produced, and base_device_id() cuts an owner suffix from that. Distinct texts can
 * meet in one id: "a b" and "a-b" both give "a-b".
 */
#include "ids/ids.hpp"

#include <cstddef>

namespace velto::ids {
namespace {

bool is_id_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Bytes of the UTF-8 sequence that begins with `lead`. A stray continuation
// byte counts as a character of its own, so no input is ever lost track of.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

void map_id_chars(std::string_view input, std::string& output) {
  std::size_t i = 0;
  while (i < input.size()) {
    auto lead = static_cast<unsigned char>(input[i]);
    if (lead < 0x80) {
      output.push_back(is_id_char(lead) ? static_cast<char>(lead) : '-');
      ++i;
      continue;
    }
    std::size_t length = sequence_length(lead);
    std::size_t taken = 1;
    // A sequence cut short ends at the first byte that does not continue it: E2 82 41 gives "-A",
    // so the letter survives.
    while (taken < length && i + taken < input.size() &&
           (static_cast<unsigned char>(input[i + taken]) & 0xC0) == 0x80) {
      ++taken;
    }
    output.push_back('-');
    i += taken;
  }
}

std::string sanitize_id(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  map_id_chars(text, mapped);
  auto first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return "default";
  auto last = mapped.find_last_not_of('-');
  return mapped.substr(first, last - first + 1);
}

std::string base_device_id(std::string_view text) {
  std::string id = sanitize_id(text);
  for (std::string_view suffix : {std::string_view("-screen"), std::string_view("-avatar")}) {
    // The id no longer starts with "-", so a match leaves at least one character; a bare "-screen"
    // arrives here as "screen".
    if (id.ends_with(suffix)) {
      id.resize(id.size() - suffix.size());
      // Without this, "cam-avatar-screen" would lose both suffixes instead of becoming
      // "cam-avatar".
      break;
    }
  }
  return id;
}

}  // namespace velto::ids
