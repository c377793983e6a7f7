// The open-connection count and when a falling count gives memory back.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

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

TEST(ConnectionBudget, AdmitsUpToTheTotalAndEachPeersShare) {
  auto budget = std::make_shared<ConnectionBudget>(ConnectionLimits{.total = 3, .per_peer = 2});
  auto a = boost::asio::ip::make_address("192.168.1.20");
  auto b = boost::asio::ip::make_address("192.168.1.21");
  auto c = boost::asio::ip::make_address("fe80::1");
  std::vector<ConnectionBudget::Slot> held;
  struct Step {
    boost::asio::ip::address peer;
    bool admitted;
  };
  const Step steps[] = {{a, true}, {a, true}, {a, false}, {b, true}, {c, false}};
  for (const auto& step : steps) {
    auto slot = budget->admit(step.peer);
    EXPECT_EQ(static_cast<bool>(slot), step.admitted) << step.peer.to_string() << " after " << held.size();
    if (slot) held.push_back(std::move(slot));
  }
  EXPECT_EQ(budget->open(), 3u);
  EXPECT_EQ(budget->open_from(a), 2u);
  EXPECT_FALSE(budget->has_room());

  int woken = 0;
  budget->when_room([&] { ++woken; });
  EXPECT_EQ(woken, 0);
  held.erase(held.begin());  // one of a's closes
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(budget->open_from(a), 1u);
  auto late = budget->admit(c);
  EXPECT_TRUE(late);
  held.clear();
  late = {};
  EXPECT_EQ(budget->open(), 0u);
  budget->when_room([&] { ++woken; });  // room now: at once
  EXPECT_EQ(woken, 2);
}

// The listener stops accepting at the cap and takes the next client once a
// connection closes; a peer over its share is closed while others get in.
TEST(ConnectionBudget, AServerAtItsCapWaitsAndClosesAPeerOverItsShare) {
  ServerOptions options;
  options.connections = std::make_shared<ConnectionBudget>(ConnectionLimits{.total = 3, .per_peer = 2});
  TestServer server(stand_in_router(), false, options);
  auto asks = [&](RawConnection& c) {
    return c.send("GET /cert HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  auto answered = [](RawConnection& c, std::chrono::milliseconds limit = 5s) {
    return c.read_until("get_ca_certificate", limit).find("200 OK") != std::string::npos;
  };
  auto first = std::make_unique<RawConnection>("127.0.0.1", server.port());
  RawConnection second("127.0.0.1", server.port());
  for (auto* c : {first.get(), &second}) {
    ASSERT_TRUE(asks(*c));
    EXPECT_TRUE(answered(*c));
  }
  RawConnection over_share("127.0.0.1", server.port());
  EXPECT_TRUE(over_share.closed_within(5s));

  RawConnection other_peer("127.0.0.1", server.port(), "127.0.0.2");
  ASSERT_TRUE(asks(other_peer));
  EXPECT_TRUE(answered(other_peer));

  // The fourth waits in the listener's backlog, neither accepted nor refused.
  RawConnection waiting("127.0.0.1", server.port(), "127.0.0.3");
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(asks(waiting));
  EXPECT_FALSE(answered(waiting, 300ms));
  EXPECT_EQ(options.connections->open(), 3u);
  first.reset();
  EXPECT_TRUE(answered(waiting));
  EXPECT_EQ(options.connections->open_from(boost::asio::ip::make_address("127.0.0.3")), 1u);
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
