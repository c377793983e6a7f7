// Who holds the other end of a loopback connection, as the kernel says:
// by sock_diag and by /proc/net/tcp{,6}, for this process's own account and
// for a client run under another one.
#include "platform/socket_owner.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

using Lookup = std::function<std::optional<uid_t>(const tcp::endpoint&, const tcp::endpoint&)>;

struct Way {
  const char* name;
  Lookup lookup;
};

const std::vector<Way>& ways() {
  static const std::vector<Way> all{{"both", &loopback_peer_uid},
                                    {"sock_diag", &detail::ask_sock_diag},
                                    {"/proc/net", &detail::read_proc_net}};
  return all;
}

const char* const loopbacks[] = {"127.0.0.1", "::1"};

TEST(SocketOwner, ThisProcesssOwnConnectionsAreItsAccounts) {
  asio::io_context io;
  for (const char* address : loopbacks) {
    tcp::acceptor listener(io, {asio::ip::make_address(address), 0});
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    tcp::socket served = listener.accept();
    for (const auto& way : ways()) {
      EXPECT_EQ(way.lookup(served.local_endpoint(), served.remote_endpoint()), ::geteuid())
          << way.name << " " << address;
      // A peer port nobody holds names no socket.
      EXPECT_EQ(way.lookup(served.local_endpoint(), tcp::endpoint(served.remote_endpoint().address(), 1)),
                std::nullopt)
          << way.name << " " << address;
    }
  }
}

// A child that drops to `uid` and connects to `to`, then waits to be ended.
pid_t connect_as(uid_t uid, const tcp::endpoint& to) {
  pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(to, ec);
  if (ec) _exit(3);
  ::pause();
  _exit(0);
}

TEST(SocketOwner, AClientOfAnotherAccountIsNamedByItsUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account (uid 65534)";
  constexpr uid_t nobody = 65534;
  asio::io_context io;
  for (const char* address : loopbacks) {
    tcp::acceptor listener(io, {asio::ip::make_address(address), 0});
    const pid_t child = connect_as(nobody, listener.local_endpoint());
    ASSERT_GT(child, 0);
    tcp::socket served = listener.accept();
    for (const auto& way : ways()) {
      EXPECT_EQ(way.lookup(served.local_endpoint(), served.remote_endpoint()), nobody) << way.name << " " << address;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

}  // namespace
}  // namespace velto::platform
