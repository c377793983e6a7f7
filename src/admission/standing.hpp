// Who is asking, by what the connection or the request proves. Every shared
// pool (connection slots, buffered bytes, the lanes) keeps a reserve that
// strangers cannot take, so that no number of a stranger's addresses can
// shut out the PC, its administrator or its paired phones.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::admission {

using Address = boost::asio::ip::address;

// In order of precedence: a standing never falls back on one connection.
enum class Standing : std::uint8_t {
  pc,        // a loopback peer of the PC's own accounts: OBS browser sources, the dashboard, the tray
  known,     // a live administrator session, the receiver key, a paired phone's credential
  stranger,  // everyone else, and a new phone until its claim is stored
};

std::string_view standing_name(Standing standing);

// IPv4 127.0.0.0/8 or exactly ::1.
bool is_loopback(const Address& address);

// What the address alone may prove: a loopback address may be the PC (its
// socket's owner decides, standing_at_accept), any other is a stranger.
Standing standing_of(const Address& address);

// The accounts whose loopback connections are the PC: the one Velto runs as
// and root; where Velto runs as root, also the account that started it with
// sudo. Any other account on this computer is a stranger.
struct PcAccounts {
  uid_t self = 0;
  std::optional<uid_t> started_by{};
  bool include(uid_t uid) const { return uid == 0 || uid == self || (started_by && uid == *started_by); }
};

// From the effective uid and SUDO_UID (read only when running as root; a
// value that is not a plain number is ignored).
PcAccounts pc_accounts(uid_t effective_uid, const char* sudo_uid);
PcAccounts this_process_pc_accounts();

// What a new connection proves before any request: the PC when the address
// may be its (`address_says`, standing_of or a test's stand-in) and the
// kernel names one of the PC's accounts as the owner of the peer's socket;
// a stranger otherwise, also when the owner is unknown.
Standing standing_at_accept(Standing address_says, std::optional<uid_t> owner, const PcAccounts& accounts);

// The higher of the two.
inline Standing raised(Standing a, Standing b) {
  return a < b ? a : b;
}

// The group strangers are bounded by besides their address: an IPv6
// address's /64 (one host on the link may use all of it), an IPv4 address itself.
Address address_group(const Address& address);

// Who holds a share of a pool: one address with the standing it proved, and
// for a known client what proved it (a session, the receiver key, an owner
// credential), so that each proof is its own holder, not its address. A
// stranger's identity names the local account a loopback peer belongs to
// (local_account), else it is empty.
struct Holder {
  Address address;
  Standing standing = Standing::stranger;
  std::string identity{};

  static Holder of(const Address& address) { return {address, standing_of(address)}; }
  bool stranger() const { return standing == Standing::stranger; }
  bool phone() const;
};

// A paired phone's owner credential proves a holder named by this prefix
// and its device: a smaller holder than a session or the receiver key, and
// phones together have a bound of their own (policy.hpp).
inline constexpr std::string_view phone_identity_prefix = "owner:";
inline bool is_phone(Standing standing, std::string_view identity) {
  return standing == Standing::known && identity.starts_with(phone_identity_prefix);
}
inline bool Holder::phone() const {
  return is_phone(standing, identity);
}

// Another account on this computer reaches Velto from any of 127.0.0.0/8
// and ::1: as a stranger it is one group, by the uid the kernel named as
// its socket's owner ("uid:N"; "uid:?" when the socket was already closed),
// not one group per loopback address.
std::string local_account(std::optional<uid_t> owner);

// The group a stranger is bounded by: its local account's, else its
// address_group.
Address stranger_group(const Holder& holder);

// What one request's head proves of who is asking. `presented`: it carried
// a proof (a session cookie, the receiver key, an owner credential), so a
// stranger answer means the proof has ended or never held.
struct Proof {
  Standing standing = Standing::stranger;
  std::string identity{};
  bool presented = false;
};

}  // namespace velto::admission
