/*
 * Renders short texts as QR codes and checks the SVG as plain text: its pixel size, its layers and
 * the longest input it takes.
 */
#include "pages/qr_svg.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace velto::pages {
namespace {

// If the pattern does not match, the groups are empty and stoi throws, which also fails the test.
int svg_size(const std::string& svg) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re(<svg [^>]*width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(m[1], m[3]);
  EXPECT_EQ(m[1], m[4]);
  return std::stoi(m[1]);
}

TEST(QrSvg, SizeFollowsTheSymbolVersionAndNeverFallsBelow240) {
  struct Case {
    std::string text;
    int pixels;  // (modules + 8) * unit
  };
  // The unit is the smallest whole number of pixels that reaches 240: for 29 modules, 8 gives 232
  // and 9 gives 261.
  const Case cases[] = {
      {"A", 261},                                  // version 1: 21 + 8 modules of 9 px
      {std::string(60, 'x'), 246},                 // version 4: 33 + 8 of 6
      {std::string(2331, 'z'), 185 * 2},           // version 40, full: 177 + 8 of 2
  };
  for (const auto& c : cases) {
    auto svg = render_qr_svg(c.text);
    ASSERT_TRUE(svg) << c.text.size();
    EXPECT_EQ(svg_size(*svg), c.pixels) << c.text.size();
  }
}

TEST(QrSvg, DocumentFormAndColours) {
  auto svg = render_qr_svg("velto");
  ASSERT_TRUE(svg);
  EXPECT_TRUE(svg->starts_with("<?xml version=\"1.0\""));
  EXPECT_NE(svg->find("standalone=\"yes\""), std::string::npos);
  EXPECT_NE(svg->find("xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\""), std::string::npos);
  EXPECT_NE(svg->find("shape-rendering=\"crispEdges\""), std::string::npos);
  const auto rect = svg->find("<rect x=\"0\" y=\"0\" width=\"261\" height=\"261\" fill=\"#ffffff\"/>");
  // Four quiet modules of 9 px put the first dark module at 36.
  const auto path = svg->find("<path fill=\"#111827\" d=\"M36 36h");  // the finder corner past the quiet zone
  EXPECT_NE(rect, std::string::npos);
  EXPECT_NE(path, std::string::npos);
  // SVG paints in document order, so the background has to come first.
  EXPECT_LT(rect, path);
}

TEST(QrSvg, TooLongOrBinaryInput) {
  // One byte more than the full version 40 symbol above.
  auto too_long = render_qr_svg(std::string(2332, 'z'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "QR generation failed");
  // Digits pack tighter than general text: more of them fit.
  EXPECT_TRUE(render_qr_svg(std::string(5000, '7')));
  // The explicit length keeps the zero byte and what follows it.
  EXPECT_TRUE(render_qr_svg(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace velto::pages
