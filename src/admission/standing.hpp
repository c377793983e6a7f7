// Who is asking, by what the connection or the request proves. Every shared
// pool (connection slots, buffered bytes, the lanes) keeps a reserve that
// strangers cannot take, so that no number of a stranger's addresses can
// shut out the PC, its administrator or its paired phones.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::admission {

using Address = boost::asio::ip::address;

// In order of precedence: a standing never falls back on one connection.
enum class Standing : std::uint8_t {
  pc,        // a loopback peer: OBS browser sources, the dashboard on localhost, the tray
  known,     // a live administrator session, the receiver key, a paired phone's credential
  stranger,  // everyone else, and a new phone until its claim is stored
};

std::string_view standing_name(Standing standing);

// IPv4 127.0.0.0/8 or exactly ::1.
bool is_loopback(const Address& address);

// What the address alone proves: the PC itself or a stranger.
Standing standing_of(const Address& address);

// The higher of the two.
inline Standing raised(Standing a, Standing b) {
  return a < b ? a : b;
}

// The group strangers are bounded by besides their address: an IPv6
// address's /64 (one host on the link may use all of it), an IPv4 address itself.
Address address_group(const Address& address);

// Who holds a share of a pool: one address with the standing it proved, and
// for a known client what proved it (a session, the receiver key, an owner
// credential), so that each proof is its own holder, not its address.
struct Holder {
  Address address;
  Standing standing = Standing::stranger;
  std::string identity{};

  static Holder of(const Address& address) { return {address, standing_of(address)}; }
  bool stranger() const { return standing == Standing::stranger; }
};

}  // namespace velto::admission
