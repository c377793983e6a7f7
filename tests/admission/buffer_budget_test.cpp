// The buffer budget's shares: per stranger address and address group, for
// strangers together, per known holder and for the known together, and the
// PC's reserve that nobody else can take.
#include "admission/buffer_budget.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace velto::admission {
namespace {

using boost::asio::ip::make_address;

// As the real ones stand to each other: reserve, known and strangers fit
// in the total side by side.
constexpr BufferLimits limits{.total = 100,
                              .pc_reserve = 20,
                              .known = 40,
                              .per_known = 30,
                              .strangers = 40,
                              .per_stranger_group = 30,
                              .per_stranger_address = 20};

const Holder peer_a{make_address("10.0.0.1")};
const Holder peer_b{make_address("10.0.0.2")};
const Holder peer_c{make_address("10.0.0.3")};

TEST(BufferBudget, TakesWithinTheLimitAndWakesWaitersWhenBytesComeBack) {
  BufferBudget budget(100);
  const auto& peer = peer_a;
  struct Step {
    const char* what;
    int take;  // > 0: try_take, < 0: give_back
    bool taken;
    std::size_t in_use;
  };
  const Step steps[] = {
      {"within", 60, true, 60},
      {"all or nothing", 50, false, 60},
      {"up to the limit", 40, true, 100},
      {"nothing past it", 1, false, 100},
      {"back", -40, true, 60},
      {"room again", 40, true, 100},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    bool taken = true;
    if (s.take > 0) taken = budget.try_take(peer, static_cast<std::size_t>(s.take));
    if (s.take < 0) budget.give_back(peer, static_cast<std::size_t>(-s.take));
    EXPECT_EQ(taken, s.taken);
    EXPECT_EQ(budget.in_use(), s.in_use);
  }
  EXPECT_TRUE(budget.spent(peer));
  budget.give_back(peer, 20);
  ASSERT_TRUE(budget.try_take(peer, 20));

  std::vector<std::string> woken;
  const auto first = budget.when_free(peer, 10, [&] { woken.push_back("first"); });
  const auto second = budget.when_free(peer, 10, [&] { woken.push_back("second"); });
  EXPECT_TRUE(woken.empty());
  budget.give_back(peer, 20);
  EXPECT_EQ(woken, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(budget.try_take(peer, 10, first));
  budget.cancel(second);  // its connection ended before it took
  budget.when_free(peer, 10, [&] { woken.push_back("at once"); });
  EXPECT_EQ(woken.back(), "at once");
}

// One address holds at most its share; the rest of the budget stays for
// the others, and an address at its share is woken by its own bytes only.
TEST(BufferBudget, OnePeerAddressHoldsAtMostItsShare) {
  BufferBudget budget(BufferLimits{.total = 100,
                                   .pc_reserve = 0,
                                   .known = 100,
                                   .per_known = 100,
                                   .strangers = 100,
                                   .per_stranger_group = 100,
                                   .per_stranger_address = 40});
  struct Step {
    const char* what;
    const Holder* peer;
    int take;  // > 0: try_take, < 0: give_back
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
      {"an answer of ten more is refused as well", &peer_a, 10, false, 40, 60},
      {"the other up to its share", &peer_b, 20, true, 40, 80},
      {"a third within its share but not the budget", &peer_c, 30, false, 0, 80},
      {"a third within both", &peer_c, 20, true, 20, 100},
      {"all back: the address is forgotten", &peer_a, -40, true, 0, 60},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    bool taken = true;
    if (s.take > 0) taken = budget.try_take(*s.peer, static_cast<std::size_t>(s.take));
    if (s.take < 0) budget.give_back(*s.peer, static_cast<std::size_t>(-s.take));
    EXPECT_EQ(taken, s.taken);
    EXPECT_EQ(budget.held_by(s.peer->address), s.held);
    EXPECT_EQ(budget.in_use(), s.in_use);
  }

  // b at its share, c blocked by the budget: a takes 40 again, c gives 10
  // back, so 90 in use.
  ASSERT_TRUE(budget.try_take(peer_a, 40));
  budget.give_back(peer_c, 10);
  EXPECT_TRUE(budget.spent(peer_a));
  EXPECT_TRUE(budget.spent(peer_b));
  EXPECT_FALSE(budget.spent(peer_c));
  std::vector<std::string> woken;
  budget.when_free(peer_a, 10, [&] { woken.push_back("a"); });
  const auto c = budget.when_free(peer_c, 20, [&] { woken.push_back("c"); });
  budget.when_free(peer_b, 1, [&] { woken.push_back("b"); });
  EXPECT_TRUE(woken.empty());
  budget.give_back(peer_b, 10);  // 80 in use
  EXPECT_EQ(woken, std::vector<std::string>{"c"})
      << "c waited for the budget first: b's share has room, the budget not beside c's 20";
  budget.give_back(peer_a, 10);
  EXPECT_EQ(woken, (std::vector<std::string>{"c", "b"})) << "a's share has room, the budget not beside b's 1";
  budget.cancel(c);  // its connection ended before it took
  EXPECT_EQ(woken, (std::vector<std::string>{"c", "b", "a"}));
  budget.when_free(peer_c, 10, [&] { woken.push_back("at once"); });
  EXPECT_EQ(woken.back(), "at once");
}

// Strangers in one /64, and in /64s of their own.
Holder stranger(int n) {
  return {make_address("fd00:77::" + std::to_string(n)), Standing::stranger};
}
Holder stranger_elsewhere(int n) {
  return {make_address("fd00:" + std::to_string(100 + n) + "::1"), Standing::stranger};
}

TEST(BufferBudget, StrangersFromAnyNumberOfAddressesLeaveTheReserveAndTheKnown) {
  BufferBudget budget(limits);
  int refused_at = 0;
  for (int n = 1; n <= 40; ++n) {
    if (!budget.try_take(stranger_elsewhere(n), 20)) {
      refused_at = n;
      break;
    }
  }
  EXPECT_EQ(refused_at, 3) << "two addresses hold 40 of the strangers' 40";
  EXPECT_TRUE(budget.spent(stranger_elsewhere(99)));
  EXPECT_FALSE(budget.own_share_spent(stranger_elsewhere(99))) << "its own share is untouched";
  EXPECT_TRUE(budget.own_share_spent(stranger_elsewhere(1)));

  const Holder pc = Holder::of(make_address("127.0.0.1"));
  const Holder phone{make_address("192.168.1.9"), Standing::known, "phone"};
  const Holder admin{make_address("192.168.1.9"), Standing::known, "session"};
  EXPECT_FALSE(budget.spent(pc));
  EXPECT_TRUE(budget.try_take(phone, 30)) << "strangers cannot spend what a known holder may take";
  EXPECT_FALSE(budget.try_take(phone, 1)) << "a known holder's own bound";
  EXPECT_TRUE(budget.try_take(admin, 10)) << "another proof at the same address is another holder";
  EXPECT_FALSE(budget.try_take(admin, 1)) << "the known class's bound";
  EXPECT_TRUE(budget.try_take(pc, 20)) << "the PC's reserve is there";
  EXPECT_FALSE(budget.try_take(pc, 1)) << "and the total bounds everyone";
  EXPECT_EQ(budget.in_use(), 100u);
  EXPECT_EQ(budget.held_by_strangers(), 40u);
  EXPECT_EQ(budget.held_by_known(), 40u);
}

TEST(BufferBudget, NobodyButThePcTakesItsReserve) {
  BufferBudget budget(BufferLimits{.total = 100,
                                   .pc_reserve = 30,
                                   .known = 100,
                                   .per_known = 100,
                                   .strangers = 100,
                                   .per_stranger_group = 100,
                                   .per_stranger_address = 100});
  const Holder known{make_address("192.168.1.9"), Standing::known};
  EXPECT_TRUE(budget.try_take(known, 40));
  EXPECT_TRUE(budget.try_take(stranger(1), 30));
  EXPECT_FALSE(budget.try_take(stranger(1), 1));
  EXPECT_FALSE(budget.try_take(known, 1));
  EXPECT_TRUE(budget.try_take(Holder::of(make_address("::1")), 30));
}

// The server's own figures. Each claim of a configured source makes one
// more phone's credential, so a first pairer is as many phones as it
// claims: at their bound they leave a session its profile import (the
// largest body, 2 MiB, with its head) and another paired phone its offer;
// only the phones' part of the known class ends with them. Sessions and
// the receiver at their bound leave a phone its offer the same way.
TEST(BufferBudget, PhonesAndSessionsAtTheirBoundsCannotLockEachOtherOut) {
  constexpr std::size_t import = 2 * 1024 * 1024 + 64 * 1024, offer = 128 * 1024;
  struct Case {
    const char* what;
    int phones, sessions;  // holders that take until they are refused, in this order
    bool import_taken, offer_taken;
  };
  const Case cases[] = {
      {"a first pairer's seven claims", 7, 0, true, true},
      {"claims enough to fill the phones' part", 24, 0, true, false},
      {"sessions and the receiver filling theirs", 0, 8, false, true},
      {"both parts filled", 24, 8, false, false},
  };
  const auto lan = make_address("192.168.1.30");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BufferBudget budget(BufferLimits{});
    auto fill = [&](const std::string& name, int holders) {
      for (int i = 0; i < holders; ++i) {
        const Holder holder{lan, Standing::known, name + std::to_string(i)};
        while (budget.try_take(holder, 64 * 1024)) {
        }
      }
    };
    fill("owner:source-", c.phones);
    fill("session:", c.sessions);
    EXPECT_EQ(budget.try_take({lan, Standing::known, "session:admin"}, import), c.import_taken) << "a session's import";
    EXPECT_EQ(budget.try_take({make_address("192.168.1.31"), Standing::known, "owner:garden"}, offer), c.offer_taken)
        << "a paired phone's offer";
    EXPECT_LE(budget.held_by_known(), BufferLimits{}.known);
  }
}

TEST(BufferBudget, SharesByStandingAndAddressGroup) {
  BufferBudget budget(limits);
  struct Step {
    const char* what;
    Holder holder;
    std::size_t n;
    bool taken;
  };
  const auto lan = make_address("192.168.1.9");
  const Step steps[] = {
      {"a stranger address up to its share", stranger(1), 20, true},
      {"not past it", stranger(1), 1, false},
      {"its /64 holds at most its share", stranger(2), 20, false},
      {"what is left of it", stranger(2), 10, true},
      {"a known holder has its own bound", {lan, Standing::known}, 30, true},
      {"up to it", {lan, Standing::known}, 1, false},
      {"a stranger at that address takes the rest of its class", {lan, Standing::stranger}, 10, true},
      {"the PC has no share of its own", Holder::of(make_address("127.0.0.2")), 30, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(budget.try_take(s.holder, s.n), s.taken);
  }
  EXPECT_EQ(budget.held_by_group(stranger(7).address), 30u);
  EXPECT_EQ(budget.held_by(stranger(2)), 10u);
}

TEST(BufferBudget, WakesOnlyWaitersTheBytesLetInAndForgetsCancelledOnes) {
  BufferBudget budget(limits);
  ASSERT_TRUE(budget.try_take(stranger_elsewhere(1), 20));
  ASSERT_TRUE(budget.try_take(stranger_elsewhere(2), 20));  // strangers' share spent
  std::vector<std::string> woken;
  auto same = budget.when_free(stranger_elsewhere(1), 5, [&] { woken.push_back("same address"); });
  auto other = budget.when_free(stranger_elsewhere(4), 15, [&] { woken.push_back("other address"); });
  auto gone = budget.when_free(stranger_elsewhere(5), 5, [&] { woken.push_back("cancelled"); });
  EXPECT_NE(same, 0u);
  EXPECT_EQ(budget.waiting(), 3u);
  budget.cancel(gone);
  budget.cancel(gone);  // twice: ignored
  budget.give_back(stranger_elsewhere(2), 20);
  EXPECT_EQ(woken, std::vector<std::string>{"other address"});
  budget.cancel(other);  // already woken: ignored
  budget.give_back(stranger_elsewhere(1), 20);
  EXPECT_EQ(woken, (std::vector<std::string>{"other address", "same address"}));
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.when_free(stranger(6), 1, [&] { woken.push_back("at once"); }), 0u);
  EXPECT_EQ(woken.back(), "at once");
}

// Strangers at their bound together: a stranger of a smaller group makes
// room by shedding a connection of the group holding the most, never for a
// holder past its own share; a group's busiest address gives for a lighter
// neighbour.
TEST(BufferBudget, AStrangerOfASmallerGroupShedsFromTheGroupHoldingTheMost) {
  BufferBudget budget(limits);
  const Holder a1{make_address("fd00:101::1"), Standing::stranger};
  const Holder a2{make_address("fd00:101::2"), Standing::stranger};
  const Holder b = stranger_elsewhere(2);
  const Holder newcomer = stranger_elsewhere(3);
  ASSERT_TRUE(budget.try_take(a1, 20));
  ASSERT_TRUE(budget.try_take(a2, 10));
  ASSERT_TRUE(budget.try_take(b, 10));  // strangers' 40 held: 30 by one /64, 10 by another
  std::vector<std::string> shed;
  budget.shed_with(a1, [&] { shed.push_back("a1"); });
  const auto a2_shed = budget.shed_with(a2, [&] { shed.push_back("a2"); });
  budget.shed_with(b, [&] { shed.push_back("b"); });
  budget.shed_with(newcomer, [&] { shed.push_back("newcomer"); });
  EXPECT_EQ(budget.shed_with(Holder::of(make_address("::1")), [] {}), 0u) << "only strangers are shed";

  struct Step {
    const char* what;
    Holder asker;
    std::size_t n;
    std::vector<std::string> shed;
  };
  const Step steps[] = {
      {"the group holding the most is past its own share: its busiest address gives", a2, 1, {"a1"}},
      {"a smaller group sheds from the largest one with a connection to shed", newcomer, 5, {"a1", "b"}},
      {"nothing left to shed", newcomer, 5, {"a1", "b"}},
  };
  budget.stop_shedding(a2, a2_shed);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_FALSE(budget.try_take(s.asker, s.n));
    EXPECT_EQ(shed, s.shed);
  }
  budget.give_back(a1, 20);
  EXPECT_TRUE(budget.try_take(newcomer, 5)) << "the shed connection's bytes came back";
}

