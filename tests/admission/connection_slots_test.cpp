// Connection slots: strangers' share, eviction of the stranger idle longest,
// the PC and known clients getting in whatever strangers hold, and the
// classes: the PC's reserve, known holders' bounds, strangers' groups.
#include "admission/connection_slots.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velto::admission {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

Address stranger(int n) {
  return make_address("fd00:77::" + std::to_string(n));
}

// A connection whose socket the kernel says is this process's own account's
// (for a loopback address: the PC).
std::shared_ptr<Connection> connect(ConnectionSlots& slots, const Address& address) {
  return slots.admit(address, ::geteuid());
}

Proof known_as(std::string identity) {
  return {Standing::known, std::move(identity), true};
}

struct Held {
  std::shared_ptr<Connection> connection;
  int ended = 0;
};

// Admits and records each eviction on its connection.
std::unique_ptr<Held> admit(ConnectionSlots& slots, const Address& address) {
  auto held = std::make_unique<Held>();
  held->connection = connect(slots, address);
  if (held->connection) held->connection->on_evict([h = held.get()] { ++h->ended; });
  return held;
}

TEST(ConnectionSlots, AtTheirShareStrangersMakeRoomByEndingTheOneIdleLongest) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 6, .per_address = 2, .strangers = 3, .pc_reserve = 0});
  std::vector<std::unique_ptr<Held>> held;
  for (int n = 1; n <= 3; ++n) {
    held.push_back(admit(*slots, stranger(n)));
    std::this_thread::sleep_for(2ms);  // distinct moments of activity
  }
  held[0]->connection->request_began();  // busy: skipped while an idle one exists
  held[2]->connection->request_began();
  held[2]->connection->request_ended();  // active most recently

  held.push_back(admit(*slots, stranger(4)));
  ASSERT_TRUE(held.back()->connection);
  EXPECT_EQ(held[1]->ended, 1) << "the idle one with the oldest activity";
  EXPECT_EQ(held[0]->ended + held[2]->ended, 0);
  EXPECT_EQ(slots->strangers(), 3u);

  held.push_back(admit(*slots, stranger(5)));
  EXPECT_EQ(held[2]->ended, 1);
  held.push_back(admit(*slots, stranger(6)));
  EXPECT_EQ(held[3]->ended, 1) << "idle ones go before the busy one";
  EXPECT_EQ(held[0]->ended, 0);
  EXPECT_EQ(slots->evictions(), 3u);
}

TEST(ConnectionSlots, TheAddressHoldingMostGivesFirst) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 8, .per_address = 4, .strangers = 4, .pc_reserve = 0});
  auto phone = admit(*slots, stranger(1));  // idle longest, but alone on its address
  std::this_thread::sleep_for(2ms);
  std::vector<std::unique_ptr<Held>> flood;
  for (int i = 0; i < 3; ++i) flood.push_back(admit(*slots, stranger(2)));
  auto newcomer = admit(*slots, stranger(3));
  ASSERT_TRUE(newcomer->connection);
  EXPECT_EQ(phone->ended, 0);
  EXPECT_EQ(flood[0]->ended, 1);
  // The flood's own newcomer is turned away instead of ending another's.
  EXPECT_FALSE(connect(*slots, stranger(2)));
  EXPECT_EQ(phone->ended + newcomer->ended, 0);
  EXPECT_EQ(slots->strangers(), 4u);
}

TEST(ConnectionSlots, ThePcAndKnownClientsGetInWhateverStrangersHold) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 4, .per_address = 4, .strangers = 3, .pc_reserve = 0});
  std::vector<std::unique_ptr<Held>> held;
  for (int n = 1; n <= 3; ++n) held.push_back(admit(*slots, stranger(n)));
  auto known = admit(*slots, stranger(9));  // a stranger until its request proves it
  ASSERT_TRUE(known->connection);
  EXPECT_EQ(held[0]->ended, 1);
  known->connection->prove(known_as("phone"));
  EXPECT_EQ(slots->strangers(), 2u);

  // The last free slot, then every slot taken: the PC's newcomers end
  // strangers, never the known one.
  auto pc1 = admit(*slots, make_address("127.0.0.1"));
  EXPECT_EQ(held[1]->ended + held[2]->ended, 0);
  auto pc2 = admit(*slots, make_address("::1"));
  auto pc3 = admit(*slots, make_address("127.0.0.1"));
  ASSERT_TRUE(pc1->connection && pc2->connection && pc3->connection);
  EXPECT_EQ(held[1]->ended + held[2]->ended, 2);
  EXPECT_EQ(known->ended, 0);
  EXPECT_EQ(slots->open(), 4u);
  EXPECT_EQ(slots->strangers(), 0u);

  // Nothing left to evict: refused, and the known connection stays.
  EXPECT_FALSE(connect(*slots, make_address("127.0.0.1")));
  EXPECT_FALSE(connect(*slots, stranger(10)));
  EXPECT_EQ(known->ended, 0);
}

