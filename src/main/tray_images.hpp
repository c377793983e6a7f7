// The tray's images, made once at start from the embedded PNG files.
#pragma once

#include "common/error.hpp"
#include "image/image.hpp"

namespace velto::main {

// Menu image i (0 open, 1 settings, 2 reset password, 3 exit): 16 x 16,
// every visible pixel recoloured to a light grey that reads on dark menus.
Result<image::Rgba> tray_menu_icon(int index);

// The application icon at 32 x 32.
Result<image::Rgba> tray_icon_image();

}  // namespace velto::main
