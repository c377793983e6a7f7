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
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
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
      // A peer port nobody holds names no socket, and a listener there is
      // no connection's other end.
      EXPECT_EQ(way.lookup(served.local_endpoint(), tcp::endpoint(served.remote_endpoint().address(), 1)),
                std::nullopt)
          << way.name << " " << address;
      EXPECT_EQ(way.lookup(served.local_endpoint(), listener.local_endpoint()), std::nullopt)
          << way.name << " " << address;
    }
  }
}

// In a child: drops to `uid` for good, or ends.
void become(uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
}

// In a child: drops to `uid` and connects to `to`, or ends.
tcp::socket connected_as(asio::io_context& io, uid_t uid, const tcp::endpoint& to) {
  become(uid);
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(to, ec);
  if (ec) _exit(3);
  return socket;
}

// A child that drops to `uid` and connects to `to`, then waits to be ended.
pid_t connect_as(uid_t uid, const tcp::endpoint& to) {
  pid_t child = ::fork();
  if (child != 0) return child;
  asio::io_context io;
  tcp::socket socket = connected_as(io, uid, to);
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

enum class Ending { close, shut_down_sending };

// A child that drops to `uid`, connects to `to` (not yet accepted), sends a
// request and ends its sending as `ending` says; it writes to `done` once
// that has returned and then, having shut down only, keeps its socket open.
pid_t send_and_end_as(uid_t uid, const tcp::endpoint& to, Ending ending, int done) {
  pid_t child = ::fork();
  if (child != 0) return child;
  asio::io_context io;
  tcp::socket socket = connected_as(io, uid, to);
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), ec);
  if (ec) _exit(4);
  if (ending == Ending::close) {
    socket.close(ec);
  } else {
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  if (ec || ::write(done, "x", 1) != 1) _exit(5);
  if (ending == Ending::close) _exit(0);
  ::pause();
  _exit(0);
}

// Until the client's FIN has been acknowledged (its end leaves FIN_WAIT1):
// the kernel then keeps it as a time-wait entry (or, with a long
// tcp_fin_timeout, an orphan in FIN_WAIT2).
void wait_until_time_wait(const tcp::endpoint& client, const tcp::endpoint& server) {
  char client_port[8], server_port[8];
  std::snprintf(client_port, sizeof client_port, ":%04X", client.port());
  std::snprintf(server_port, sizeof server_port, ":%04X", server.port());
  for (;;) {
    std::ifstream table(client.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, source, destination, state;
      if (fields >> slot >> source >> destination >> state && source.ends_with(client_port) &&
          destination.ends_with(server_port) && (state == "05" || state == "06")) {
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the delayed ACK is tens of ms away
  }
}

// The other account sends a whole request and closes before the server
// accepts: what is left of its socket (an orphan, then a time-wait entry)
// has no owner, and the kernel names root (the PC's) or the gone account.
TEST(SocketOwner, APeerThatClosedHasNoOwnerAndOneThatOnlyShutDownKeepsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account (uid 65534)";
  constexpr uid_t nobody = 65534;
  struct Case {
    const char* what;
    Ending ending;
    bool until_time_wait;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {{"closed", Ending::close, false, std::nullopt},
                        {"closed, its FIN acknowledged", Ending::close, true, std::nullopt},
                        {"shut down", Ending::shut_down_sending, false, nobody}};
  asio::io_context io;
  for (const auto& c : cases) {
    for (const char* address : loopbacks) {
      tcp::acceptor listener(io, {asio::ip::make_address(address), 0});
      int done[2];
      ASSERT_EQ(::pipe(done), 0);
      const pid_t child = send_and_end_as(nobody, listener.local_endpoint(), c.ending, done[1]);
      ASSERT_GT(child, 0);
      ::close(done[1]);
      char byte;
      ASSERT_EQ(::read(done[0], &byte, 1), 1) << c.what << " " << address;
      ::close(done[0]);
      // Accepted late, read to the end of the peer's sending: its FIN is here.
      tcp::socket served = listener.accept();
      std::string request;
      boost::system::error_code ec;
      asio::read(served, asio::dynamic_buffer(request), ec);
      EXPECT_EQ(ec, asio::error::eof) << c.what << " " << address;
      EXPECT_TRUE(request.starts_with("GET / ")) << c.what << " " << address;
      if (c.until_time_wait) wait_until_time_wait(served.remote_endpoint(), served.local_endpoint());
      for (const auto& way : ways()) {
        EXPECT_EQ(way.lookup(served.local_endpoint(), served.remote_endpoint()), c.owner)
            << way.name << " " << c.what << " " << address;
      }
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
}

}  // namespace
}  // namespace velto::platform
