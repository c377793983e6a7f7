// The one way floats are written: shortest round-trip digits, plain notation
// for decimal exponents -5..15 (with ".0" on whole numbers), exponent
// notation with an explicit sign otherwise (1e+16, 1.5e-7).
#pragma once

#include <string>

namespace velto::json {

// Appends a finite float; NaN and infinities are the caller's business.
void append_f64(std::string& out, double value);

inline std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

}  // namespace velto::json
