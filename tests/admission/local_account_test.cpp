// Another account on this computer, as the kernel names it: its loopback
// connections are one stranger group whatever 127.x.y.z or ::1 it uses, in
// the connection slots, the buffer budget and the lanes alike.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admission/buffer_budget.hpp"
#include "admission/connection_slots.hpp"
#include "admission/lane.hpp"

namespace velto::admission {
namespace {

using boost::asio::ip::make_address;

// The expected identities below spell the two strangers' numbers out, as in "uid:65534", so
// changing a value here means changing those strings too.
constexpr uid_t pc_uid = 1000, other_uid = 65534, third_uid = 65533;

Address loopback(int n) {
  return make_address("127.0." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250));
}

// The PC's own account is fixed to pc_uid here, so each test decides who is the PC by the uid it
// hands to admit.
std::shared_ptr<ConnectionSlots> slots_with(ConnectionLimits limits) {
  return std::make_shared<ConnectionSlots>(limits, &standing_of, PcAccounts{.self = pc_uid});
}

TEST(LocalAccount, ItsLoopbackConnectionsAreOneGroupByItsUid) {
  // The group's share of 4 is below both the address's 8 and the strangers' 24, so in the flood
  // below it is the group's bound that is reached first.
  auto slots = slots_with(
      ConnectionLimits{.total = 64, .per_address = 8, .strangers = 24, .per_group = 4, .known = 8, .pc_reserve = 8});
  struct Case {
    const char* what;
    // Empty when no account could be named for the socket; such a connection is still admitted,
    // but as a stranger under "uid:?".
    std::optional<uid_t> owner;
    Address address;
    std::string holder;
  };
  const Case cases[] = {
      {"another account", other_uid, loopback(1), "uid:65534"},
      {"the same account on ::1", other_uid, make_address("::1"), "uid:65534"},
      {"a third account", third_uid, loopback(2), "uid:65533"},
      {"a socket closed before it was asked", std::nullopt, loopback(3), "uid:?"},
  };
  for (const auto& c : cases) {
    auto connection = slots->admit(c.address, c.owner);
    ASSERT_TRUE(connection) << c.what;
    EXPECT_EQ(connection->standing(), Standing::stranger) << c.what;
    EXPECT_EQ(connection->holder().identity, c.holder) << c.what;
  }
  // This is the address the first case used for another account; only the uid differs, so it is
  // the uid and not the address that makes the PC.
  auto pc = slots->admit(loopback(1), pc_uid);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->holder().identity, "") << "the PC is no account's stranger";

  // A hundred loopback addresses of one account hold its group's four
  // places, not one group's each: a newcomer of it ends its own oldest.
  std::vector<std::shared_ptr<Connection>> flood;
  for (int n = 10; n < 110; ++n) {
    // Connections are kept in flood so that evicted() can be asked once the last has come in. A
    // refused admission gives null and is left out of the count.
    auto connection = slots->admit(loopback(n), other_uid);
    if (connection) flood.push_back(connection);
  }
  std::size_t live = 0;
  for (const auto& c : flood) live += c->evicted() ? 0 : 1;
  EXPECT_LE(live, 4u);
  EXPECT_LE(slots->strangers(), 3u + 4u) << "the other groups' three and the account's four";
  // Others are not made to pay for it.
  auto lan = slots->admit(make_address("192.168.50.30"), std::nullopt);
  ASSERT_TRUE(lan);
  auto third = slots->admit(loopback(200), third_uid);
  ASSERT_TRUE(third);
  // Both are checked after the second admission, so this also shows that the third account's
  // newcomer did not push the LAN's connection out.
  EXPECT_FALSE(lan->evicted());
  EXPECT_FALSE(third->evicted());
}

