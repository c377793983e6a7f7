// Who holds the other end of a loopback connection, as the kernel says:
// by sock_diag and by /proc/net/tcp{,6}, for this process's own account and
// for a client run under another one; sock_diag's word is final, so /proc is
// read only when it cannot be asked.
#include "platform/socket_owner.hpp"

#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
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

// sock_diag answers every one of these: a lookup that found no owner is
// an answer too.
std::optional<uid_t> asked_sock_diag(const tcp::endpoint& local, const tcp::endpoint& remote) {
  auto asked = detail::ask_sock_diag(local, remote);
  EXPECT_TRUE(asked.has_value()) << asked.error();
  return asked.value_or(std::nullopt);
}

const std::vector<Way>& ways() {
  static const std::vector<Way> all{{"both", &loopback_peer_uid},
                                    {"sock_diag", &asked_sock_diag},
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
      const auto reads = detail::proc_net_reads();
      EXPECT_EQ(loopback_peer_uid(served.local_endpoint(), served.remote_endpoint()), c.owner);
      EXPECT_EQ(detail::proc_net_reads(), reads) << "sock_diag's answer is final: " << c.what << " " << address;
      for (const auto& way : ways()) {
        EXPECT_EQ(way.lookup(served.local_endpoint(), served.remote_endpoint()), c.owner)
            << way.name << " " << c.what << " " << address;
      }
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
}

// This account's own client that sent a request and closed before it was
// accepted: sock_diag says nobody holds it, and that is the answer, with no
// walk through /proc/net (long under a flood of such connections).
TEST(SocketOwner, APeerThatClosedIsAnsweredWithoutReadingProcNet) {
  asio::io_context io;
  for (const char* address : loopbacks) {
    tcp::acceptor listener(io, {asio::ip::make_address(address), 0});
    {
      tcp::socket client(io);
      client.connect(listener.local_endpoint());
      asio::write(client, asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));
    }
    tcp::socket served = listener.accept();
    std::string request;
    boost::system::error_code ec;
    asio::read(served, asio::dynamic_buffer(request), ec);
    ASSERT_EQ(ec, asio::error::eof) << address;
    const auto reads = detail::proc_net_reads();
    EXPECT_EQ(loopback_peer_uid(served.local_endpoint(), served.remote_endpoint()), std::nullopt) << address;
    EXPECT_EQ(detail::proc_net_reads(), reads) << address;
    EXPECT_EQ(loopback_peer_uid(served.local_endpoint(), served.remote_endpoint()), std::nullopt) << address;
    EXPECT_EQ(detail::proc_net_reads(), reads) << "and again, once the kernel is known to answer: " << address;
  }
}

// One reply datagram as the kernel sends it.
std::string reply_of(std::uint16_t type, const void* body, std::size_t size) {
  std::string bytes(NLMSG_LENGTH(size), '\0');
  auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
  header->nlmsg_len = static_cast<std::uint32_t>(bytes.size());
  header->nlmsg_type = type;
  std::memcpy(bytes.data() + NLMSG_HDRLEN, body, size);
  return bytes;
}

std::string socket_record(std::uint8_t state, unsigned inode, uid_t uid) {
  inet_diag_msg found{};
  found.idiag_family = AF_INET;
  found.idiag_state = state;
  found.idiag_inode = inode;
  found.idiag_uid = uid;
  return reply_of(SOCK_DIAG_BY_FAMILY, &found, sizeof found);
}

std::string error_reply(int error) {
  nlmsgerr body{};
  body.error = -error;
  return reply_of(NLMSG_ERROR, &body, sizeof body);
}

TEST(SocketOwner, ReadsTheKernelsAnswerAndTellsNoneFromNoAnswer) {
  struct Case {
    const char* what;
    std::string reply;
    bool answered;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"an open socket names its owner", socket_record(TCP_ESTABLISHED, 41, 1000), true, 1000},
      {"one that shut down its sending too", socket_record(TCP_FIN_WAIT2, 41, 1000), true, 1000},
      {"an orphan is nobody's", socket_record(TCP_FIN_WAIT2, 0, 0), true, std::nullopt},
      {"a time-wait entry is nobody's", socket_record(TCP_TIME_WAIT, 0, 0), true, std::nullopt},
      {"a listener is no connection's end", socket_record(TCP_LISTEN, 41, 1000), true, std::nullopt},
      {"no such socket", error_reply(ENOENT), true, std::nullopt},
      {"a refusal is no answer", error_reply(EPERM), false, std::nullopt},
      {"a record cut short", socket_record(TCP_ESTABLISHED, 41, 1000).substr(0, NLMSG_HDRLEN + 8), false,
       std::nullopt},
      {"an error cut short", error_reply(ENOENT).substr(0, NLMSG_HDRLEN), false, std::nullopt},
      {"less than a header", std::string(6, '\0'), false, std::nullopt},
      {"another message", reply_of(NLMSG_DONE, "\0\0\0\0", 4), false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = detail::read_sock_diag_reply(c.reply);
    EXPECT_EQ(read.has_value(), c.answered) << c.what;
    if (read) {
      EXPECT_EQ(*read, c.owner) << c.what;
    }
  }
}

}  // namespace
}  // namespace velto::platform
