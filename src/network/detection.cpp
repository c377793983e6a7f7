/*
 * Builds the view of this machine on the LAN from the queries of a SystemView. Only the host name
 * and the adapter list can fail the detection; the full name and the active connections merely add
 * detail. Every address of every adapter is judged and logged, the accepted ones become candidates
 * that share their adapter's data, and these are sorted and freed of duplicates. Names from the
 * system may hold any bytes, so they are made valid UTF-8 before they are trimmed, compared or
 * stored.
 */
#include "network/detection.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include "log/log.hpp"
#include "platform/host_names.hpp"

namespace velto::network {
namespace {

constexpr auto fqdn_wait = std::chrono::milliseconds(2000);
constexpr auto network_manager_wait = std::chrono::milliseconds(1000);

// One UTF-8 sequence at the start of `s`: its length and whether it is valid.
// An invalid one is its maximal valid prefix, at least one byte (each such
// run becomes one U+FFFD).
struct Sequence {
  std::size_t length;
  bool valid;
  char32_t code_point;
};

// Needs a non-empty `s`, since the lead byte is read unchecked. The lead byte fixes how many bytes
// follow and which range the second one may have; later ones may be 80 to BF.
Sequence next_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  if (lead < 0x80) return {1, true, lead};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
    // UTF-16 surrogate.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    // F0 below 90 would be overlong, and F4 above 8F would pass U+10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // The offending byte is not consumed: E2 82 41 gives length 2, and 41 is then read as a letter
    // of its own. As `i` starts at 1, callers that step by the length always advance.
    if (i >= s.size() || b(i) < lo || b(i) > hi) return {i, false, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
    // The narrowed range holds for the second byte only.
    lo = 0x80;
    hi = 0xBF;
  }
  return {need + 1, true, cp};
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    Sequence seq = next_sequence(s);
    if (seq.valid)
      out.append(s.substr(0, seq.length));
    else
      out.append("\xEF\xBF\xBD");
    s.remove_prefix(seq.length);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8.
std::string trim(std::string_view s) {
  // `begin` is set once, at the first character that is not white space, and `end` moves past each
  // such character, so white space inside the text stays. If `begin` is never set, the text was
  // blank or empty.
  std::size_t begin = std::string_view::npos, end = 0, at = 0;
  while (at < s.size()) {
    Sequence seq = next_sequence(s.substr(at));
    if (!seq.valid || !is_white_space(seq.code_point)) {
      if (begin == std::string_view::npos) begin = at;
      end = at + seq.length;
    }
    at += seq.length;
  }
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, end - begin));
}

std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One DNS label: 1 to 63 letters, digits or hyphens, with no hyphen at either end. The emptiness
// test comes first because front() and back() need a character.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

Ipv4Address netmask_of(unsigned prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 shifts
  // by 8 and gives 255.255.255.0.
  std::uint32_t bits = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~0u << (32 - prefix);
  return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

// Why an address is or is not offered to phones.
std::string_view evaluate(const platform::SystemAdapter& adapter, const platform::InterfaceAddress& address) {
  // The first option's address is the one the QR code shows: it must be live.
  if (!adapter.up) return "interface-down";
  if (!adapter.running) return "interface-not-running";
  const auto& ip = address.ip;
  // The first test that fails names the reason, so a link-local address that is still tentative is
  // reported for its state, not its range.
  if (address.dad_state != platform::DadState::preferred) return "dad-state-not-preferred";
  if (ip[0] == 169 && ip[1] == 254) return "ipv4-link-local";
  if (ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) ||
      (ip[0] == 192 && ip[1] == 168))
    return "accepted";
  return "ipv4-not-private-lan";
}

