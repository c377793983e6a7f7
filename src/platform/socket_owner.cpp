#include "platform/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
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

// What sock_diag said of one socket.
struct Found {
  unsigned state = 0;
  unsigned long inode = 0;
  uid_t uid = 0;
};
using Reply = std::expected<std::optional<Found>, std::string>;

constexpr const char* cut_short = "failed to read the kernel's socket answer: it is cut short";

Reply parse_reply(std::span<const char> bytes) {
  if (bytes.size() < sizeof(nlmsghdr)) return std::unexpected(cut_short);
  // The datagram is copied so that the headers are read aligned.
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  const std::size_t size = std::min(bytes.size(), reply.size());
  std::memcpy(reply.data(), bytes.data(), size);
  int left = static_cast<int>(size);
  auto* header = reinterpret_cast<nlmsghdr*>(reply.data());
  if (!NLMSG_OK(header, left)) return std::unexpected(cut_short);
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
      return std::unexpected("failed to read the kernel's socket answer: its error is cut short");
    }
    const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    if (error == ENOENT) return std::optional<Found>();  // no such socket
    return std::unexpected("failed to ask the kernel who holds a socket: " + std::string(std::strerror(error)));
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::unexpected("failed to read the kernel's socket answer: not a socket's record");
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  return Found{found->idiag_state, found->idiag_inode, static_cast<uid_t>(found->idiag_uid)};
}

// The one socket whose source is `source` and destination `destination`.
Reply exchange(const tcp::endpoint& source, const tcp::endpoint& destination) {
  Closer sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) {
    return std::unexpected("failed to open a socket to the kernel: " + std::string(std::strerror(errno)));
  }
  timeval wait{1, 0};  // the kernel answers at once; never hang a worker on it
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = source.address().is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // An exact lookup ignores these and may also answer a listener on the
  // peer's port, so the state is checked again by the caller.
  request.body.idiag_states = (1U << TCP_ESTABLISHED) | (1U << TCP_FIN_WAIT1) | (1U << TCP_FIN_WAIT2);
  request.body.id.idiag_sport = htons(source.port());
  request.body.id.idiag_dport = htons(destination.port());
  put_address(source.address(), request.body.id.idiag_src);
  put_address(destination.address(), request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected("failed to ask the kernel who holds a socket: " + std::string(std::strerror(errno)));
  }
  std::array<char, 8192> reply{};
  ssize_t n = ::recv(sock.fd, reply.data(), reply.size(), 0);
  if (n < 0) return std::unexpected("failed to read the kernel's socket answer: " + std::string(std::strerror(errno)));
  return parse_reply(std::span<const char>(reply.data(), static_cast<std::size_t>(n)));
}

std::optional<uid_t> owner_of(const std::optional<Found>& found) {
  if (!found || !held_by_its_owner(found->state, found->inode)) return std::nullopt;
  return found->uid;
}

// A kernel without TCP socket diagnostics says "no such socket" of every
// socket, so the first "none" is checked once against our own end of the
// connection, which is always there.
enum class Diagnostics : int { unknown, answer, missing };
std::atomic<Diagnostics> diagnostics{Diagnostics::unknown};

}  // namespace

namespace detail {

Owner read_sock_diag_reply(std::span<const char> reply) {
  auto parsed = parse_reply(reply);
  if (!parsed) return std::unexpected(parsed.error());
  return owner_of(*parsed);
}

// The exact socket the peer holds: its source is our remote end, its
// destination our local end. A closed peer's socket, or none at all, is
// an answer: nobody's.
Owner ask_sock_diag(const tcp::endpoint& local, const tcp::endpoint& remote) {
  auto theirs = exchange(remote, local);
  if (!theirs) return std::unexpected(theirs.error());
  if (*theirs) return owner_of(*theirs);
  switch (diagnostics.load(std::memory_order_relaxed)) {
    case Diagnostics::answer:
      return std::nullopt;
    case Diagnostics::missing:
      return std::unexpected("failed to ask the kernel who holds a socket: it keeps no TCP diagnostics");
    case Diagnostics::unknown:
      break;
  }
  auto ours = exchange(local, remote);
  if (!ours) return std::unexpected(ours.error());
  diagnostics.store(*ours ? Diagnostics::answer : Diagnostics::missing, std::memory_order_relaxed);
  if (*ours) return std::nullopt;
  return std::unexpected("failed to ask the kernel who holds a socket: it keeps no TCP diagnostics");
}

}  // namespace detail

namespace {

std::atomic<std::uint64_t> proc_net_read_count{0};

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

std::uint64_t proc_net_reads() {
  return proc_net_read_count.load(std::memory_order_relaxed);
}

}  // namespace detail

std::optional<uid_t> loopback_peer_uid(const tcp::endpoint& local, const tcp::endpoint& remote) {
  if (auto asked = detail::ask_sock_diag(local, remote)) return *asked;
  proc_net_read_count.fetch_add(1, std::memory_order_relaxed);
  return detail::read_proc_net(local, remote);
}

}  // namespace velto::platform
