// Requests from the PC itself. A loopback peer alone does not prove it:
// another account on this computer reaches the server from loopback too
// (its connection's socket is not the PC's, admission::standing_at_accept),
// and so does a page the user opens whose name was rebound to 127.0.0.1,
// but its requests still name its own host.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace velto::http {

// IPv4 127.0.0.0/8 or exactly ::1 (an IPv4-mapped ::ffff:127.x address is
// not, as the IPv6 listener never produces one).
bool is_loopback_peer(const PeerAddress& peer);

// "localhost" (any letter case), "127.0.0.1" or "[::1]", each with or
// without a port.
bool names_loopback(std::string_view authority);

// The PC's own connection (`who`: the request's standing), and a Host
// (HTTP/2: :authority) that names loopback in every field the request carries.
bool from_this_computer(admission::Standing who, const Headers& headers);

}  // namespace velto::http
