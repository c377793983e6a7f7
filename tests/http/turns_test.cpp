// A worker's turns: the PC first, then known holders and strangers
// alternately, each round robin by holder; a newcomer's input is taken
// within a turn of a flood's, and queued work goes with the worker.
#include "http/turns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velto::http::detail {
namespace {

using admission::Standing;

struct Queued {
  Standing standing;
  admission::HolderKey holder;
  std::string name;
};

TEST(Turns, ThePcFirstThenKnownAndStrangersAlternatelyEachByHolder) {
  boost::asio::io_context io;
  auto& turns = Turns::of(io);
  std::vector<std::string> ran;
  const std::vector<Queued> queued = {
      {Standing::stranger, {0, 7}, "flood 1"}, {Standing::stranger, {0, 7}, "flood 2"}, {Standing::stranger, {0, 7}, "flood 3"},
      {Standing::known, {0, 3}, "first pairer 1"}, {Standing::known, {0, 3}, "first pairer 2"},
      {Standing::stranger, {0, 9}, "new phone"},    {Standing::known, {0, 4}, "paired phone"},
      {Standing::pc, {0, 0}, "obs"},               {Standing::pc, {0, 0}, "dashboard"},
  };
  for (const auto& q : queued) turns.add(q.standing, q.holder, [&ran, name = q.name] { ran.push_back(name); });
  EXPECT_TRUE(ran.empty());  // never at once
  EXPECT_EQ(turns.waiting(), queued.size());
  io.run();
  const std::vector<std::string> expected = {"obs",           "dashboard",      "first pairer 1", "flood 1",
                                             "paired phone",  "new phone",      "first pairer 2", "flood 2",
                                             "flood 3"};
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(turns.waiting(), 0u);
}

// A phone inside a flood's /64 (one holder) waits for one job of each of
// the flood's addresses, not for every job they queued.
TEST(Turns, WithinAHolderTurnsGoRoundItsAddresses) {
  boost::asio::io_context io;
  auto& turns = Turns::of(io);
  std::vector<std::string> ran;
  const admission::HolderKey slash64{0xfd00, 0};
  for (int i = 0; i < 4; ++i) {
    for (std::uint64_t address = 1; address <= 2; ++address) {
      turns.add(Standing::stranger, slash64, [&ran, address] { ran.push_back("flood " + std::to_string(address)); },
                {0xfd00, address});
    }
  }
  turns.add(Standing::stranger, slash64, [&ran] { ran.push_back("phone"); }, {0xfd00, 0x200});
  io.run();
  ASSERT_EQ(ran.size(), 9u);
  EXPECT_EQ(std::find(ran.begin(), ran.end(), "phone") - ran.begin(), 2);
}

// A clock that moves one tick each time it is read.
Turns::Clock::time_point ticks() {
  static Turns::Clock::time_point now;
  return now += std::chrono::nanoseconds(1);
}

// A flood whose every turn queues its next one, and a newcomer whose input
// completes while the flood is being served: the newcomer runs in the next
// stranger turn, and the PC's in the very next one.
TEST(Turns, ANewcomerWaitsOneTurnOfAFloodThatKeepsComing) {
  boost::asio::io_context io;
  auto& turns = Turns::of(io);
  turns.pace(std::chrono::nanoseconds(1), &ticks);  // one turn, then the other completions
  std::vector<std::string> ran;
  int flood_left = 1000;
  std::function<void()> flood = [&] {
    ran.push_back("flood");
    if (--flood_left == 0) return;
    if (flood_left == 990) {
      // The newcomers' reads complete: their completions queue their input.
      boost::asio::post(io, [&] {
        turns.add(Standing::stranger, {0, 2}, [&] { ran.push_back("phone"); });
        turns.add(Standing::pc, {0, 0}, [&] { ran.push_back("obs"); });
      });
    }
    turns.add(Standing::stranger, {0, 1}, [&] { flood(); });
  };
  turns.add(Standing::stranger, {0, 1}, [&] { flood(); });
  io.run();
  ASSERT_EQ(ran.size(), 1002u);
  auto at = [&](const std::string& name) { return std::find(ran.begin(), ran.end(), name) - ran.begin(); };
  EXPECT_EQ(at("obs"), 10);
  EXPECT_EQ(at("phone"), 12);  // one flood turn between
}

// A slice runs turns until its time is up, then lets the worker's other
// completions (here the one that queues OBS's input) run before the next.
TEST(Turns, ASliceOfTurnsEndsWhenItsTimeIsUp) {
  boost::asio::io_context io;
  auto& turns = Turns::of(io);
  turns.pace(std::chrono::nanoseconds(4), &ticks);  // the start and each turn read the clock once: 4 turns a slice
  std::vector<std::string> ran;
  for (int i = 0; i < 10; ++i) turns.add(Standing::stranger, {0, 1}, [&ran] { ran.push_back("flood"); });
  boost::asio::post(io, [&] { turns.add(Standing::pc, {0, 0}, [&ran] { ran.push_back("obs"); }); });
  io.run();
  ASSERT_EQ(ran.size(), 11u);
  EXPECT_EQ(std::find(ran.begin(), ran.end(), "obs") - ran.begin(), 4);
}

TEST(Turns, WorkStillQueuedGoesWithTheWorkerUnrun) {
  auto connection = std::make_shared<int>(0);
  std::weak_ptr<int> watch = connection;
  bool ran = false;
  {
    boost::asio::io_context io;
    Turns::of(io).add(Standing::stranger, {0, 1}, [connection = std::move(connection), &ran] { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velto::http::detail
