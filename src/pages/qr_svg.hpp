// A text as a QR code image: level M, 4-module quiet zone, at least 240
// pixels square, "#111827" modules on white.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velto::pages {

// Fails with "QR generation failed" when the text does not fit a symbol.
Result<std::string> render_qr_svg(std::string_view text);

}  // namespace velto::pages
