/*
 * Turns the peer address of a connected client into a network id and adds one success to that
 * network's entry in the settings. The address is matched against the subnets of the detected
 * adapters, and the counting runs inside a deferred settings update, on the settings that update
 * hands over. A client that matches no adapter ends the work before the settings are touched.
 */
#include "network/connection_history.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "log/log.hpp"

namespace velto::network {

const AdapterCandidate* candidate_for_client(const LocalNetwork& network, const Ipv4Address& client) {
  for (const auto& candidate : network.adapters) {
    bool same_subnet = true;
    for (std::size_t i = 0; i < client.size(); ++i)
      same_subnet = same_subnet && ((client[i] ^ candidate.ip[i]) & candidate.netmask[i]) == 0;
    if (same_subnet) return &candidate;
  }
  return nullptr;
}

void count_connection(std::vector<records::NetworkHistory>& history, std::string_view network_id,
                      std::optional<std::uint64_t> now) {
  auto entry = std::find_if(history.begin(), history.end(),
                            [&](const records::NetworkHistory& h) { return h.network_id == network_id; });
  if (entry == history.end()) {
    history.push_back({std::string(network_id), 1, now});
    return;
  }
  if (entry->successful_connections < std::numeric_limits<std::uint64_t>::max())
    ++entry->successful_connections;
  // Written even when the count is saturated; a `now` of none erases the earlier time.
  entry->last_connected_at = now;
}

void record_successful_connection(const LocalNetwork& network, const config::ConfigStore& settings,
                                  const sockaddr* client) {
  if (!client || client->sa_family != AF_INET) return;
  Ipv4Address ip;
  // sin_addr is already in network byte order, so its bytes are the octets as they stand.
  std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(client)->sin_addr, 4);
  const AdapterCandidate* candidate = candidate_for_client(network, ip);
  if (!candidate) return;

  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::optional<std::uint64_t> now;
  // A clock before 1970 gives a negative count, which the cast would turn into a huge time.
  if (since_epoch.count() >= 0)
    now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  // One writer turn, so that a settings change made meanwhile is not lost;
  // the file follows within a second, so that offers do not wait for disks.
  auto counted = config::update_settings_later(
      settings,
      [&](records::AppConfig& config) {
        count_connection(config.network.connection_history, candidate->network_id, now);
        return config::Change::save;
      },
      [](const Error& error) {
        log::warn(log::web, "failed to record successful network connection",
                  {log::error_field(error), log::cause_field(error)});
      });
  if (!counted) {
    log::warn(log::web, "failed to record successful network connection",
              {log::error_field(counted.error()), log::cause_field(counted.error())});
  }
}

}  // namespace velto::network
