// NetworkManager's active connections, read over the system D-Bus.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform {

struct ActiveConnection {
  std::string uuid;                     // the connection profile's UUID (Connection.Active.Uuid)
  std::vector<std::string> interfaces;  // each device's IpInterface (else its Interface)
  bool shared = false;                  // the profile's ipv4.method is "shared" (hotspot, sharing)
};

// NetworkManager's ActiveConnections with their devices and profiles. None
// when the system bus or NetworkManager does not answer (each call waits at
// most `timeout`); a connection whose details cannot be read is left out.
std::optional<std::vector<ActiveConnection>> network_manager_active_connections(
    std::chrono::milliseconds timeout);

}  // namespace velto::platform
