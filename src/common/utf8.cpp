/*
 * Checks, repairs, decodes and encodes UTF-8. The three functions that read bytes share one
 * scanner, which judges the sequence at a single position and answers its length, or 0 for an
 * ill-formed one. Callers step by that length, so the next position is again the start of a
 * sequence.
 */
#include "common/utf8.hpp"

namespace velto {
namespace {

// Length of the well-formed sequence that starts at bytes[i], or 0 when the
// sequence is ill-formed; `valid_prefix` is then how many bytes belong to
// the maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t& valid_prefix) {
  // A position past the end reads as -1, which lies below every continuation range, so a sequence
  // cut off by the end is ill-formed without a separate check.
  auto at = [&](std::size_t k) -> int {
    return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : -1;
  };
  int b = at(i);
  std::size_t len;
  int lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b < 0x80) {
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // The narrowed second byte shuts out overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4).
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    valid_prefix = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    int c = at(i + k);
    int l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      // For E2 82 41 this is 2: the broken pair becomes one replacement character and 41 is read
      // afresh as "A".
      valid_prefix = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t prefix = 0;
    std::size_t len = sequence_length(bytes, i, prefix);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    std::size_t len = sequence_length(bytes, i, prefix);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  return out;
}

std::size_t utf8_sequence(std::string_view bytes, std::size_t at, char32_t& code_point) {
  std::size_t prefix = 0;
  std::size_t len = sequence_length(bytes, at, prefix);
  if (len == 0) return 0;
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[at + k])); };
  static constexpr char32_t lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = byte(0) & lead_mask[len];
  // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  code_point = cp;
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace velto