// Shedding only ever takes from a group that is both larger than the
// asker's and past a small fair part of a group's share: a new phone's few
// KiB are not a target however many tiny groups fill the class.
TEST(BufferBudget, NoGroupBelowAFairPartIsShedForAnother) {
  constexpr std::size_t group_share = 320;
  constexpr std::size_t floor = group_share / policy::stranger_shed_floor_parts;
  struct Case {
    const char* what;
    std::size_t victim_holds;
    std::size_t asker_holds;
    std::size_t others;  // groups besides, each holding `each`
    std::size_t each;
    bool shed;
  };
  const Case cases[] = {
      // Two groups under the part hold the class together: the larger gives way.
      {"the larger of two groups holding little", floor - 1, floor - 2, 0, 0, true},
      {"a group at the fair part, more than the asker's", floor, floor - 2, 0, 0, true},
      {"a large group, more than the asker's", 5 * floor, floor, 0, 0, true},
      {"a large group holding as much as the asker's", 5 * floor, 5 * floor, 0, 0, false},
      // Many groups just under the part: the most holding of them still gives way.
      {"the most of many groups each under the part", floor - 1, floor - 2, 20, floor - 2, true},
      {"a group under half of what groups hold on average", floor / 4, 1, 20, floor - 2, false},
  };
  for (const auto& c : cases) {
    BufferBudget budget(BufferLimits{.total = 1000,
                                     .pc_reserve = 0,
                                     .known = 100,
                                     .per_known = 100,
                                     .strangers = c.victim_holds + c.asker_holds + c.others * c.each,
                                     .per_stranger_group = group_share,
                                     .per_stranger_address = group_share});
    const Holder victim{make_address("192.168.50.30"), Standing::stranger};
    const Holder asker{make_address("fd00:9::1"), Standing::stranger};
    ASSERT_TRUE(budget.try_take(victim, c.victim_holds)) << c.what;
    ASSERT_TRUE(budget.try_take(asker, c.asker_holds)) << c.what;
    for (std::size_t i = 0; i < c.others; ++i) {
      const Holder other{make_address("192.168.51." + std::to_string(i + 1)), Standing::stranger};
      ASSERT_TRUE(budget.try_take(other, c.each)) << c.what;
    }
    bool shed = false;
    budget.shed_with(victim, [&] { shed = true; });
    budget.shed_with(asker, [] {});
    EXPECT_FALSE(budget.try_take(asker, 1)) << c.what;
    EXPECT_EQ(shed, c.shed) << c.what;
  }
}

