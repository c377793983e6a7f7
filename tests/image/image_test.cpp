/*
 * Checks the image helpers on small generated pictures: a PNG comes back from encoding and
 * decoding with the same pixels, and resizing and cropping give the expected sizes and colours.
 */
#include "image/image.hpp"

#include <gtest/gtest.h>

namespace velto::image {
namespace {

Rgba solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  Rgba img{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b, a});
  return img;
}

TEST(Png, RoundTripsPixelsAndRefusesGarbage) {
  Rgba img = solid(3, 2, 10, 20, 30, 40);
  // One pixel in the last column and row differs, so a picture with misplaced pixels would not
  // compare equal.
  img.at(2, 1)[0] = 255;
  auto bytes = encode_png(img);
  ASSERT_TRUE(bytes);
  auto back = decode_png(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->pixels, img.pixels);
  EXPECT_FALSE(decode_png("not a png"));
  EXPECT_FALSE(decode_png(bytes->substr(0, bytes->size() / 2)));
}

TEST(Resize, FitsWithinTheBoxKeepingProportions) {
  struct Case {
    std::uint32_t w, h, box_w, box_h, out_w, out_h;
  };
  // The smaller ratio scales both sides: 100x50 into 32x32 takes 0.32 and gives 32x16. For 10x1000
  // it is 0.032, so the width would be 0.32 and is held at 1.
  for (const auto& c : {Case{256, 256, 32, 32, 32, 32}, Case{64, 64, 18, 18, 18, 18}, Case{100, 50, 32, 32, 32, 16},
                        Case{10, 1000, 32, 32, 1, 32}}) {
    Rgba out = resize_to_fit(solid(c.w, c.h, 0, 0, 0, 255), c.box_w, c.box_h);
    EXPECT_EQ(out.width, c.out_w);
    EXPECT_EQ(out.height, c.out_h);
  }
}

TEST(Resize, KeepsAFlatColourFlat) {
  Rgba out = resize_to_fit(solid(64, 64, 200, 100, 50, 255), 18, 18);
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    EXPECT_EQ(out.pixels[i], 200);
    EXPECT_EQ(out.pixels[i + 3], 255);
  }
}

TEST(Crop, TakesTheRegionClampedToTheImage) {
  Rgba img = solid(18, 18, 0, 0, 0, 0);
  img.at(1, 1)[0] = 7;
  Rgba mid = crop(img, 1, 1, 16, 16);
  EXPECT_EQ(mid.width, 16u);
  EXPECT_EQ(mid.at(0, 0)[0], 7);
  // From 10 on, only 8 of the 18 columns and rows remain, so the result shrinks instead of being
  // padded.
  Rgba edge = crop(img, 10, 10, 16, 16);
  EXPECT_EQ(edge.width, 8u);
  EXPECT_EQ(edge.height, 8u);
}

}  // namespace
}  // namespace velto::image
