#include "main/startup_banner.hpp"

namespace velto::main {

std::string startup_banner(const network::LocalNetwork& network, const std::optional<BannerMdns>& mdns,
                           std::uint16_t http_port, std::uint16_t https_port, std::string_view receiver_key) {
  const std::string http = std::to_string(http_port);
  const std::string https = std::to_string(https_port);
  std::string out = "Velto dashboard\n";
  out += "  Local:  http://localhost:" + http + "/\n";
  out += "  HTTPS:  https://localhost:" + https + "/\n";
  if (network.mdns_hostname && mdns) {
    out += "  mDNS:   https://" + mdns->host + ":" + https + "/";
    // A phone may not find it yet, and a probe that finds the name taken moves it.
    out += mdns->probing ? " (name still being probed on the LAN)\n" : "\n";
  }
  if (network.fqdn) out += "  DNS:    https://" + *network.fqdn + ":" + https + "/\n";
  for (const auto& ip : network.ipv4_addresses) {
    out += "  LAN:    https://" + network::format_ipv4(ip) + ":" + https + "/\n";
  }
  out += "  CA:     http://localhost:" + http + "/cert\n";
  // The OBS page of the default source; "/obs" alone would be the connect
  // page of a device named "obs". The key lets the page act as a receiver.
  out += "  OBS:    http://127.0.0.1:" + http + "/obs/default/camera?key=";
  out += receiver_key;
  out += '\n';
  return out;
}

}  // namespace velto::main
