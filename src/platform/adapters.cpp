/*
 * Lists the machine's IPv4 interfaces by joining three sources. getifaddrs gives the addresses,
 * masks and up/running flags, a netlink dump adds address flags and the interface index behind
 * each label, and sysfs gives the type and byte counters. list_ipv4_adapters groups the addresses
 * by interface name and then reads one sysfs row per group. Only a getifaddrs failure is returned
 * as an error: without netlink or sysfs data the adapters are still listed, with less detail.
 */
#include "platform/adapters.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

// Reads the first line only, and parsing stops at the first non-digit, so "12 kB" gives 12. An
// empty line, a minus sign or a number too large for 64 bits gives nothing.
std::optional<std::uint64_t> read_number(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

InterfaceType type_from_sysfs(const fs::path& dir, std::uint64_t arphrd) {
  std::error_code ec;
  switch (arphrd) {
    case 1:
      // Wired, wireless and virtual links can all report type 1, so the folder decides. The
      // wireless test comes first because a wireless card can have a device entry too. With `ec` a
      // failed check counts as absent instead of throwing.
      if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec))
        return InterfaceType::wireless;
      if (fs::exists(dir / "device", ec)) return InterfaceType::ethernet;
      return InterfaceType::other;
    case 801:
    case 802:
    case 803:
      return InterfaceType::wireless;
    case 512:
      return InterfaceType::ppp;
    case 65534:
    case 768:
    case 769:
    case 776:
    case 778:
    case 823:
      return InterfaceType::tunnel;
    default:
      return InterfaceType::other;
  }
}

// One address as the kernel's netlink dump shows it.
struct NetlinkAddress {
  unsigned index = 0;
  std::string label;
  std::array<std::uint8_t, 4> ip{};
  std::uint32_t flags = 0;
};

// RTM_GETADDR dump of the IPv4 addresses; empty when any step fails.
std::vector<NetlinkAddress> dump_ipv4_addresses() {
  std::vector<NetlinkAddress> out;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return out;
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_INET;
  // The port id stays 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    close(fd);
    return out;
  }
  std::vector<char> buffer(32768);
  bool finished = false;
  // A dump can span several datagrams, so reading goes on until NLMSG_DONE. A failure on the way
  // discards what was gathered, so no partial list gets out.
  while (!finished) {
    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      out.clear();
      break;
    }
    auto len = static_cast<unsigned>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        finished = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        out.clear();
        finished = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      auto* msg = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
      if (msg->ifa_family != AF_INET) continue;
      NetlinkAddress entry;
      entry.index = msg->ifa_index;
      entry.flags = msg->ifa_flags;
      bool have_local = false;
      int attr_len = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* a = IFA_RTA(msg); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
        auto payload = RTA_PAYLOAD(a);
        // IFA_LOCAL wins whichever order the two arrive in: on a point-to-point link IFA_ADDRESS
        // is the peer's address, not ours.
        if ((a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && !have_local)) &&
            payload == 4) {
          std::memcpy(entry.ip.data(), RTA_DATA(a), 4);
          have_local = have_local || a->rta_type == IFA_LOCAL;
        } else if (a->rta_type == IFA_LABEL && payload > 0) {
          const char* text = static_cast<const char*>(RTA_DATA(a));
          // strnlen keeps the read inside the attribute and leaves out the terminating zero.
          entry.label.assign(text, strnlen(text, payload));
        } else if (a->rta_type == IFA_FLAGS && payload == 4) {
          // The flags field in the message header has only 8 bits; this attribute carries all 32
          // and replaces it.
          std::memcpy(&entry.flags, RTA_DATA(a), 4);
        }
      }
      out.push_back(std::move(entry));
    }
  }
  close(fd);
  return out;
}

unsigned prefix_of(const sockaddr* mask) {
  if (!mask || mask->sa_family != AF_INET) return 0;
  std::uint32_t bits = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  return static_cast<unsigned>(std::countl_one(bits));
}

}  // namespace

// Several flags can be set at once and the first test that matches wins, so an address both failed
// and tentative counts as duplicate.
DadState dad_state_from_flags(std::uint32_t flags) {
  if (flags & IFA_F_DADFAILED) return DadState::duplicate;
  if (flags & IFA_F_TENTATIVE) return DadState::tentative;
  if (flags & IFA_F_DEPRECATED) return DadState::deprecated;
  return DadState::preferred;
}

std::optional<InterfaceRow> read_interface_row(const fs::path& sysfs_net, std::string_view name) {
  // A name that could leave the folder is no interface of ours.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return std::nullopt;
  fs::path dir = sysfs_net / std::string(name);
  auto type = read_number(dir / "type");
  auto rx = read_number(dir / "statistics" / "rx_bytes");
  auto tx = read_number(dir / "statistics" / "tx_bytes");
  // One unreadable number gives no row at all, so a zero counter is always a value that was read.
  if (!type || !rx || !tx) return std::nullopt;
  return InterfaceRow{type_from_sysfs(dir, *type), *rx, *tx};
}

Result<std::vector<SystemAdapter>> list_ipv4_adapters(const fs::path& sysfs_net) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(std::string("getifaddrs failed: ") + std::strerror(errno));
  auto netlink = dump_ipv4_addresses();

  std::vector<SystemAdapter> adapters;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
    InterfaceAddress address;
    std::memcpy(address.ip.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    address.prefix_length = prefix_of(it->ifa_netmask);

    // getifaddrs names an address by its label; the kernel's entry for the
    // same label and address gives the flags and the interface it is on.
    std::string name = it->ifa_name;
    // Both parts are compared because one label can carry several addresses. Without a match the
    // label serves as the name and dad_state keeps its default.
    auto match = std::find_if(netlink.begin(), netlink.end(), [&](const NetlinkAddress& n) {
      return n.label == it->ifa_name && n.ip == address.ip;
    });
    if (match != netlink.end()) {
      address.dad_state = dad_state_from_flags(match->flags);
      char ifname[IF_NAMESIZE] = {};
      // An alias label such as "eth0:1" is filed under "eth0" this way. If the index no longer
      // resolves, the label stays the name.
      if (if_indextoname(match->index, ifname)) name = ifname;
    }

    auto adapter = std::find_if(adapters.begin(), adapters.end(),
                                [&](const SystemAdapter& a) { return a.name == name; });
    if (adapter == adapters.end()) {
      // Every entry of one interface carries that interface's flags, alias labels included.
      adapters.push_back(SystemAdapter{.name = name,
                                       .row = std::nullopt,
                                       .addresses = {},
                                       .up = (it->ifa_flags & IFF_UP) != 0,
                                       .running = (it->ifa_flags & IFF_RUNNING) != 0});
      // push_back may have moved the storage, so the iterator is taken again.
      adapter = std::prev(adapters.end());
    }
    adapter->addresses.push_back(address);
  }
  // Names and addresses were copied out above, so nothing points into the list any more.
  freeifaddrs(list);

  // A failed read leaves the row empty and keeps the adapter.
  for (auto& adapter : adapters) adapter.row = read_interface_row(sysfs_net, adapter.name);
  return adapters;
}

}  // namespace velto::platform
