// The open-connection count and when a falling count gives memory back.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "admission/connection_slots.hpp"
#include "http/connection_count.hpp"
#include "stand_ins.hpp"
#include "support.hpp"

namespace velto::http::test {
namespace {

using namespace std::chrono_literals;

// Opens up to each level in turn (or closes down to it); returns the counts
// at which a close asked for memory to go back.
std::vector<std::size_t> trims_along(const std::vector<std::size_t>& levels, std::size_t min_drop = 32) {
  detail::TrimPolicy policy(min_drop);
  std::vector<std::size_t> trims;
  std::size_t open = 0;
  for (std::size_t level : levels) {
    while (open < level) policy.opened(++open);
    while (open > level) {
      if (policy.closed(--open)) trims.push_back(open);
    }
  }
  return trims;
}

TEST(TrimPolicy, GivesMemoryBackAsABurstDrainsNotOnEveryClose) {
  struct Case {
    const char* name;
    std::vector<std::size_t> levels;
    std::vector<std::size_t> trims;
  };
  const Case cases[] = {
      {"a burst that drains halves its peak each time", {1000, 0}, {500, 250, 125, 62, 30}},
      {"a few connections never trim", {31, 0}, {}},
      {"a count that falls by less than half does not", {1000, 501, 1000, 501}, {}},
      {"new connections raise the peak again", {1000, 500, 900, 0}, {500, 450, 225, 112, 56, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trims_along(c.levels), c.trims);
  }
}

// Through a server: at the cap a newcomer is let in by ending the stranger
// connection idle longest (its socket closes), an address over its share is
// closed at once, and the PC gets in while every slot is taken. Loopback
// addresses other than 127.0.0.1 stand for the LAN here.
admission::Standing lan_on_loopback(const admission::Address& address) {
  return address == boost::asio::ip::make_address("127.0.0.1") ? admission::Standing::pc
                                                               : admission::Standing::stranger;
}

TEST(ConnectionSlots, AServerAtItsCapEndsTheStrangerIdleLongestForANewcomer) {
  // With the strangers' share full their idle deadline is at its floor: a
  // slow machine would end them by the clock before the newcomers do.
  // Deadlines far off leave eviction the only way out.
  ServerOptions options;
  options.idle_timeout = std::chrono::hours(1);
  options.connections = std::make_shared<admission::ConnectionSlots>(
      admission::ConnectionLimits{
          .total = 3, .per_address = 2, .strangers = 2, .pc_reserve = 0, .stranger_idle_floor = std::chrono::hours(1)},
      &lan_on_loopback);
  TestServer server(stand_in_router(), false, options);
  auto asks = [&](RawConnection& c) { return c.send("GET /cert HTTP/1.1\r\nHost: x\r\n\r\n"); };
  auto& slots = *options.connections;
  // The client holds the answer before the server's write completes and
  // the connection counts as idle: waiting for that keeps a stranger just
  // answered from looking busier than one answered long ago.
  auto answered = [&](RawConnection& c, std::chrono::milliseconds limit = 30s) {
    return c.read_until("get_ca_certificate", limit).find("200 OK") != std::string::npos &&
           eventually([&] { return slots.busy() == 0; });
  };

  // The silent one is counted before the other is even opened: it is idle
  // longest whenever the server finishes the other's answer.
  RawConnection silent("127.0.0.1", server.port(), "127.0.0.2");
  ASSERT_TRUE(eventually([&] { return slots.open() == 1; }));
  RawConnection used("127.0.0.1", server.port(), "127.0.0.2");
  ASSERT_TRUE(eventually([&] { return slots.open() == 2; }));
  ASSERT_TRUE(asks(used));
  ASSERT_TRUE(answered(used));
  RawConnection over_share("127.0.0.1", server.port(), "127.0.0.2");
  EXPECT_TRUE(over_share.closed_within(30s));

  // The strangers' share is full: the one idle longest makes room.
  RawConnection newcomer("127.0.0.1", server.port(), "127.0.0.3");
  ASSERT_TRUE(asks(newcomer));
  EXPECT_TRUE(answered(newcomer));
  EXPECT_TRUE(silent.closed_within(30s));
  EXPECT_EQ(slots.evictions(), 1u);

  // Every slot taken: the PC's second connection ends the stranger idle longer.
  RawConnection pc("127.0.0.1", server.port());
  ASSERT_TRUE(asks(pc));
  EXPECT_TRUE(answered(pc));
  RawConnection pc_again("127.0.0.1", server.port());
  ASSERT_TRUE(asks(pc_again));
  EXPECT_TRUE(answered(pc_again));
  EXPECT_TRUE(used.closed_within(30s));
  EXPECT_EQ(slots.open(), 3u);
  EXPECT_EQ(slots.strangers(), 1u);
}

TEST(OpenConnections, CountsEveryKindOfConnectionUntilItCloses) {
  TestServer plain(stand_in_router(), false);
  TestServer tls(stand_in_router(), true);
  const std::size_t before = open_connections();
  {
    std::vector<std::unique_ptr<RawConnection>> held;
    held.push_back(std::make_unique<RawConnection>("127.0.0.1", plain.port()));  // silent
    held.push_back(std::make_unique<RawConnection>("127.0.0.1", plain.port()));  // one HTTP/1.1 request
    ASSERT_TRUE(held.back()->send("GET /cert HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(held.back()->read_until("get_ca_certificate").find("200 OK"), std::string::npos);
    held.push_back(std::make_unique<RawConnection>("127.0.0.1", tls.port()));  // no handshake
    ASSERT_TRUE(eventually([&] { return open_connections() == before + 3; }));
    Fetch f;
    f.transport = Transport::h2_tls;
    f.port = tls.port();
    f.target = "/cert";
    EXPECT_EQ(fetch(f).status, 200);
  }
  EXPECT_TRUE(eventually([&] { return open_connections() == before; })) << open_connections() - before;
}

}  // namespace
}  // namespace velto::http::test