// A stranger within its own address's share gets in when its group's share
// or the strangers' bound is spent: the group holding the most, if another,
// else its own group gives, each a connection of its address holding the
// most (not its oldest), never the asker's own address, nor one holding no
// more than the asker's or below a fair part.
TEST(BufferBudget, ANeighbourInASpentGroupShedsItsGroupsBusiestAddress) {
  constexpr std::size_t group_share = 320;
  constexpr std::size_t floor = group_share / policy::stranger_shed_floor_parts;
  struct Held {
    const char* address;
    std::size_t bytes;
    bool offered = true;  // a connection of it to shed; else its bytes are a shed connection's, still closing
  };
  struct Case {
    const char* what;
    std::size_t strangers;       // the class's bound
    std::vector<Held> held;      // in this order
    const char* asker;
    std::size_t n;
    const char* shed;            // the address whose connection is shed, if any
  };
  const Case cases[] = {
      {"its group spent: the busiest address of it gives",
       1000, {{"fd00:77::1", 120}, {"fd00:77::2", 200}}, "fd00:77::200", 8, "fd00:77::2"},
      {"the class spent, its own group holding the most: its busiest address gives",
       330, {{"fd00:77::1", 100}, {"fd00:77::2", 200}, {"192.168.9.9", 30}}, "fd00:77::200", 8, "fd00:77::2"},
      {"the class spent, another group holding more: that group's busiest address, not its oldest",
       285, {{"fd00:88::1", 60}, {"fd00:88::2", 190}, {"fd00:77::1", 30}}, "fd00:77::200", 8, "fd00:88::2"},
      {"its own address at its share: nothing",
       1000, {{"fd00:77::1", 120}, {"fd00:77::200", 200}}, "fd00:77::200", 8, nullptr},
      {"the asker the busiest of its group: nothing",
       1000, {{"fd00:77::1", 120}, {"fd00:77::2", 200}}, "fd00:77::2", 8, nullptr},
      {"a neighbour holding as much as the busiest: nothing",
       1000, {{"fd00:77::1", 160}, {"fd00:77::2", 160}}, "fd00:77::1", 8, nullptr},
      {"the group holding the most, its only address to shed below a fair part: nothing",
       235, {{"fd00:88::1", 190, false}, {"fd00:88::2", floor - 1}, {"fd00:77::1", 30}}, "fd00:77::200", 8, nullptr},
      {"the busiest address below a fair part: nothing",
       1000, {{"fd00:77::1", floor - 1}, {"fd00:77::2", floor - 1}}, "fd00:77::200", group_share, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BufferBudget budget(BufferLimits{.total = 4000,
                                     .pc_reserve = 0,
                                     .known = 1000,
                                     .per_known = 1000,
                                     .strangers = c.strangers,
                                     .per_stranger_group = group_share,
                                     .per_stranger_address = 200});
    std::vector<std::string> shed;
    for (const auto& h : c.held) {
      const Holder holder{make_address(h.address), Standing::stranger};
      ASSERT_TRUE(budget.try_take(holder, h.bytes));
      if (h.offered) budget.shed_with(holder, [&shed, a = std::string(h.address)] { shed.push_back(a); });
    }
    const Holder asker{make_address(c.asker), Standing::stranger};
    budget.shed_with(asker, [&shed, a = std::string(c.asker)] { shed.push_back(a + " (the asker)"); });
    EXPECT_FALSE(budget.try_take(asker, c.n));
    EXPECT_EQ(shed, c.shed ? std::vector<std::string>{c.shed} : std::vector<std::string>{});
  }
}

// A group's waiters take their turn by what their address held, the least
// first: what the shed connection gives back wakes the neighbour before
// the flood's addresses, whenever they began to wait, and while it waits
// for more than has come back, those addresses neither take afresh nor wake.
TEST(BufferBudget, ANeighbourWaitingInItsGroupGoesBeforeTheAddressesHoldingMore) {
  BufferBudget budget(BufferLimits{.total = 4000,
                                   .pc_reserve = 0,
                                   .known = 1000,
                                   .per_known = 1000,
                                   .strangers = 1000,
                                   .per_stranger_group = 300,
                                   .per_stranger_address = 200});
  const Holder busiest{make_address("fd00:77::1"), Standing::stranger};
  const Holder flood{make_address("fd00:77::2"), Standing::stranger};
  const Holder phone{make_address("fd00:77::200"), Standing::stranger};
  const Holder elsewhere{make_address("192.168.9.9"), Standing::stranger};
  ASSERT_TRUE(budget.try_take(busiest, 100));
  ASSERT_TRUE(budget.try_take(busiest, 100));  // its second connection
  ASSERT_TRUE(budget.try_take(flood, 100));    // the group's share spent
  bool shed = false;
  budget.shed_with(busiest, [&] { shed = true; });
  std::vector<std::string> woken;
  const auto flood_wait = budget.when_free(flood, 10, [&] { woken.push_back("flood"); });
  ASSERT_FALSE(budget.try_take(phone, 30));
  EXPECT_TRUE(shed);
  const auto phone_wait = budget.when_free(phone, 30, [&] { woken.push_back("phone"); });
  const auto busiest_wait = budget.when_free(busiest, 10, [&] { woken.push_back("busiest"); });

  budget.give_back(flood, 10);  // less than the neighbour waits for
  EXPECT_TRUE(woken.empty()) << "an address holding more woke before the neighbour";
  EXPECT_FALSE(budget.try_take(flood, 5)) << "an address holding more took before the neighbour";
  EXPECT_TRUE(budget.try_take(elsewhere, 5)) << "another group is not held back";

  budget.give_back(busiest, 100);  // the shed connection's bytes
  EXPECT_EQ(woken, (std::vector<std::string>{"phone", "flood", "busiest"}));
  EXPECT_TRUE(budget.try_take(phone, 30, phone_wait));
  EXPECT_TRUE(budget.try_take(flood, 10, flood_wait));
  EXPECT_TRUE(budget.try_take(busiest, 10, busiest_wait));

  // A neighbour waiting for more than comes back holds the others only
  // while it waits: its connection ended, they are woken.
  ASSERT_TRUE(budget.try_take(flood, 50));  // the group's share spent again
  const Holder second{make_address("fd00:77::201"), Standing::stranger};
  const auto gone = budget.when_free(second, 60, [&] { woken.push_back("second"); });
  budget.when_free(busiest, 5, [&] { woken.push_back("busiest again"); });
  budget.give_back(flood, 10);
  EXPECT_EQ(woken.back(), "busiest") << "woken before the neighbour's turn";
  budget.cancel(gone);
  EXPECT_EQ(woken.back(), "busiest again");
}

// Sessions as they are: a wake is posted, and the woken takes again, with
// the wait that woke it, when its turn on its thread comes; refused, it
// waits again.
struct Sessions {
  BufferBudget& budget;
  struct Waiting {
    Holder holder;
    std::size_t n;
    std::string who;
    std::shared_ptr<BufferBudget::WaitId> id = std::make_shared<BufferBudget::WaitId>(0);
  };
  std::deque<Waiting> posted;
  std::vector<std::string> took;

  void wait(const Holder& holder, std::size_t n, std::string who) {
    Waiting w{holder, n, std::move(who)};
    *w.id = budget.when_free(holder, n, [this, w] { posted.push_back(w); });
  }
  void run() {
    for (auto woken = std::exchange(posted, {}); auto& w : woken) {
      if (budget.try_take(w.holder, w.n, *w.id)) {
        took.push_back(w.who);
      } else {
        wait(w.holder, w.n, w.who);
      }
    }
  }
};

// A flood's groups, many waiters each, wait for the strangers' room before
// a phone of another group does, each for as little: what comes back goes
// to one group at a time in turn, so the phone's comes within a round, and
// is held for it until its session takes it.
TEST(BufferBudget, AStrangerGroupsWaiterGetsTheBytesInItsTurnBesideAFloodsMany) {
  BufferBudget budget(limits);
  const std::vector<Holder> flood{stranger_elsewhere(1), stranger_elsewhere(2), stranger_elsewhere(3),
                                  stranger_elsewhere(4)};
  for (const auto& f : flood) ASSERT_TRUE(budget.try_take(f, 10));  // strangers' 40 held
  const Holder phone = stranger_elsewhere(9);
  Sessions sessions{budget, {}, {}};
  for (int i = 0; i < 5; ++i) {
    for (const auto& f : flood) sessions.wait(f, 2, "flood");
  }
  sessions.wait(phone, 2, "phone");
  for (std::size_t i = 0; i < flood.size() + 1; ++i) {
    budget.give_back(flood[i % flood.size()], 2);
    EXPECT_FALSE(budget.try_take(stranger_elsewhere(8), 2)) << "a taker that did not wait took what was given back";
    sessions.run();
  }
  EXPECT_EQ(sessions.took, (std::vector<std::string>{"flood", "flood", "flood", "flood", "phone"}));
  EXPECT_EQ(budget.held_by(phone), 2u);
  EXPECT_EQ(budget.promised(), 0u);
}

// What a woken stranger is promised counts as held until it takes it, and
// comes back, waking the next, when its connection ends first or it takes
// less; asking for more, it asks as anyone does.
TEST(BufferBudget, AWokenStrangersPromiseLastsUntilItTakesOrGoes) {
  BufferBudget budget(limits);
  for (int g = 1; g <= 4; ++g) ASSERT_TRUE(budget.try_take(stranger_elsewhere(g), 10));
  std::vector<std::string> woken;
  const auto a = budget.when_free(stranger_elsewhere(5), 6, [&] { woken.push_back("a"); });
  const auto b = budget.when_free(stranger_elsewhere(6), 4, [&] { woken.push_back("b"); });
  const auto c = budget.when_free(stranger_elsewhere(7), 3, [&] { woken.push_back("c"); });
  const auto d = budget.when_free(stranger_elsewhere(7), 3, [&] { woken.push_back("d"); });

  budget.give_back(stranger_elsewhere(1), 6);
  EXPECT_EQ(woken, std::vector<std::string>{"a"}) << "its turn first, and nothing left for the others";
  EXPECT_EQ(budget.promised(), 6u);
  EXPECT_EQ(budget.in_use(), 40u);
  EXPECT_EQ(budget.held_by(stranger_elsewhere(5)), 6u);
  EXPECT_FALSE(budget.try_take(stranger_elsewhere(6), 1)) << "taken from a promise";

  budget.cancel(a);  // its connection ended before it took
  EXPECT_EQ(woken, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(budget.held_by(stranger_elsewhere(5)), 0u);

  ASSERT_TRUE(budget.try_take(stranger_elsewhere(6), 1, b));  // less than promised: the rest wakes the next
  EXPECT_EQ(woken, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(budget.try_take(stranger_elsewhere(6), 3, b)) << "a promise taken twice";

  EXPECT_FALSE(budget.try_take(stranger_elsewhere(7), 6, c)) << "more than promised, with no room beside";
  EXPECT_EQ(woken, (std::vector<std::string>{"a", "b", "c", "d"})) << "a refused promise's bytes wake the next";
  EXPECT_EQ(budget.promised(), 3u);
  budget.cancel(d);
  budget.cancel(d);  // twice: ignored
  EXPECT_EQ(budget.promised(), 0u);
  EXPECT_EQ(budget.in_use(), 35u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace velto::admission