// The interface type decides where it is known to tell; a missing row or the type `other` falls
// through to the guess by name.
AdapterKind kind_of(const std::optional<platform::InterfaceRow>& row, std::string_view name) {
  if (row) {
    switch (row->type) {
      case platform::InterfaceType::ethernet:
      case platform::InterfaceType::wireless:
        return AdapterKind::physical;
      case platform::InterfaceType::ppp:
      case platform::InterfaceType::tunnel:
        return AdapterKind::vpn;
      case platform::InterfaceType::other:
        break;
    }
  }
  return classify_adapter_name(name);
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left above `a`, because a + b itself would wrap before it could be
  // tested.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

std::string format_ipv4(const Ipv4Address& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::string_view adapter_kind_text(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::physical:
      return "physical";
    case AdapterKind::vpn:
      return "vpn";
    case AdapterKind::internal:
      return "internal";
  }
  return "physical";
}

AdapterKind classify_adapter_name(std::string_view name) {
  std::string lower = ascii_lower(name);
  // Words match anywhere in the name, and the VPN words go first: "tun0" is vpn, "docker0"
  // internal, "eth0" physical, and a name with words from both lists is vpn.
  for (std::string_view word : {"vpn", "wireguard", "openvpn", "tailscale", "zerotier", "tap", "tun"})
    if (lower.find(word) != std::string::npos) return AdapterKind::vpn;
  for (std::string_view word : {"hyper-v", "vethernet", "wsl", "docker", "loopback"})
    if (lower.find(word) != std::string::npos) return AdapterKind::internal;
  return AdapterKind::physical;
}

std::optional<std::string> mdns_hostname_for(std::string_view hostname) {
  std::string base = trim(hostname);
  // `text` is a view into `base`, which therefore has to outlive the loop.
  std::string_view text = strip_trailing_dots(base);
  while (!text.empty()) {
    // Repeats until no suffix is left: "Studio.local.LOCAL." shrinks to "Studio.local", then to
    // "Studio", and returns "Studio.local". A bare ".local" shrinks to nothing and gives none.
    if (text.size() >= 6 && ascii_lower(text.substr(text.size() - 6)) == ".local") {
      text = strip_trailing_dots(text.substr(0, text.size() - 6));
      continue;
    }
    return std::string(text) + ".local";
  }
  return std::nullopt;
}

std::optional<std::string> validated_fqdn(std::string_view fqdn, std::string_view hostname) {
  // The stripped view points into trim's temporary string, which lives until the end of the
  // statement; ascii_lower copies it before then.
  std::string f = ascii_lower(strip_trailing_dots(trim(lossy_utf8(fqdn))));
  std::string h = ascii_lower(strip_trailing_dots(trim(hostname)));
  // A name without a dot is not qualified, and 253 characters is the longest DNS name in text
  // form.
  if (f.empty() || f.size() > 253 || f == h || f.find('.') == std::string::npos) return std::nullopt;
  std::string_view rest = f;
  for (;;) {
    auto dot = rest.find('.');
    // Checked before the loop can end, so the last label is tested too; "a..b" fails on its empty
    // middle label.
    if (!valid_label(rest.substr(0, dot))) return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return f;
}

Result<LocalNetwork> detect_network(const SystemView& system) {
  LocalNetwork out;
  auto raw_host = system.host_name();
  if (!raw_host) return std::unexpected(std::move(raw_host.error()).context("hostname lookup failed"));
  out.hostname = trim(lossy_utf8(*raw_host));
  out.mdns_hostname = mdns_hostname_for(out.hostname);
  // The lookup gets the raw host name, while the answer is compared with the cleaned one.
  if (auto full = system.fully_qualified_name(*raw_host))
    out.fqdn = validated_fqdn(*full, out.hostname);

  std::map<std::string, std::string> network_ids;  // interface -> connection UUID
  std::set<std::string> sharing;
  if (auto connections = system.active_connections()) {
    for (const auto& connection : *connections) {
      for (const auto& interface : connection.interfaces) {
        // emplace keeps the first connection listed for an interface, whereas any shared
        // connection on it marks it as sharing.
        network_ids.emplace(interface, connection.uuid);
        if (connection.shared) sharing.insert(interface);
      }
    }
  }

  auto adapters = system.adapters();
  if (!adapters) return std::unexpected(std::move(adapters.error()));

  std::vector<AdapterCandidate> candidates;
  for (const auto& adapter : *adapters) {
    AdapterCandidate base;
    base.id = lossy_utf8(adapter.name);
    base.name = base.id;
    base.kind = kind_of(adapter.row, base.name);
    // Looked up by the raw interface name, as the map's keys are; `id` may have had bytes
    // replaced.
    auto uuid = network_ids.find(adapter.name);
    // An empty UUID counts as none, so that unrelated networks do not share one empty id.
    base.network_id = uuid != network_ids.end() && !uuid->second.empty() ? uuid->second : base.id;
    base.traffic_bytes = adapter.row ? saturating_sum(adapter.row->rx_bytes, adapter.row->tx_bytes) : 0;
    base.wifi_sharing = sharing.contains(adapter.name);

    for (const auto& address : adapter.addresses) {
      std::string_view reason = evaluate(adapter, address);
      bool accepted = reason == "accepted";
      // Logged before the filter, so that a refused address leaves its reason behind.
      log::info(log::network, "network IPv4 evaluated",
                {log::shown("adapter", base.name),
                 log::shown("adapter_id", base.id),
                 log::shown("ip", format_ipv4(address.ip)),
                 log::shown("prefix", std::to_string(address.prefix_length)),
                 log::shown("dad_state", std::to_string(static_cast<int>(address.dad_state))),
                 log::shown("candidate", accepted ? "true" : "false"),
                 {"reason", std::string(reason)}});
      if (!accepted) continue;
      AdapterCandidate candidate = base;
      candidate.ip = address.ip;
      candidate.netmask = netmask_of(address.prefix_length);
      candidates.push_back(std::move(candidate));
    }
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const AdapterCandidate& a, const AdapterCandidate& b) {
                     if (a.name != b.name) return a.name < b.name;
                     return a.ip < b.ip;
                   });
  // Looking at the last kept entry is enough, because sorting put equal name and address pairs
  // side by side. The stable sort makes the survivor the one the system listed first.
  for (auto& candidate : candidates) {
    if (!out.adapters.empty() && out.adapters.back().id == candidate.id &&
        out.adapters.back().ip == candidate.ip)
      continue;
    out.adapters.push_back(std::move(candidate));
  }
  // Filled after sorting and removing duplicates, so that both lists match index by index.
  for (const auto& candidate : out.adapters) out.ipv4_addresses.push_back(candidate.ip);
  return out;
}

SystemView linux_system_view() {
  return SystemView{
      .host_name = [] { return platform::physical_host_name(); },
      .fully_qualified_name =
          [](const std::string& host) { return platform::canonical_host_name(host, fqdn_wait); },
      .active_connections =
          [] { return platform::network_manager_active_connections(network_manager_wait); },
      .adapters = [] { return platform::list_ipv4_adapters(); },
  };
}

Result<LocalNetwork> detect_network() { return detect_network(linux_system_view()); }

}  // namespace velto::network
