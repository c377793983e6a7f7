// The lines printed on standard output once the server is up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network/local_network.hpp"

namespace velto::main {

// The .local address as avahi has it when the banner is printed.
struct BannerMdns {
  std::string host;      // "Studio-PC.local", or the alternative a collision on the link moved it to
  bool probing = false;  // avahi has not yet made sure that no one else on the link holds it
};

// The .local address only while avahi holds that name or is still probing
// it, whatever name the service goes by: otherwise nothing answers for it.
std::string startup_banner(const network::LocalNetwork& network, const std::optional<BannerMdns>& mdns,
                           std::uint16_t http_port, std::uint16_t https_port, std::string_view receiver_key);

}  // namespace velto::main