TEST(LocalAccount, ItsBytesAreBoundedAsOneGroup) {
  // The shares nest: 20 bytes for an address, 30 for its group, 40 for all strangers. Each is
  // small enough for the steps below to run into it.
  BufferBudget budget(BufferLimits{.total = 100,
                                   .pc_reserve = 20,
                                   .known = 40,
                                   .per_known = 30,
                                   .strangers = 40,
                                   .per_stranger_group = 30,
                                   .per_stranger_address = 20});
  // The slots serve only to turn an address and a uid into a Holder, as a real admission would;
  // the bytes are counted by the budget alone.
  auto slots = slots_with(ConnectionLimits{.total = 64, .pc_reserve = 0});
  std::vector<std::shared_ptr<Connection>> held;
  auto holder_of = [&](const Address& address, std::optional<uid_t> owner) {
    held.push_back(slots->admit(address, owner));
    return held.back()->holder();
  };
  struct Step {
    const char* what;
    Holder holder;
    std::size_t n;
    bool taken;
  };
  // The steps add up, since nothing is given back, so their order matters. The account takes 20
  // and then 10, which fills its group's 30, and one more byte is refused from any address. The
  // third account's 10 brings the strangers to 40.
  const Step steps[] = {
      {"an account at one address takes its address's share", holder_of(loopback(1), other_uid), 20, true},
      {"at another, what is left of its group's", holder_of(loopback(2), other_uid), 10, true},
      {"and no more, from any loopback address", holder_of(loopback(3), other_uid), 1, false},
      {"nor from ::1", holder_of(make_address("::1"), other_uid), 1, false},
      {"a third account has a group of its own", holder_of(loopback(4), third_uid), 10, true},
      {"the PC keeps its reserve", holder_of(loopback(5), pc_uid), 20, true},
  };
  for (const auto& s : steps) EXPECT_EQ(budget.try_take(s.holder, s.n), s.taken) << s.what;
  // 20 + 10 + 10 from the two accounts; the refused bytes and the PC's 20 are not in it.
  EXPECT_EQ(budget.held_by_strangers(), 40u);
}

// One job of the account's per round, however many loopback addresses
// queue them: a LAN stranger and a third account wait for one of them.
TEST(LocalAccount, ItsLaneJobsTakeOneTurnAsOneGroup) {
  // With a single thread the jobs run one after another, so the order in ran is the order of
  // service.
  Lane lane(LaneLimits{.threads = 1, .max_jobs = 64});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This job keeps the only thread busy until all the others are queued. Without it the first ones
  // posted could run before the rest had arrived.
  ASSERT_EQ(lane.post(Holder{make_address("192.168.1.99")},
                      [released] {
                        released.wait_for(std::chrono::seconds(20));  // bounded, so a failing test cannot hang
                        return Lane::Then{};
                      }),
            Lane::Admission::taken);
  while (lane.queued() != 0) std::this_thread::yield();  // it runs
  std::mutex mutex;
  std::vector<std::string> ran;
  auto job = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      ran.push_back(name);
      return Lane::Then{};
    };
  };
  // The uid goes in as the holder's identity, which is what joins the account's different
  // addresses into one group.
  auto account = [](uid_t uid, const Address& address) {
    return Holder{address, Standing::stranger, local_account(uid)};
  };
  // The account's four jobs are queued first, so serving by arrival would run all of them before
  // "lan".
  for (int n = 1; n <= 4; ++n) {
    ASSERT_EQ(lane.post(account(other_uid, loopback(n)), job("other" + std::to_string(n))), Lane::Admission::taken);
  }
  ASSERT_EQ(lane.post(Holder{make_address("192.168.50.30")}, job("lan")), Lane::Admission::taken);
  ASSERT_EQ(lane.post(account(third_uid, make_address("::1")), job("third")), Lane::Admission::taken);
  release.set_value();
  lane.join();
  // The first round takes one job from each group: other1, lan, third. After that only the account
  // has jobs left, and they run in the order they were posted.
  const std::vector<std::string> expected{"other1", "lan", "third", "other2", "other3", "other4"};
  EXPECT_EQ(ran, expected);
}

}  // namespace
}  // namespace velto::admission
