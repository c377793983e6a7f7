// How many phones connected successfully on each network, and when the last
// one did: the connection_history of the settings, so that the dashboard can
// put the networks that work first.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/settings_store.hpp"
#include "network/local_network.hpp"
#include "records/settings.hpp"

namespace velto::network {

// The first candidate (any adapter, chosen or not) whose subnet holds the
// client; none when no subnet does.
const AdapterCandidate* candidate_for_client(const LocalNetwork& network, const Ipv4Address& client);

// One more success for `network_id` at `now` (Unix seconds, none before the
// epoch): the first entry of that id counts up, saturating, or a new entry
// with count 1 is appended.
void count_connection(std::vector<records::NetworkHistory>& history, std::string_view network_id,
                      std::optional<std::uint64_t> now);

// Counts a success for the network of an IPv4 client; settings.json follows
// within a second (a deferred settings change). IPv6 clients (IPv4-mapped
// ones too) and clients on no known subnet count nothing. Never fails: a
// failed write is logged as a warning.
void record_successful_connection(const LocalNetwork& network, const config::ConfigStore& settings,
                                  const sockaddr* client);

}  // namespace velto::network
