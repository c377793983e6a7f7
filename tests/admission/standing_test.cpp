// What an address alone proves.
#include "admission/standing.hpp"

#include <gtest/gtest.h>

namespace velto::admission {
namespace {

using boost::asio::ip::make_address;

TEST(Standing, OnlyLoopbackAddressesAreThePc) {
  struct Case {
    const char* address;
    Standing expected;
  };
  const Case cases[] = {
      {"127.0.0.1", Standing::pc},
      {"127.255.0.9", Standing::pc},
      {"::1", Standing::pc},
      {"::ffff:127.0.0.1", Standing::stranger},
      {"192.168.1.20", Standing::stranger},
      {"fe80::1", Standing::stranger},
      {"fd00:77::1", Standing::stranger},
      {"0.0.0.0", Standing::stranger},
  };
  for (const auto& c : cases) EXPECT_EQ(standing_of(make_address(c.address)), c.expected) << c.address;
}

TEST(Standing, RaisedKeepsTheHigherStanding) {
  EXPECT_EQ(raised(Standing::stranger, Standing::known), Standing::known);
  EXPECT_EQ(raised(Standing::pc, Standing::stranger), Standing::pc);
  EXPECT_EQ(raised(Standing::known, Standing::pc), Standing::pc);
}

}  // namespace
}  // namespace velto::admission