TEST(ConnectionSlots, AnAddressAtItsShareIsRefusedButThePcIsNot) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 10, .per_address = 2, .strangers = 8, .pc_reserve = 0});
  auto a = connect(*slots, stranger(1)), b = connect(*slots, stranger(1));
  EXPECT_FALSE(connect(*slots, stranger(1)));
  EXPECT_TRUE(connect(*slots, stranger(2)));
  std::vector<std::shared_ptr<Connection>> pc;
  for (int i = 0; i < 4; ++i) pc.push_back(connect(*slots, make_address("127.0.0.1")));
  for (const auto& c : pc) EXPECT_TRUE(c);
  EXPECT_EQ(slots->open_from(make_address("127.0.0.1")), 4u);
  a.reset();
  EXPECT_EQ(slots->open_from(stranger(1)), 1u);
  EXPECT_TRUE(connect(*slots, stranger(1)));
}

TEST(ConnectionSlots, AConnectionEvictedBeforeItCouldBeEndedIsEndedOnceItCan) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 1, .per_address = 1, .strangers = 1, .pc_reserve = 0});
  auto first = connect(*slots, stranger(1));
  auto second = connect(*slots, stranger(2));
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->evicted());
  int ended = 0;
  first->on_evict([&] { ++ended; });
  EXPECT_EQ(ended, 1);
  first.reset();  // its slot went to the other already
  EXPECT_EQ(slots->open(), 1u);
}

TEST(ConnectionSlots, StrangersIdleDeadlineShrinksAsTheyFillTheirShare) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 20, .per_address = 20, .strangers = 10, .pc_reserve = 0});
  std::vector<std::shared_ptr<Connection>> held;
  auto limit_at = [&](std::size_t strangers) {
    while (held.size() < strangers) held.push_back(connect(*slots, stranger(static_cast<int>(held.size()))));
    return std::chrono::round<std::chrono::seconds>(held.front()->idle_limit(60s));
  };
  auto pc = connect(*slots, make_address("127.0.0.1"));
  EXPECT_EQ(limit_at(1), 60s);
  EXPECT_EQ(limit_at(5), 60s);
  EXPECT_EQ(limit_at(8), 27s);
  EXPECT_EQ(limit_at(10), 5s);
  EXPECT_EQ(pc->idle_limit(60s), 60s) << "the PC's deadline stays";
  held[0]->prove(known_as("phone"));
  EXPECT_EQ(held[0]->idle_limit(60s), 60s);
}

