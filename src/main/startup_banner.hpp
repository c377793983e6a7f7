// The lines printed on standard output once the server is up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "network/local_network.hpp"

namespace velto::main {

// The .local address only while avahi holds that name, whatever name the
// service goes by: otherwise nothing answers for it.
std::string startup_banner(const network::LocalNetwork& network, bool mdns_advertised, std::uint16_t http_port,
                           std::uint16_t https_port, std::string_view receiver_key);

}  // namespace velto::main
