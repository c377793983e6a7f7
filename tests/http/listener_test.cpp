// Listener binding with the port search, in a network namespace of its own.
#include <gtest/gtest.h>

#include <boost/asio/ip/v6_only.hpp>

#include "http/listener.hpp"
#include "support.hpp"

namespace velto::http::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Another program's listener on one family.
tcp::acceptor hold(asio::io_context& io, bool v6, std::uint16_t port) {
  tcp::acceptor a(io);
  a.open(v6 ? tcp::v6() : tcp::v4());
  // Without this, an IPv6 socket on the unspecified address may take the IPv4 side of the port as
  // well, and the two families could not be held separately.
  if (v6) a.set_option(asio::ip::v6_only(true));
  a.bind(tcp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()), port));
  a.listen();
  // The port stays taken for as long as the caller keeps the returned acceptor, so the tests store
  // it in a named local.
  return a;
}

// A port P with P and the next two free on both families.
std::uint16_t free_run(asio::io_context& io) {
  // Each hold() below returns a temporary that closes at the end of its statement, so the ports
  // are only probed and are free again on return. For p = 47000 the probes are 47000, 47001 and
  // 47002; one failed bind throws, and the search goes on at 47007.
  for (std::uint16_t p = 47000; p < 60000; p += 7) {
    try {
      for (std::uint16_t k = 0; k < 3; ++k) {
        hold(io, true, p + k);
        hold(io, false, p + k);
      }
      return p;
    } catch (const boost::system::system_error&) {
    }
  }
  throw std::runtime_error("no free ports");
}

bool is_v6(const Listener& l) { return l.local_endpoint().protocol() == tcp::v6(); }

class ListenerBinding : public ::testing::Test {
 protected:
  // Outlives the acceptors and listeners of a test, which are locals of the test body and use this
  // context.
  asio::io_context io;
  LogCapture log;
};

