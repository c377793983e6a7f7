#include "admission/standing.hpp"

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
  if (address.to_v6().is_v4_mapped()) return address;
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes);
}

Standing standing_of(const Address& address) {
  return is_loopback(address) ? Standing::pc : Standing::stranger;
}

}  // namespace velto::admission
