/*
 * Turns a peer address and the uid owning its socket into a standing, and into the group address a
 * stranger is counted under. The address is judged first by `standing_of`; `standing_at_accept`
 * then lets the owner's uid lower that answer, never raise it. The uid parsers take a number only
 * when it fills the whole text.
 */
#include "admission/standing.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velto::admission {

std::string_view standing_name(Standing standing) {
  switch (standing) {
    case Standing::pc:
      return "pc";
    case Standing::known:
      return "known";
    case Standing::stranger:
      return "stranger";
  }
  return "stranger";
}

bool is_loopback(const Address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

Address address_group(const Address& address) {
  if (!address.is_v6()) return address;
  auto bytes = address.to_v6().to_bytes();
  // A mapped IPv4 address differs from others only in its last four bytes, so clearing the lower
  // half would put all of them in one group.
  if (address.to_v6().is_v4_mapped()) return address;
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes);
}

std::string local_account(std::optional<uid_t> owner) {
  return owner ? "uid:" + std::to_string(*owner) : std::string("uid:?");
}

Address stranger_group(const Holder& holder) {
  if (!holder.identity.starts_with("uid:")) return address_group(holder.address);
  // A multicast address is never a TCP peer's, so no one on the LAN can
  // share an account's group: ff00:0:<flag>:<uid>::.
  boost::asio::ip::address_v6::bytes_type bytes{};
  bytes[0] = 0xff;
  std::string_view number = std::string_view(holder.identity).substr(4);
  uid_t uid = 0;
  auto [rest, error] = std::from_chars(number.data(), number.data() + number.size(), uid);
  // Uid 1000 is 0x3e8, so bytes 4 to 7 become 00 00 03 e8. The flag in byte 3 keeps uid 0 apart
  // from "uid:?", which fails to parse and leaves both flag and number zero.
  if (error == std::errc{} && rest == number.data() + number.size() && !number.empty()) {
    bytes[3] = 1;
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<unsigned char>(uid >> (8 * (3 - i)));
  }
  return boost::asio::ip::address_v6(bytes);
}

Standing standing_of(const Address& address) {
  return is_loopback(address) ? Standing::pc : Standing::stranger;
}

PcAccounts pc_accounts(uid_t effective_uid, const char* sudo_uid) {
  PcAccounts accounts{effective_uid};
  if (effective_uid != 0 || !sudo_uid) return accounts;
  const char* end = sudo_uid + std::strlen(sudo_uid);
  uid_t uid = 0;
  auto [rest, error] = std::from_chars(sudo_uid, end, uid);
  // Text such as "1000x", an empty value or a number too large for `uid_t` leaves `started_by`
  // unset, so no further account is let in.
  if (error == std::errc{} && rest == end && rest != sudo_uid) accounts.started_by = uid;
  return accounts;
}

PcAccounts this_process_pc_accounts() {
  return pc_accounts(::geteuid(), std::getenv("SUDO_UID"));
}

Standing standing_at_accept(Standing address_says, std::optional<uid_t> owner, const PcAccounts& accounts) {
  if (address_says != Standing::pc) return Standing::stranger;
  return owner && accounts.include(*owner) ? Standing::pc : Standing::stranger;
}

}  // namespace velto::admission
