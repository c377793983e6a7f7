/*
 * Checks how free text becomes a device id. One table feeds the same raw input to sanitize_id and
 * base_device_id, so the second has to clean its input too; the last test looks at the character
 * mapping alone, without trimming.
 */
#include "ids/ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto::ids {
namespace {

struct IdCase {
  std::string input;
  std::string sanitized;
  std::string base;
};

TEST(DeviceIds, CleanAndReduceEveryFormOfPathSegment) {
  // The suffix is cut after the cleaning: "-screen" is first trimmed to "screen", which has no
  // dash left to cut at. What remains is not trimmed again, so "a--screen" gives "a-".
  const IdCase cases[] = {
      {"", "default", "default"},
      {"-", "default", "default"},
      {"日本", "default", "default"},
      {"my phone!", "my-phone", "my-phone"},
      {"a--b", "a--b", "a--b"},
      {"--a--", "a", "a"},
      {"Phone_1", "Phone_1", "Phone_1"},
      {"café", "caf", "caf"},
      {"a/b", "a-b", "a-b"},
      {"desk-screen", "desk-screen", "desk"},
      {"desk-avatar", "desk-avatar", "desk"},
      {"desk-screen-screen", "desk-screen-screen", "desk-screen"},
      {"desk-SCREEN", "desk-SCREEN", "desk-SCREEN"},
      {"-screen", "screen", "screen"},
      {"a--screen", "a--screen", "a-"},
      {"x y-screen", "x-y-screen", "x-y"},
      {"default", "default", "default"},
      {" a b ", "a-b", "a-b"},
      {"-avatar-screen", "avatar-screen", "avatar"},
      {"😀x", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sanitize_id(c.input), c.sanitized);
    EXPECT_EQ(base_device_id(c.input), c.base);
  }
}

TEST(DeviceIds, MapGivesOneOutputCharacterPerInputCharacter) {
  std::string out = "keep:";
  map_id_chars("a é日😀-_Z", out);
  EXPECT_EQ(out, "keep:a-----_Z");
}

}  // namespace
}  // namespace velto::ids
