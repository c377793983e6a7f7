// What an address alone proves, and whose loopback sockets are the PC's.
#include "admission/standing.hpp"

#include <gtest/gtest.h>

#include <optional>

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

// The higher standing is tried on either side, so the result may not depend on argument order.
// Across the three lines pc ranks above both others, and known above stranger.
TEST(Standing, RaisedKeepsTheHigherStanding) {
  EXPECT_EQ(raised(Standing::stranger, Standing::known), Standing::known);
  EXPECT_EQ(raised(Standing::pc, Standing::stranger), Standing::pc);
  EXPECT_EQ(raised(Standing::known, Standing::pc), Standing::pc);
}

// The socket's owner can only confirm or take away what the address says: account 1000 owns the
// socket in the last row, yet a stranger's address stays a stranger. An unknown owner counts as a
// foreign one.
TEST(Standing, ThePcIsALoopbackPeerOfThePcsAccounts) {
  const PcAccounts user{.self = 1000};
  const PcAccounts sudo{.self = 0, .started_by = 1000};
  struct Case {
    const char* what;
    Standing address_says;
    std::optional<uid_t> owner;
    // A reference, so user and sudo have to outlive the table.
    const PcAccounts& accounts;
    Standing expected;
  };
  const Case cases[] = {
      {"Velto's own account", Standing::pc, 1000, user, Standing::pc},
      {"root", Standing::pc, 0, user, Standing::pc},
      {"another account", Standing::pc, 1001, user, Standing::stranger},
      {"nobody", Standing::pc, 65534, user, Standing::stranger},
      {"owner unknown", Standing::pc, std::nullopt, user, Standing::stranger},
      {"the sudo user of a root Velto", Standing::pc, 1000, sudo, Standing::pc},
      {"another account than sudo's", Standing::pc, 1001, sudo, Standing::stranger},
      {"an owner but not loopback", Standing::stranger, 1000, user, Standing::stranger},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(standing_at_accept(c.address_says, c.owner, c.accounts), c.expected) << c.what;
  }
}

// The text has to be a plain number from end to end. A lenient parser would read "10x" as 10 or
// wrap "-1" to the largest uid_t, and so name an account nobody meant. For self 1000 even a
// well-formed "1001" is ignored.
TEST(Standing, SudoCountsOnlyForARootVeltoAndOnlyAsANumber) {
  struct Case {
    uid_t self;
    const char* sudo_uid;
    std::optional<uid_t> started_by;
  };
  const Case cases[] = {
      {0, "1000", 1000}, {0, nullptr, std::nullopt}, {0, "", std::nullopt},        {0, "10x", std::nullopt},
      {0, "-1", std::nullopt}, {0, " 1000", std::nullopt}, {1000, "1001", std::nullopt},
  };
  for (const auto& c : cases) {
    const PcAccounts accounts = pc_accounts(c.self, c.sudo_uid);
    EXPECT_EQ(accounts.self, c.self);
    EXPECT_EQ(accounts.started_by, c.started_by) << (c.sudo_uid ? c.sudo_uid : "(unset)") << " as " << c.self;
  }
}

}  // namespace
}  // namespace velto::admission
