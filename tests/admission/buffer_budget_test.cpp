// The buffer budget's shares: per address, for strangers together, and the
// reserve that strangers cannot take.
#include "admission/buffer_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::admission {
namespace {

using boost::asio::ip::make_address;

constexpr BufferLimits limits{.total = 100, .per_address = 60, .strangers = 50, .per_stranger_address = 20};

const Holder peer_a{make_address("10.0.0.1")};
const Holder peer_b{make_address("10.0.0.2")};
const Holder peer_c{make_address("10.0.0.3")};

TEST(BufferBudget, TakesWithinTheLimitAndWakesWaitersWhenBytesComeBack) {
  BufferBudget budget(100);
  const auto& peer = peer_a;
  struct Step {
    const char* what;
    int take;  // > 0: try_take, < 0: give_back, 0: take 30 past the limit
    bool taken;
    std::size_t in_use;
  };
  const Step steps[] = {
      {"within", 60, true, 60},
      {"all or nothing", 50, false, 60},
      {"up to the limit", 40, true, 100},
      {"nothing past it", 1, false, 100},
      {"an answer that exists goes past it", 0, true, 130},
      {"back", -70, true, 60},
      {"room again", 40, true, 100},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    bool taken = true;
    if (s.take > 0) taken = budget.try_take(peer, static_cast<std::size_t>(s.take));
    if (s.take < 0) budget.give_back(peer, static_cast<std::size_t>(-s.take));
    if (s.take == 0) budget.take(peer, 30);
    EXPECT_EQ(taken, s.taken);
    EXPECT_EQ(budget.in_use(), s.in_use);
  }
  EXPECT_TRUE(budget.spent(peer));

  std::vector<std::string> woken;
  budget.when_free(peer, 10, [&] { woken.push_back("first"); });
  budget.when_free(peer, 10, [&] { woken.push_back("second"); });
  EXPECT_TRUE(woken.empty());
  budget.give_back(peer, 20);
  EXPECT_EQ(woken, (std::vector<std::string>{"first", "second"}));
  budget.when_free(peer, 20, [&] { woken.push_back("at once"); });
  EXPECT_EQ(woken.back(), "at once");
}

// One address holds at most its share; the rest of the budget stays for
// the others, and an address at its share is woken by its own bytes only.
TEST(BufferBudget, OnePeerAddressHoldsAtMostItsShare) {
  BufferBudget budget(BufferLimits{.total = 100, .per_address = 40, .strangers = 100, .per_stranger_address = 40});
  struct Step {
    const char* what;
    const Holder* peer;
    int take;  // > 0: try_take, < 0: give_back, 0: take 10 past the share
    bool taken;
    std::size_t held;  // by the step's peer after it
    std::size_t in_use;
  };
  const Step steps[] = {
      {"within the share", &peer_a, 30, true, 30, 30},
      {"all or nothing within the share", &peer_a, 20, false, 30, 30},
      {"another address still takes", &peer_b, 20, true, 20, 50},
      {"up to the share", &peer_a, 10, true, 40, 60},
      {"nothing past it", &peer_a, 1, false, 40, 60},
      {"an answer that exists goes past it", &peer_a, 0, true, 50, 70},
      {"the other up to its share", &peer_b, 20, true, 40, 90},
      {"a third within its share but not the budget", &peer_c, 20, false, 0, 90},
      {"a third within both", &peer_c, 10, true, 10, 100},
      {"all back: the address is forgotten", &peer_a, -50, true, 0, 50},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    bool taken = true;
    if (s.take > 0) taken = budget.try_take(*s.peer, static_cast<std::size_t>(s.take));
    if (s.take < 0) budget.give_back(*s.peer, static_cast<std::size_t>(-s.take));
    if (s.take == 0) budget.take(*s.peer, 10);
    EXPECT_EQ(taken, s.taken);
    EXPECT_EQ(budget.held_by(s.peer->address), s.held);
    EXPECT_EQ(budget.in_use(), s.in_use);
  }

  // b at its share, c blocked by the budget: a takes 40 more, so 90 in use.
  ASSERT_TRUE(budget.try_take(peer_a, 40));
  EXPECT_TRUE(budget.spent(peer_a));
  EXPECT_TRUE(budget.spent(peer_b));
  EXPECT_FALSE(budget.spent(peer_c));
  std::vector<std::string> woken;
  budget.when_free(peer_a, 10, [&] { woken.push_back("a"); });
  budget.when_free(peer_c, 20, [&] { woken.push_back("c"); });
  budget.when_free(peer_b, 1, [&] { woken.push_back("b"); });
  EXPECT_TRUE(woken.empty());
  budget.give_back(peer_b, 10);  // 80 in use
  EXPECT_EQ(woken, (std::vector<std::string>{"c", "b"})) << "a still holds its share";
  budget.give_back(peer_a, 10);
  EXPECT_EQ(woken.back(), "a");
  budget.when_free(peer_a, 10, [&] { woken.push_back("at once"); });
  EXPECT_EQ(woken.back(), "at once");
}

Holder stranger(int n) {
  return {make_address("fd00:77::" + std::to_string(n)), Standing::stranger};
}

TEST(BufferBudget, StrangersFromAnyNumberOfAddressesLeaveTheReserve) {
  BufferBudget budget(limits);
  int refused_at = 0;
  for (int n = 1; n <= 40; ++n) {
    if (!budget.try_take(stranger(n), 20)) {
      refused_at = n;
      break;
    }
  }
  EXPECT_EQ(refused_at, 3) << "two addresses hold 40 of the strangers' 50";
  EXPECT_TRUE(budget.try_take(stranger(3), 10));
  EXPECT_FALSE(budget.try_take(stranger(4), 1));
  EXPECT_TRUE(budget.spent(stranger(99)));

  const Holder pc = Holder::of(make_address("127.0.0.1"));
  const Holder known{make_address("192.168.1.9"), Standing::known};
  EXPECT_FALSE(budget.spent(pc));
  EXPECT_TRUE(budget.try_take(known, 50)) << "the reserve is the known clients' too";
  EXPECT_FALSE(budget.try_take(pc, 1)) << "but the total bounds everyone";
  EXPECT_EQ(budget.in_use(), 100u);
  EXPECT_EQ(budget.held_by_strangers(), 50u);
}

TEST(BufferBudget, SharesPerAddressByStanding) {
  BufferBudget budget(limits);
  const auto address = make_address("192.168.1.9");
  EXPECT_TRUE(budget.try_take({address, Standing::stranger}, 20));
  EXPECT_FALSE(budget.try_take({address, Standing::stranger}, 1));
  EXPECT_TRUE(budget.try_take({address, Standing::known}, 40)) << "a known client's share is larger";
  EXPECT_FALSE(budget.try_take({address, Standing::known}, 1));
  const Holder pc = Holder::of(make_address("127.0.0.2"));
  EXPECT_TRUE(budget.try_take(pc, 40)) << "the PC has no share of its own";
}

TEST(BufferBudget, WakesOnlyWaitersTheBytesLetInAndForgetsCancelledOnes) {
  BufferBudget budget(limits);
  ASSERT_TRUE(budget.try_take(stranger(1), 20));
  ASSERT_TRUE(budget.try_take(stranger(2), 20));
  ASSERT_TRUE(budget.try_take(stranger(3), 10));  // strangers' share spent
  std::vector<std::string> woken;
  auto same = budget.when_free(stranger(1), 5, [&] { woken.push_back("same address"); });
  auto other = budget.when_free(stranger(4), 15, [&] { woken.push_back("other address"); });
  auto gone = budget.when_free(stranger(5), 5, [&] { woken.push_back("cancelled"); });
  EXPECT_NE(same, 0u);
  EXPECT_EQ(budget.waiting(), 3u);
  budget.cancel(gone);
  budget.cancel(gone);  // twice: ignored
  budget.give_back(stranger(2), 20);
  EXPECT_EQ(woken, std::vector<std::string>{"other address"});
  budget.cancel(other);  // already woken: ignored
  budget.give_back(stranger(1), 20);
  EXPECT_EQ(woken, (std::vector<std::string>{"other address", "same address"}));
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.when_free(stranger(6), 1, [&] { woken.push_back("at once"); }), 0u);
  EXPECT_EQ(woken.back(), "at once");
}

TEST(BufferBudget, AnswersThatExistMayGoPastAndAreGivenBackWithTheirHolder) {
  BufferBudget budget(limits);
  budget.take(stranger(1), 70);
  EXPECT_EQ(budget.held_by_strangers(), 70u);
  EXPECT_TRUE(budget.spent(stranger(2)));
  budget.give_back(stranger(1), 70);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.held_by_strangers(), 0u);
  EXPECT_EQ(budget.held_by(stranger(1).address), 0u);
}

}  // namespace
}  // namespace velto::admission
