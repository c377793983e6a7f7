// Every way a phone or a PC can reach this computer, as the dashboard offers
// them in its host selectors, and their form in the dashboard script.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "network/local_network.hpp"
#include "pages/toolkit.hpp"
#include "records/settings.hpp"

namespace velto::dashboard {

struct DashboardHostOption {
  std::string id;     // "enterprise-dns", "mdns", "mdns-off", "lan:{adapter id}" (+ "@{ip}" past the first)
  std::string label;  // shown in the selectors, the same in both languages
  std::string note;   // when to use this kind of address, in the page language
  std::string connect_base;
  std::string viewer_base;
  std::string viewer_https_base;
  std::string obs_base;
  std::string obs_https_base;
  std::string dashboard_url;
  std::string dashboard_https_url;
  std::string cert_url;

  friend bool operator==(const DashboardHostOption&, const DashboardHostOption&) = default;
};

struct BoundPorts {
  std::uint16_t http = 0;
  std::uint16_t https = 0;
};

// Whether avahi holds the .local name now, under whatever name the service
// goes by; switched on in the settings is not enough (no responder, no
// address, the name lost).
enum class MdnsAdvertisement { running, not_running };

// In this order: the fully qualified name when known; the mDNS name when
// mDNS is on, the name known and the service advertised; each LAN address of
// the chosen adapters when IPv4 is on; else the bare host name. Never empty.
// An mDNS name that nothing advertises resolves nowhere: it comes last,
// marked as such ("mdns-off"), so it is never the preselected first option.
std::vector<DashboardHostOption> build_host_options(const network::LocalNetwork& network,
                                                    const records::NetworkSettings& settings,
                                                    BoundPorts ports, pages::Language language,
                                                    MdnsAdvertisement mdns);

// One script object literal per option, every value a script string.
std::vector<std::string> host_option_literals(std::span<const DashboardHostOption> options);

// The literals joined as a script array: "[a, b]".
std::string host_options_script(std::span<const DashboardHostOption> options);

}  // namespace velto::dashboard