namespace classes {

Address v4(int n) {
  return make_address("192.168.50." + std::to_string(n));
}

// A small server's worth: 2 slots only the PC may use, 3 for known holders
// (2 each), 5 for strangers (3 per address, 4 per /64).
ConnectionLimits small() {
  return {.total = 10, .per_address = 3, .strangers = 5, .per_group = 4, .known = 3, .per_known_holder = 2,
          .pc_reserve = 2};
}

TEST(ConnectionSlotsByClass, AFirstPairerIsOneHolderAndStrangersNeverTakeTheReserves) {
  auto slots = std::make_shared<ConnectionSlots>(small());
  // The first to claim "default" proves it on every connection it opens,
  // from three addresses.
  std::vector<std::unique_ptr<Held>> pairer;
  for (int n = 1; n <= 3; ++n) {
    for (int i = 0; i < 2; ++i) {
      pairer.push_back(admit(*slots, v4(n)));
      if (pairer.back()->connection) pairer.back()->connection->prove(known_as("owner:default"));
    }
  }
  EXPECT_EQ(slots->held_by("owner:default"), 2u) << "one holder's bound, not the class's";
  EXPECT_EQ(slots->known(), 2u);
  EXPECT_EQ(slots->strangers(), 4u) << "the rest count as a stranger's";

  // Strangers fill their share: however many come, no more than 5 are
  // theirs, and the known holders' and the PC's places stay free.
  std::vector<std::unique_ptr<Held>> flood;
  for (int n = 10; n < 30; ++n) flood.push_back(admit(*slots, v4(n)));
  EXPECT_EQ(slots->strangers(), 5u);
  EXPECT_EQ(slots->open(), 7u);
  for (const auto& p : pairer) {
    if (p->connection && p->connection->standing() == Standing::known) {
      EXPECT_EQ(p->ended, 0);
    }
  }

  // Another holder still has the known class's room; the PC its reserve
  // and, past it, every slot strangers hold.
  auto phone = admit(*slots, v4(40));
  ASSERT_TRUE(phone->connection);
  phone->connection->prove(known_as("owner:kitchen"));
  EXPECT_EQ(phone->connection->standing(), Standing::known);
  std::vector<std::unique_ptr<Held>> pc;
  for (int i = 0; i < 7; ++i) pc.push_back(admit(*slots, make_address("127.0.0.1")));
  for (const auto& p : pc) EXPECT_TRUE(p->connection);
  EXPECT_EQ(slots->open(), 10u);
  EXPECT_EQ(phone->ended, 0);
  EXPECT_EQ(slots->known(), 3u) << "no known connection ends for the PC";
}

TEST(ConnectionSlotsByClass, ANewcomerShedsFromTheStrangerGroupHoldingTheMost) {
  struct Case {
    const char* what;
    std::vector<const char*> held;  // stranger connections, oldest first
    const char* newcomer;
    int ended;  // index into held; -1: the newcomer is turned away
  };
  const Case cases[] = {
      // A phone's lone connection is idle longest, but the /64 holds more.
      {"another group", {"192.168.50.9", "fd00:77::1", "fd00:77::2", "fd00:77::3", "fd00:77::4"}, "192.168.50.7", 1},
      // A neighbour in the flooded /64 gets in on an address of its own.
      {"own /64, fresh address", {"192.168.50.9", "fd00:77::1", "fd00:77::1", "fd00:77::2", "fd00:77::3"},
       "fd00:77::200", 1},
      // The flood's own address holding as much as any is turned away.
      {"own address holds the most", {"192.168.50.9", "fd00:77::1", "fd00:77::1", "fd00:77::2", "fd00:77::3"},
       "fd00:77::1", -1},
      // Groups tied: the one idle longest, from whichever group.
      {"tied groups", {"192.168.50.1", "192.168.50.2", "192.168.50.3", "192.168.50.4", "192.168.50.5"},
       "192.168.50.6", 0},
  };
  for (const auto& c : cases) {
    auto slots = std::make_shared<ConnectionSlots>(
        ConnectionLimits{.total = 20, .per_address = 3, .strangers = 5, .per_group = 5, .pc_reserve = 0});
    std::vector<std::unique_ptr<Held>> held;
    for (const char* a : c.held) {
      held.push_back(admit(*slots, make_address(a)));
      std::this_thread::sleep_for(2ms);  // distinct moments of activity
    }
    auto newcomer = admit(*slots, make_address(c.newcomer));
    EXPECT_EQ(newcomer->connection != nullptr, c.ended >= 0) << c.what;
    for (int i = 0; i < static_cast<int>(held.size()); ++i) {
      EXPECT_EQ(held[i]->ended, i == c.ended ? 1 : 0) << c.what << ": " << c.held[i];
    }
    EXPECT_EQ(slots->strangers(), 5u) << c.what;
  }
}

TEST(ConnectionSlotsByClass, AFullSlash64MakesRoomOnlyWithinItself) {
  auto slots = std::make_shared<ConnectionSlots>(
      ConnectionLimits{.total = 20, .per_address = 4, .strangers = 10, .per_group = 3, .pc_reserve = 0});
  auto phone = admit(*slots, v4(1));
  std::vector<std::unique_ptr<Held>> flood;
  for (int n = 1; n <= 6; ++n) flood.push_back(admit(*slots, make_address("fd00:77::" + std::to_string(n))));
  EXPECT_EQ(slots->strangers(), 4u) << "the class has room; the /64 holds its bound";
  EXPECT_EQ(phone->ended, 0);
  int ended = 0;
  for (const auto& f : flood) ended += f->ended;
  EXPECT_EQ(ended, 3);
}

TEST(ConnectionSlotsByClass, RankingCountsStrangerConnectionsOnly) {
  // A paired phone keeps one connection and opens a second (its request
  // still in progress) while one idle stranger connection each holds the
  // rest: the phone's second is not ranked by its known one.
  auto slots = std::make_shared<ConnectionSlots>(
      ConnectionLimits{.total = 20, .per_address = 3, .strangers = 4, .per_group = 4, .pc_reserve = 0});
  std::vector<std::unique_ptr<Held>> idle;
  for (int n = 10; n < 14; ++n) idle.push_back(admit(*slots, v4(n)));
  auto kept = admit(*slots, v4(1));
  ASSERT_TRUE(kept->connection);
  kept->connection->prove(known_as("owner:default"));
  auto second = admit(*slots, v4(1));
  ASSERT_TRUE(second->connection);
  second->connection->request_began();
  for (int n = 20; n < 24; ++n) idle.push_back(admit(*slots, v4(n)));
  EXPECT_EQ(kept->ended + second->ended, 0);
  EXPECT_EQ(slots->strangers(), 4u);
}

TEST(ConnectionSlotsByClass, StandingFollowsWhatTheRequestsProve) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 20, .pc_reserve = 0});
  auto browser = connect(*slots, v4(1)), other_tab = connect(*slots, v4(1)), phone = connect(*slots, v4(2));
  browser->prove(known_as("session:aaaa"));
  other_tab->prove(known_as("session:bbbb"));
  phone->prove(known_as("owner:kitchen"));
  ASSERT_EQ(slots->known(), 3u);

  browser->prove(Proof{});  // a request without any proof (a script) changes nothing
  EXPECT_EQ(browser->standing(), Standing::known);
  EXPECT_EQ(browser->holder().identity, "session:aaaa");
  browser->prove(known_as("session:cccc"));  // signed in again on the same connection
  EXPECT_EQ(slots->held_by("session:aaaa"), 0u);
  EXPECT_EQ(slots->held_by("session:cccc"), 1u);

  // A password change ends every other session; a pairing reset the phone's.
  slots->withdraw([](std::string_view id) { return id.starts_with("session:") && id != "session:cccc"; });
  EXPECT_EQ(other_tab->standing(), Standing::stranger);
  EXPECT_EQ(other_tab->holder().identity, "");
  EXPECT_EQ(browser->standing(), Standing::known);
  phone->prove(Proof{.presented = true});  // its credential no longer holds
  EXPECT_EQ(phone->standing(), Standing::stranger);
  EXPECT_EQ(slots->known(), 1u);
  EXPECT_EQ(slots->strangers(), 2u);

  // The PC's connection is the PC's whatever its requests carry.
  auto pc = connect(*slots, make_address("::1"));
  pc->prove(Proof{.presented = true});
  pc->prove(known_as("session:cccc"));
  EXPECT_EQ(pc->standing(), Standing::pc);
}

TEST(ConnectionSlotsByClass, ALoopbackPeerOfAnotherAccountIsAStranger) {
  const PcAccounts accounts{.self = 1000};
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 4, .per_address = 4, .strangers = 1,
                                                                  .pc_reserve = 0},
                                                 &standing_of, accounts);
  auto other = slots->admit(make_address("127.0.0.1"), 65534);
  auto unknown = slots->admit(make_address("127.0.0.1"), std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->standing(), Standing::stranger);
  EXPECT_EQ(unknown, nullptr) << "the strangers' one place is taken, by the other account";
  auto owner = slots->admit(make_address("127.0.0.1"), 1000);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->standing(), Standing::pc);
}

}  // namespace classes

}  // namespace
}  // namespace velto::admission
