// Which account owns the other end of a loopback TCP connection. The kernel
// knows both ends of such a connection; it is asked by the connection's
// four addresses and ports (NETLINK_SOCK_DIAG), and /proc/net/tcp{,6} is
// read where that fails.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace velto::platform {

// `local` and `remote` as this process sees the connection (its own socket's
// local and peer endpoints). None when no open socket on this host matches:
// the peer is not on this computer, or its account has closed it already
// (what the kernel keeps of a closed socket is nobody's).
std::optional<uid_t> loopback_peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                       const boost::asio::ip::tcp::endpoint& remote);

// Each way on its own, for tests.
namespace detail {
std::optional<uid_t> ask_sock_diag(const boost::asio::ip::tcp::endpoint& local,
                                   const boost::asio::ip::tcp::endpoint& remote);
std::optional<uid_t> read_proc_net(const boost::asio::ip::tcp::endpoint& local,
                                   const boost::asio::ip::tcp::endpoint& remote);
}  // namespace detail

}  // namespace velto::platform
