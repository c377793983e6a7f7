// Requests from the PC itself: by peer address and by the name they were sent to.
#include "http/loopback.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velto::http {
namespace {

using boost::asio::ip::make_address;

TEST(Loopback, PeerAddressRule) {
  struct Case {
    const char* address;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.255.255.254", true},
                                         {"::1", true},
                                         {"::ffff:127.0.0.1", false},
                                         {"128.0.0.1", false},
                                         {"192.168.1.2", false},
                                         {"::", false},
                                         {"::2", false}}) {
    // The port is the same in all cases, so only the address can decide.
    EXPECT_EQ(is_loopback_peer(PeerAddress(make_address(c.address), 1234)), c.loopback) << c.address;
  }
}

TEST(Loopback, NamesOfTheLoopback) {
  struct Case {
    const char* authority;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{"localhost", true},
                                         {"LocalHost:46392", true},
                                         {"127.0.0.1", true},
                                         {"127.0.0.1:46393", true},
                                         {"[::1]", true},
                                         {"[::1]:1", true},
                                         {"127.0.0.2", false},
                                         {"localhost.", false},
                                         {"localhost.example", false},
                                         {"evil.localhost", false},
                                         {"127.0.0.1.nip.io", false},
                                         {"::1", false},
                                         {"[::1", false},
                                         {"[::1]x", false},
                                         {"localhost:", false},
                                         {"localhost:123456", false},
                                         {"localhost:80x", false},
                                         {"localhost@evil", false},
                                         {"", false},
                                         {"deskpc:46392", false}}) {
    EXPECT_EQ(names_loopback(c.authority), c.loopback) << c.authority;
  }
}

TEST(Loopback, ThisComputerNeedsBothAndEveryHostField) {
  // The PC's standing comes from its connection (a loopback socket of the
  // PC's own account); another account on loopback is a stranger.
  const admission::Standing local = admission::Standing::pc, lan = admission::Standing::stranger;
  struct Case {
    admission::Standing peer;
    std::vector<const char*> hosts;
    bool local;
  };
  // Both conditions are needed. A pc peer without a Host field is refused, and one foreign name
  // among several is enough to refuse, so checking just the first field would fail the fourth
  // case. A standing of known does not count as the PC either.
  for (const auto& c : std::vector<Case>{{local, {"localhost:46392"}, true},
                                         {local, {}, false},
                                         {local, {"rebound.example:46392"}, false},
                                         {local, {"localhost", "rebound.example"}, false},
                                         {local, {"127.0.0.1", "localhost"}, true},
                                         {lan, {"localhost"}, false},
                                         {admission::Standing::known, {"localhost"}, false}}) {
    Headers headers;
    // Each name becomes a Host field of its own, not one joined value.
    for (const char* h : c.hosts) headers.add("host", h);
    EXPECT_EQ(from_this_computer(c.peer, headers), c.local)
        << admission::standing_name(c.peer) << " " << c.hosts.size();
  }
}

}  // namespace
}  // namespace velto::http
