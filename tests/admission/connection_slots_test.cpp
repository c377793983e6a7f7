// Connection slots: strangers' share, eviction of the stranger idle longest,
// the PC and known clients getting in whatever strangers hold, and the
// classes: the PC's reserve, known holders' bounds, strangers' groups.
#include "admission/connection_slots.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <tuple>
#include <utility>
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

// Connections opened together get deadlines spread over half as much again,
// so that they do not all end (and stall the workers) at one moment.
TEST(ConnectionSlots, StrangersIdleDeadlineShrinksAsTheyFillTheirShare) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 20, .per_address = 20, .strangers = 10, .pc_reserve = 0});
  std::vector<std::shared_ptr<Connection>> held;
  // The deadlines of every stranger connection, once `strangers` are held.
  auto limits_at = [&](std::size_t strangers) {
    while (held.size() < strangers) held.push_back(connect(*slots, stranger(static_cast<int>(held.size()))));
    std::vector<std::chrono::milliseconds> out;
    for (const auto& c : held) out.push_back(std::chrono::round<std::chrono::milliseconds>(c->idle_limit(60s)));
    return out;
  };
  auto pc = connect(*slots, make_address("127.0.0.1"));
  struct Case {
    std::size_t strangers;
    std::chrono::milliseconds shrunk;  // before the spread
  };
  for (const Case c : {Case{1, 60s}, Case{5, 60s}, Case{8, 27s}, Case{10, 5s}}) {
    SCOPED_TRACE(c.strangers);
    auto limits = limits_at(c.strangers);
    for (auto limit : limits) {
      EXPECT_GE(limit, c.shrunk);
      EXPECT_LE(limit, std::min<std::chrono::milliseconds>(60s, c.shrunk * 3 / 2));
    }
    if (c.shrunk < 60s) {
      auto [low, high] = std::minmax_element(limits.begin(), limits.end());
      EXPECT_GE(*high - *low, c.shrunk / 4) << "connections opened together end apart";
    }
  }
  EXPECT_EQ(pc->idle_limit(60s), 60s) << "the PC's deadline stays";
  held[0]->prove(known_as("phone"));
  EXPECT_EQ(held[0]->idle_limit(60s), 60s);
}

namespace classes {

Address v4(int n) {
  return make_address("192.168.50." + std::to_string(n));
}

// A small server's worth: 2 slots only the PC may use, 3 for known holders
// (2 each, phones too), 5 for strangers (3 per address, 4 per /64).
ConnectionLimits small() {
  return {.total = 10, .per_address = 3, .strangers = 5, .per_group = 4, .known = 3, .per_known_holder = 2,
          .pc_reserve = 2, .sessions = 3, .phones = 3, .per_phone = 2};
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

// The server's own figures. Each claim of a configured source makes one
// more phone's credential: a first pairer's claims, each proved on as many
// connections as it may hold, leave a session and another paired phone
// their places in the known class; only the phones' part ends with them.
// Sessions and the receiver at their bound leave a phone its place too.
TEST(ConnectionSlotsByClass, PhonesAndSessionsAtTheirBoundsCannotLockEachOtherOut) {
  struct Case {
    const char* what;
    int phones, sessions;  // holders that prove connections until one stays a stranger's, in this order
    bool session_known, phone_known;
  };
  const Case cases[] = {
      {"a first pairer's forty claims", 40, 0, true, true},
      {"claims enough to fill the phones' part", 80, 0, true, false},
      {"sessions and the receiver filling theirs", 0, 40, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{});
    std::vector<std::shared_ptr<Connection>> held;
    auto proves = [&](int address, const std::string& identity) {
      auto connection = connect(*slots, make_address("fd00:50::" + std::to_string(address)));
      if (!connection) return false;
      connection->prove(known_as(identity));
      if (connection->standing() != Standing::known) return false;
      held.push_back(std::move(connection));
      return true;
    };
    auto fill = [&](const std::string& name, int holders) {
      for (int i = 0; i < holders; ++i) {
        while (proves(i + 1, name + std::to_string(i))) {
        }
      }
    };
    fill("owner:source-", c.phones);
    fill("session:", c.sessions);
    EXPECT_EQ(proves(1000, "session:admin"), c.session_known) << "a session's connection";
    EXPECT_EQ(proves(1001, "owner:garden"), c.phone_known) << "a paired phone's connection";
    EXPECT_LE(slots->known(), slots->limits().known);
  }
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

// Work takes turns by holder: one key for every connection a holder has,
// following what its requests prove.
TEST(ConnectionSlotsByClass, ConnectionsOfOneHolderShareOneKey) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 20, .pc_reserve = 0});
  auto a = slots->admit(stranger(1), std::nullopt), b = slots->admit(stranger(2), std::nullopt);
  auto other_group = slots->admit(make_address("fd00:78::1"), std::nullopt);
  auto v4_one = slots->admit(v4(2), std::nullopt), v4_two = slots->admit(v4(3), std::nullopt);
  auto v4_mapped = slots->admit(make_address("::ffff:" + v4(2).to_string()), std::nullopt);
  EXPECT_EQ(a->holder_key(), b->holder_key());  // one /64
  EXPECT_NE(a->holder_key(), other_group->holder_key());
  EXPECT_NE(v4_one->holder_key(), v4_two->holder_key());  // an IPv4 address is its own group, neighbours too
  EXPECT_EQ(v4_one->holder_key(), v4_mapped->holder_key());
  EXPECT_NE(a->holder_key(), HolderKey{});

