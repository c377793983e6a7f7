#include "platform/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace velto::platform {
namespace {

using boost::asio::ip::tcp;

// The address as the kernel keeps it: four 32-bit words in network order.
void put_address(const boost::asio::ip::address& address, __be32 (&out)[4]) {
  std::memset(out, 0, sizeof out);
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// While our end is open the peer's socket is in one of these, unless its
// account has let go of it: closed, it lives on as an orphan or a time-wait
// entry with no file (inode 0), which the kernel reports as root's.
bool held_by_its_owner(unsigned state, unsigned long inode) {
  const bool open = state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2;
  return open && inode != 0;
}

}  // namespace

namespace detail {

// The exact socket the peer holds: its source is our remote end, its
// destination our local end.
std::optional<uid_t> ask_sock_diag(const tcp::endpoint& local, const tcp::endpoint& remote) {
  Closer sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return std::nullopt;
  timeval wait{1, 0};  // the kernel answers at once; never hang the acceptor on it
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = remote.address().is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // An exact lookup ignores these and may also answer a listener on the
  // peer's port, so the state is checked again below.
  request.body.idiag_states = (1U << TCP_ESTABLISHED) | (1U << TCP_FIN_WAIT1) | (1U << TCP_FIN_WAIT2);
  request.body.id.idiag_sport = htons(remote.port());
  request.body.id.idiag_dport = htons(local.port());
  put_address(remote.address(), request.body.id.idiag_src);
  put_address(local.address(), request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  ssize_t n = ::recv(sock.fd, reply.data(), reply.size(), 0);
  if (n <= 0) return std::nullopt;
  auto* header = reinterpret_cast<nlmsghdr*>(reply.data());
  for (int left = static_cast<int>(n); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: no such socket
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (!held_by_its_owner(found->idiag_state, found->idiag_inode)) return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

// /proc/net/tcp prints each 32-bit word of an address as the machine reads it.
std::string proc_endpoint(const tcp::endpoint& endpoint) {
  __be32 words[4];
  put_address(endpoint.address(), words);
  const int count = endpoint.address().is_v4() ? 1 : 4;
  std::string text;
  char word_text[16];
  for (int i = 0; i < count; ++i) {
    std::uint32_t word;
    std::memcpy(&word, &words[i], sizeof word);
    std::snprintf(word_text, sizeof word_text, "%08X", word);
    text += word_text;
  }
  std::snprintf(word_text, sizeof word_text, ":%04X", endpoint.port());
  return text + word_text;
}

}  // namespace

namespace detail {

std::optional<uid_t> read_proc_net(const tcp::endpoint& local, const tcp::endpoint& remote) {
  std::ifstream table(remote.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
  const std::string theirs = proc_endpoint(remote);
  const std::string ours = proc_endpoint(local);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, source, destination, queues, timer, retransmits, timeout;
    unsigned state = 0;
    unsigned long uid = 0, inode = 0;
    if (!(fields >> slot >> source >> destination >> std::hex >> state >> std::dec >> queues >> timer >>
          retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (source != theirs || destination != ours) continue;
    return held_by_its_owner(state, inode) ? std::optional<uid_t>(static_cast<uid_t>(uid)) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<uid_t> loopback_peer_uid(const tcp::endpoint& local, const tcp::endpoint& remote) {
  if (auto uid = detail::ask_sock_diag(local, remote)) return uid;
  return detail::read_proc_net(local, remote);
}

}  // namespace velto::platform