TEST_F(ListenerBinding, TakesTheDefaultPortOnBothFamilies) {
  auto base = free_run(io);
  // The braces hold the name used in messages, the default port where the search starts, and the
  // configured port; nullopt there means search.
  auto bound = bind_listener_with_search(io, {"HTTP", base, std::nullopt});
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_EQ(bound->port, base);
  ASSERT_EQ(bound->listeners.size(), 2u);
  // IPv6 comes first in the list, and the accepts at the end count on that order.
  EXPECT_TRUE(is_v6(bound->listeners[0]));
  EXPECT_FALSE(is_v6(bound->listeners[1]));
  EXPECT_TRUE(bound->listeners[0].local_endpoint().address().is_unspecified());
  EXPECT_TRUE(bound->listeners[1].local_endpoint().address().is_unspecified());
  EXPECT_TRUE(log.events().empty());

  // Both listeners really listen, one address family each.
  RawConnection v4("127.0.0.1", base);
  RawConnection v6("::1", base);
  EXPECT_TRUE(v4.connected());
  EXPECT_TRUE(v6.connected());
  EXPECT_EQ(bound->listeners[1].accept().remote_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_EQ(bound->listeners[0].accept().remote_endpoint().address().to_string(), "::1");
}

TEST_F(ListenerBinding, SearchPassesOverAPortBusyOnBothFamilies) {
  auto base = free_run(io);
  auto v6 = hold(io, true, base);
  auto v4 = hold(io, false, base);
  auto http = bind_listener_with_search(io, {"HTTP", base, std::nullopt});
  ASSERT_TRUE(http);
  EXPECT_EQ(http->port, base + 1);
  EXPECT_EQ(http->listeners.size(), 2u);
  // The next server's default is now taken by the first one.
  auto https = bind_listener_with_search(io, {"HTTPS", static_cast<std::uint16_t>(base + 1), std::nullopt});
  ASSERT_TRUE(https);
  EXPECT_EQ(https->port, base + 2);

  // A busy IPv6 half is no reason to fall back to IPv4.
  EXPECT_TRUE(log.with_message("IPv6 listener unavailable; falling back to IPv4 only").empty());
  auto skipped = log.with_message("port unavailable");
  // One skip for each search: with base 47000, HTTP passes over 47000 and takes 47001, then HTTPS
  // passes over 47001 and takes 47002.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].level, log::Level::debug);
  EXPECT_EQ(field(skipped[0], "port"), std::to_string(base));
  EXPECT_EQ(field(skipped[0], "error"), "failed to bind HTTP port " + std::to_string(base));
  EXPECT_EQ(field(skipped[1], "port"), std::to_string(base + 1));
}

// Another program on one half of a port would get that family's clients
// (127.0.0.1 is where the OBS address points), so the port is not ours.
TEST_F(ListenerBinding, APortHeldOnOneFamilyCountsAsTaken) {
  struct Case {
    const char* name;
    bool held_v6;
    std::string cause;  // under the message that names the port
  };
  // The second link of the error chain depends on the half that is held. For IPv4 a message naming
  // the family stands above the system's text; for IPv6 the system's text follows directly.
  const Case cases[] = {
      {"IPv4 half held", false, "failed to bind IPv4 HTTP listener on port {port}"},
      {"IPv6 half held", true, "Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = free_run(io);
    auto other = hold(io, c.held_v6, base);
    std::string cause = c.cause;
    // The port is known only at run time, so the six characters of the placeholder are replaced
    // here; the IPv6 cause has none and stays as it is.
    if (auto at = cause.find("{port}"); at != std::string::npos) cause.replace(at, 6, std::to_string(base));

    auto searched = bind_listener_with_search(io, {"HTTP", base, std::nullopt});
    ASSERT_TRUE(searched) << searched.error().to_string();
    EXPECT_EQ(searched->port, base + 1);
    EXPECT_EQ(searched->listeners.size(), 2u);
    auto skipped = log.with_message("port unavailable");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(field(skipped[0], "error"), "failed to bind HTTP port " + std::to_string(base));

    // A configured port takes the place of the default: the error names base, and 46392 does not
    // appear in it.
    auto configured = bind_listener_with_search(io, {"HTTP", 46392, base});
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().message(), "failed to bind configured HTTP port " + std::to_string(base));
    // Fatal on failure, because the next line reads the second link.
    ASSERT_GE(configured.error().chain().size(), 2u);
    EXPECT_EQ(configured.error().chain()[1], cause);
    EXPECT_EQ(configured.error().root_cause(), "Address already in use");
    // Nothing of the attempt stays bound: the free half can be had again.
    EXPECT_NO_THROW(hold(io, !c.held_v6, base));
    EXPECT_TRUE(log.with_message("IPv6 listener unavailable; falling back to IPv4 only").empty());
    // Both rounds share the fixture's log, and the next one again expects exactly one skip.
    log.clear();
  }
}

TEST_F(ListenerBinding, AConfiguredPortIsTriedOnce) {
  auto base = free_run(io);
  auto v6 = hold(io, true, base);
  auto v4 = hold(io, false, base);
  // base + 1 is free on both families, so a search would have succeeded here; failure shows that a
  // configured port is not searched from.
  auto bound = bind_listener_with_search(io, {"HTTPS", 46393, base});
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), "failed to bind configured HTTPS port " + std::to_string(base));
  EXPECT_EQ(bound.error().root_cause(), "Address already in use");
  EXPECT_TRUE(log.with_message("port unavailable").empty());
  // Its listeners were closed again: the next port stays free.
  EXPECT_NO_THROW(hold(io, true, base + 1));
}

TEST_F(ListenerBinding, ConfiguredPortZeroTakesOneChosenPortForBoth) {
  // Port 0 lets the system choose. Asking that for each family separately could give two numbers,
  // so both listeners are checked against the one reported port.
  auto bound = bind_listener_with_search(io, {"HTTP", 46392, std::uint16_t{0}});
  ASSERT_TRUE(bound);
  EXPECT_NE(bound->port, 0);
  ASSERT_EQ(bound->listeners.size(), 2u);
  EXPECT_EQ(bound->listeners[0].local_endpoint().port(), bound->port);
  EXPECT_EQ(bound->listeners[1].local_endpoint().port(), bound->port);
}

TEST_F(ListenerBinding, TheSearchStopsBeforePort65535) {
  // 65535 is the end of the search and is not tried itself, so a search starting there fails
  // without logging a skipped port.
  auto none = bind_listener_with_search(io, {"HTTP", 65535, std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no available port found from 65535");
  EXPECT_TRUE(log.events().empty());

  // Keeps the acceptors open until the test ends; without it each port would be free again at
  // once.
  std::vector<tcp::acceptor> held;
  for (unsigned p = 65500; p < 65535; ++p) {
    held.push_back(hold(io, true, static_cast<std::uint16_t>(p)));
    held.push_back(hold(io, false, static_cast<std::uint16_t>(p)));
  }
  auto exhausted = bind_listener_with_search(io, {"HTTP", 65500, std::nullopt});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), "no available port found from 65500");
  // Ports 65500 to 65534 make 35, with one event for each port and not one for each family.
  EXPECT_EQ(log.with_message("port unavailable").size(), 35u);
}

}  // namespace
}  // namespace velto::http::test