  const auto stranger_key = a->holder_key();
  a->prove(known_as("owner:kitchen"));
  v4_one->prove(known_as("owner:kitchen"));
  b->prove(known_as("session:aaaa"));
  EXPECT_EQ(a->holder_key(), v4_one->holder_key());
  EXPECT_NE(a->holder_key(), b->holder_key());
  EXPECT_NE(a->holder_key(), stranger_key);
  a->prove(Proof{.presented = true});  // the pairing was reset
  EXPECT_EQ(a->holder_key(), stranger_key);

  EXPECT_EQ(connect(*slots, make_address("::1"))->holder_key(), HolderKey{});
}

TEST(ConnectionSlotsByClass, ALoopbackPeerOfAnotherAccountIsAStranger) {
  const PcAccounts accounts{.self = 1000};
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 4, .per_address = 4, .strangers = 1,
                                                                  .pc_reserve = 0},
                                                 &standing_of, accounts);
  auto other = slots->admit(make_address("127.0.0.1"), 65534);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->standing(), Standing::stranger);
  // A peer whose owner is unknown is a stranger of a group of its own: it
  // gets the strangers' place by ending the other account's, not a free one.
  auto unknown = slots->admit(make_address("127.0.0.1"), std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->standing(), Standing::stranger);
  EXPECT_TRUE(other->evicted());
  EXPECT_EQ(slots->strangers(), 1u);
  auto owner = slots->admit(make_address("127.0.0.1"), 1000);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->standing(), Standing::pc);
}

// A stranger's TLS connection takes several places of its address's,
// group's and class's shares; one ended for a newcomer frees them all.
TEST(ConnectionSlotsByClass, AStrangersTlsConnectionTakesThePlacesItCosts) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{
      .total = 100, .per_address = 12, .strangers = 18, .per_group = 18, .pc_reserve = 0, .tls_places = 6});
  std::vector<std::unique_ptr<Held>> held;
  auto tls = [&](const char* a) {
    held.push_back(std::make_unique<Held>());
    held.back()->connection = slots->admit(make_address(a), std::nullopt, true);
    if (held.back()->connection) held.back()->connection->on_evict([h = held.back().get()] { ++h->ended; });
    return held.back()->connection != nullptr;
  };
  struct Step {
    const char* what;
    std::function<bool()> connect;
    bool in;
    std::size_t strangers;  // places after it
  };
  const Step steps[] = {
      {"a TLS connection", [&] { return tls("192.168.50.1"); }, true, 6},
      {"its second fills its address", [&] { return tls("192.168.50.1"); }, true, 12},
      {"a third is past the address's share", [&] { return tls("192.168.50.1"); }, false, 12},
      {"so is a plain one", [&] { return connect(*slots, v4(1)) != nullptr; }, false, 12},
      {"another address's fills the class", [&] { return tls("192.168.50.2"); }, true, 18},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.connect(), step.in);
    EXPECT_EQ(slots->strangers(), step.strangers);
  }
  // A plain newcomer ends one TLS connection of the address holding the
  // most, and with it six places.
  auto newcomer = admit(*slots, v4(3));
  ASSERT_TRUE(newcomer->connection);
  EXPECT_EQ(held[0]->ended + held[1]->ended, 1);
  EXPECT_EQ(held[3]->ended, 0);
  EXPECT_EQ(slots->strangers(), 13u);
  // Proven, it leaves the strangers' places; the PC's TLS takes one slot.
  held[3]->connection->prove(known_as("owner:kitchen"));
  EXPECT_EQ(slots->strangers(), 7u);
  auto pc = slots->admit(make_address("127.0.0.1"), ::geteuid(), true);
  ASSERT_TRUE(pc);
  EXPECT_EQ(slots->strangers(), 7u);
}

