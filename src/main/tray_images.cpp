/*
 * Finds PNG files embedded in the program, decodes them and scales them for the tray. A file that
 * is absent or does not decode comes back as an error.
 */
#include "main/tray_images.hpp"

#include <string>

#include "assets/embedded.hpp"

namespace velto::main {

Result<image::Rgba> tray_menu_icon(int index) {
  auto png = assets::find("tray/menu-" + std::to_string(index) + ".png");
  if (!png) return fail("valid embedded tray menu PNG");
  auto decoded = image::decode_png(*png);
  if (!decoded) return std::unexpected(std::move(decoded.error()).context("valid embedded tray menu PNG"));
  // A square image fills the 18 x 18; cutting 16 x 16 from (1, 1) then drops a rim one pixel wide.
  image::Rgba icon = image::crop(image::resize_to_fit(*decoded, 18, 18), 1, 1, 16, 16);
  for (std::size_t i = 0; i < icon.pixels.size(); i += 4) {
    // Alpha, the fourth byte, is never changed, so soft edges stay soft.
    if (icon.pixels[i + 3] == 0) continue;
    icon.pixels[i] = 200;
    icon.pixels[i + 1] = 209;
    icon.pixels[i + 2] = 220;
  }
  return icon;
}

Result<image::Rgba> tray_icon_image() {
  auto png = assets::find("static/favicon.png");
  if (!png) return fail("valid bundled tray icon");
  auto decoded = image::decode_png(*png);
  if (!decoded) return std::unexpected(std::move(decoded.error()).context("valid bundled tray icon"));
  return image::resize_to_fit(*decoded, 32, 32);
}

}  // namespace velto::main
