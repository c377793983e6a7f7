// Which account owns the other end of a loopback TCP connection. The kernel
// knows both ends of such a connection; it is asked by the connection's
// four addresses and ports (NETLINK_SOCK_DIAG). Its answer is final, "no
// such socket" too; /proc/net/tcp{,6} is read only where sock_diag cannot
// be asked at all (no netlink socket, or no TCP diagnostics in the kernel).
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace velto::platform {

// `local` and `remote` as this process sees the connection (its own socket's
// local and peer endpoints). None when no open socket on this host matches:
// the peer is not on this computer, or its account has closed it already
// (what the kernel keeps of a closed socket is nobody's).
std::optional<uid_t> loopback_peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                       const boost::asio::ip::tcp::endpoint& remote);

// Each way on its own, for tests.
namespace detail {
// What the kernel answered (an owner, or none), or why it could not be asked.
using Owner = std::expected<std::optional<uid_t>, std::string>;
Owner ask_sock_diag(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);
// One reply datagram: an inet_diag_msg names the socket (its owner, unless
// closed), NLMSG_ERROR says there is none; anything else is no answer.
Owner read_sock_diag_reply(std::span<const char> reply);
std::optional<uid_t> read_proc_net(const boost::asio::ip::tcp::endpoint& local,
                                   const boost::asio::ip::tcp::endpoint& remote);
// How often loopback_peer_uid has read /proc/net: the table is long under a
// flood of connections, so it is the rare way.
std::uint64_t proc_net_reads();
}  // namespace detail

}  // namespace velto::platform
