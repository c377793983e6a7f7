/*
 * Formats a double by taking the shortest round-trip digits from std::to_chars, splitting them
 * from the exponent and laying them out again in plain or exponent notation.
 */
#include "json/float_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velto::json {

void append_f64(std::string& out, double value) {
  // Testing the sign bit instead of comparing with zero keeps the sign of negative zero, which
  // becomes "-0.0".
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0.0) {
    out += "0.0";
    return;
  }

  // Scientific form gives the shortest digits and the exponent of the first
  // one, e.g. "1.5e-07"; the layout is ours.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // Copied to a string because atoi needs a terminator; "-07" gives -7.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        // 1500.0 has digits "15" and exponent 3, so two zeros fill up to four places: "1500.0".
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        // 12.5 has digits "125" and exponent 1, so the point goes after two digits.
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      // 0.0015 has exponent -3, so two zeros precede "15".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }

  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(std::abs(exponent));
}

}  // namespace velto::json