// Many strangers' connections over many groups, with requests beginning
// and ending at random: each newcomer ends the one its plain rule names
// (the group holding the most places, its address holding the most, an idle
// one before a busy one, the one whose last activity is oldest), worked
// out here by looking at every connection.
TEST(ConnectionSlotsByClass, ManyStrangersAreShedInTheirOrderAsTheyComeAndGo) {
  const ConnectionLimits limits{.total = 100000, .per_address = 40, .strangers = 700, .per_group = 150,
                                .pc_reserve = 0, .tls_places = 3};
  auto slots = std::make_shared<ConnectionSlots>(limits);
  struct Rec {
    std::shared_ptr<Connection> connection;
    Address address, group;
    std::size_t places = 1;
    int busy = 0;
    std::uint64_t seq = 0;
    bool live = true;
  };
  std::vector<std::unique_ptr<Rec>> recs;
  std::vector<Rec*> ended;
  std::uint64_t clock = 0;
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };

  std::map<Address, std::size_t> by_address, by_group;
  std::size_t places = 0;
  auto count = [&](const Rec& r, bool add) {
    const auto n = r.places;
    by_address[r.address] = add ? by_address[r.address] + n : by_address[r.address] - n;
    by_group[r.group] = add ? by_group[r.group] + n : by_group[r.group] - n;
    places = add ? places + n : places - n;
  };
  // The rule, over every live connection (of `group` only, if given).
  auto best = [&](const Address* group) -> Rec* {
    Rec* found = nullptr;
    auto key = [&](const Rec* r) {
      return std::tuple(-static_cast<long>(by_group[r->group]), -static_cast<long>(by_address[r->address]),
                        r->busy > 0, r->seq);
    };
    for (const auto& r : recs) {
      if (!r->live || (group && r->group != *group)) continue;
      if (!found || key(r.get()) < key(found)) found = r.get();
    }
    return found;
  };
  auto newcomer = [&](const Address& address, bool tls) {
    const Address group = address_group(address);
    const std::size_t p = tls ? limits.tls_places : 1;
    std::vector<Rec*> expected;
    auto drop = [&](Rec* r) {
      expected.push_back(r);
      r->live = false;
      count(*r, false);
    };
    bool room = true;
    auto own_group = [&] {
      Rec* v = best(&group);
      if (!v || by_address[v->address] <= by_address[address]) return false;
      drop(v);
      return true;
    };
    while (room && by_group[group] + p > limits.per_group) room = own_group();
    while (room && places + p > limits.strangers) {
      Rec* v = best(nullptr);
      if (!v) {
        room = false;
      } else if (v->group == group || by_group[v->group] <= by_group[group]) {
        room = own_group();
      } else {
        drop(v);
      }
    }
    auto rec = std::make_unique<Rec>(Rec{nullptr, address, group, p});
    rec->connection = slots->admit(address, std::nullopt, tls);
    ASSERT_EQ(rec->connection != nullptr, room);
    std::vector<Rec*> got = std::exchange(ended, {});
    for (Rec* r : got) r->live = false;
    ASSERT_EQ(got, expected) << "a different connection was ended";
    if (!room) return;
    rec->connection->on_evict([&ended, r = rec.get()] { ended.push_back(r); });
    rec->seq = ++clock;
    count(*rec, true);
    recs.push_back(std::move(rec));
  };
  auto v6 = [](std::size_t g, std::size_t a) {
    return make_address("fd00:a" + std::to_string(g) + "::" + std::to_string(a + 1));
  };
  // Some /64s of several addresses, then IPv4 addresses of their own.
  for (int i = 0; i < 900; ++i) newcomer(v6(pick(6), pick(5)), pick(5) == 0);
  int fresh = 0;
  for (int step = 0; step < 4000 && !HasFailure(); ++step) {
    Rec& r = *recs[pick(recs.size())];
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
        if (!r.live) break;
        if (r.busy > 0 && pick(2) == 0) {
          --r.busy;
          r.connection->request_ended();
        } else {
          ++r.busy;
          r.connection->request_began();
        }
        r.seq = ++clock;
        break;
      case 4:
        if (r.live) count(r, false);
        r.live = false;
        r.connection.reset();
        break;
      case 5:
      case 6:
        newcomer(v6(pick(6), 10 + pick(20)), pick(4) == 0);  // a neighbour in a /64
        break;
      default:
        newcomer(make_address("192.168.80." + std::to_string(1 + fresh++ % 250)), pick(4) == 0);
    }
    ASSERT_EQ(slots->strangers(), places);
  }
  EXPECT_GT(slots->evictions(), 1000u) << "the shares were full throughout";
}

}  // namespace classes

}  // namespace
}  // namespace velto::admission
