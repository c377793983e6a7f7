// Listening sockets for one server: one port on the IPv6 and the IPv4
// unspecified address, with a search through 100 ports when none is set.
//
// Each listener has IPV6_V6ONLY (IPv6 socket) and SO_REUSEADDR set and a
// backlog of 4096: IPv4 clients then arrive as IPv4 on their own listener,
// and a restart is not pushed off its port by connections in TIME_WAIT
// (Linux still refuses a second live listener on the port).
//
// A port is taken unless both families bind: another program on either half
// would get the clients of that family. Only a host without IPv6 at all
// serves a port on IPv4 alone.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velto::http {

using Listener = boost::asio::ip::tcp::acceptor;

struct ListenerRequest {
  std::string label;  // "HTTP" or "HTTPS", for messages
  std::uint16_t default_port = 0;
  std::optional<std::uint16_t> configured_port;  // none: search
};

struct BoundListeners {
  std::vector<Listener> listeners;  // IPv6 then IPv4, or IPv4 alone without IPv6
  std::uint16_t port = 0;
};

// A configured port is tried once; otherwise ports from default_port up to,
// not including, min(default_port + 100, 65535).
Result<BoundListeners> bind_listener_with_search(boost::asio::io_context& io, const ListenerRequest& request);

enum class PortOrigin { configured, searched };

// The origin only chooses the wording of the failure that names the port.
Result<BoundListeners> bind_dual_stack(boost::asio::io_context& io, std::string_view label, std::uint16_t port,
                                       PortOrigin origin = PortOrigin::configured);

}  // namespace velto::http
