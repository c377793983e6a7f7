// Connection slots: strangers' share, eviction of the stranger idle longest,
// and the PC and known clients getting in whatever strangers hold.
#include "admission/connection_slots.hpp"

#include <gtest/gtest.h>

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

struct Held {
  std::shared_ptr<Connection> connection;
  int ended = 0;
};

// Admits and records each eviction on its connection.
std::unique_ptr<Held> admit(ConnectionSlots& slots, const Address& address) {
  auto held = std::make_unique<Held>();
  held->connection = slots.admit(address);
  if (held->connection) held->connection->on_evict([h = held.get()] { ++h->ended; });
  return held;
}

TEST(ConnectionSlots, AtTheirShareStrangersMakeRoomByEndingTheOneIdleLongest) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 6, .per_address = 2, .strangers = 3});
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
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 8, .per_address = 4, .strangers = 4});
  auto phone = admit(*slots, stranger(1));  // idle longest, but alone on its address
  std::this_thread::sleep_for(2ms);
  std::vector<std::unique_ptr<Held>> flood;
  for (int i = 0; i < 3; ++i) flood.push_back(admit(*slots, stranger(2)));
  auto newcomer = admit(*slots, stranger(3));
  ASSERT_TRUE(newcomer->connection);
  EXPECT_EQ(phone->ended, 0);
  EXPECT_EQ(flood[0]->ended, 1);
  // The flood's own newcomer is turned away instead of ending another's.
  EXPECT_FALSE(slots->admit(stranger(2)));
  EXPECT_EQ(phone->ended + newcomer->ended, 0);
  EXPECT_EQ(slots->strangers(), 4u);
}

TEST(ConnectionSlots, ThePcAndKnownClientsGetInWhateverStrangersHold) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 4, .per_address = 4, .strangers = 3});
  std::vector<std::unique_ptr<Held>> held;
  for (int n = 1; n <= 3; ++n) held.push_back(admit(*slots, stranger(n)));
  auto known = admit(*slots, stranger(9));  // a stranger until its request proves it
  ASSERT_TRUE(known->connection);
  EXPECT_EQ(held[0]->ended, 1);
  known->connection->prove(Standing::known);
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
  EXPECT_FALSE(slots->admit(make_address("127.0.0.1")));
  EXPECT_FALSE(slots->admit(stranger(10)));
  EXPECT_EQ(known->ended, 0);
}

TEST(ConnectionSlots, AnAddressAtItsShareIsRefusedButThePcIsNot) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 10, .per_address = 2, .strangers = 8});
  auto a = slots->admit(stranger(1)), b = slots->admit(stranger(1));
  EXPECT_FALSE(slots->admit(stranger(1)));
  EXPECT_TRUE(slots->admit(stranger(2)));
  std::vector<std::shared_ptr<Connection>> pc;
  for (int i = 0; i < 4; ++i) pc.push_back(slots->admit(make_address("127.0.0.1")));
  for (const auto& c : pc) EXPECT_TRUE(c);
  EXPECT_EQ(slots->open_from(make_address("127.0.0.1")), 4u);
  a.reset();
  EXPECT_EQ(slots->open_from(stranger(1)), 1u);
  EXPECT_TRUE(slots->admit(stranger(1)));
}

TEST(ConnectionSlots, AConnectionEvictedBeforeItCouldBeEndedIsEndedOnceItCan) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 1, .per_address = 1, .strangers = 1});
  auto first = slots->admit(stranger(1));
  auto second = slots->admit(stranger(2));
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->evicted());
  int ended = 0;
  first->on_evict([&] { ++ended; });
  EXPECT_EQ(ended, 1);
  first.reset();  // its slot went to the other already
  EXPECT_EQ(slots->open(), 1u);
}

TEST(ConnectionSlots, StrangersIdleDeadlineShrinksAsTheyFillTheirShare) {
  auto slots = std::make_shared<ConnectionSlots>(ConnectionLimits{.total = 20, .per_address = 20, .strangers = 10});
  std::vector<std::shared_ptr<Connection>> held;
  auto limit_at = [&](std::size_t strangers) {
    while (held.size() < strangers) held.push_back(slots->admit(stranger(static_cast<int>(held.size()))));
    return std::chrono::round<std::chrono::seconds>(held.front()->idle_limit(60s));
  };
  auto pc = slots->admit(make_address("127.0.0.1"));
  EXPECT_EQ(limit_at(1), 60s);
  EXPECT_EQ(limit_at(5), 60s);
  EXPECT_EQ(limit_at(8), 27s);
  EXPECT_EQ(limit_at(10), 5s);
  EXPECT_EQ(pc->idle_limit(60s), 60s) << "the PC's deadline stays";
  held[0]->prove(Standing::known);
  EXPECT_EQ(held[0]->idle_limit(60s), 60s);
}

}  // namespace
}  // namespace velto::admission
