#include "assets/embedded.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velto::assets {
namespace {

TEST(Embedded, HoldsTheFilesByteForByte) {
  auto icon = find("static/favicon.png");
  ASSERT_TRUE(icon);
  std::ifstream in(std::string(VELTO_SOURCE_DIR) + "/assets/static/favicon.png", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(*icon, bytes.str());
  EXPECT_TRUE(find("tray/menu-3.png"));
  EXPECT_FALSE(find("tray/menu-4.png"));
}

}  // namespace
}  // namespace velto::assets
