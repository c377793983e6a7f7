#include "http/listener.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include "log/log.hpp"

namespace velto::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Room for a burst of newcomers while a stranger's connections come and go
// (the kernel caps it at net.core.somaxconn): a full queue drops a SYN,
// and the client tries again only a second later.
constexpr int backlog = 4096;

// Opens, sets the options, binds and listens; the socket is closed again on
// any failure (the acceptor's destructor does it).
std::expected<Listener, boost::system::error_code> open_listener(asio::io_context& io, const tcp::endpoint& at) {
  Listener acceptor(io);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec && at.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

Result<std::uint16_t> local_port(Listener& listener) {
  boost::system::error_code ec;
  auto at = listener.local_endpoint(ec);
  if (ec) {
    listener.close();
    return std::unexpected(Error(ec.message()));
  }
  return at.port();
}

}  // namespace

Result<BoundListeners> bind_dual_stack(asio::io_context& io, std::string_view label, std::uint16_t port,
                                       PortOrigin origin) {
  const std::string port_text = std::to_string(port);
  auto taken = [&](const boost::system::error_code& ec, std::string cause) {
    std::string what = origin == PortOrigin::configured
                           ? "failed to bind configured " + std::string(label) + " port " + port_text
                           : "failed to bind " + std::string(label) + " port " + port_text;
    Error error(ec.message());
    if (!cause.empty()) error.context(std::move(cause));
    return std::unexpected(std::move(error).context(std::move(what)));
  };
  auto v6 = open_listener(io, tcp::endpoint(asio::ip::address_v6::any(), port));
  // Another program on the IPv6 half of the port: it is not ours, since
  // clients that try IPv6 first would reach that program.
  if (!v6 && v6.error() == asio::error::address_in_use) return taken(v6.error(), {});
  if (!v6) {
    log::warn(log::app, "IPv6 listener unavailable; falling back to IPv4 only",
              {log::shown("port", port_text), {"error", v6.error().message()}});
    auto v4 = open_listener(io, tcp::endpoint(asio::ip::address_v4::any(), port));
    if (!v4) return taken(v4.error(), {});
    auto bound = local_port(*v4);
    if (!bound) return std::unexpected(std::move(bound.error()));
    BoundListeners out;
    out.port = *bound;
    out.listeners.push_back(std::move(*v4));
    return out;
  }

  auto q = local_port(*v6);
  if (!q) return std::unexpected(std::move(q.error()));
  BoundListeners out;
  out.port = *q;
  out.listeners.push_back(std::move(*v6));
  auto v4 = open_listener(io, tcp::endpoint(asio::ip::address_v4::any(), *q));
  if (v4) {
    out.listeners.push_back(std::move(*v4));
    return out;
  }
  // Whatever holds the IPv4 half would get every 127.0.0.1 client, the OBS
  // address with its key among them: the port counts as taken.
  out.listeners.front().close();
  return taken(v4.error(), "failed to bind IPv4 " + std::string(label) + " listener on port " + std::to_string(*q));
}

Result<BoundListeners> bind_listener_with_search(asio::io_context& io, const ListenerRequest& request) {
  if (request.configured_port) {
    return bind_dual_stack(io, request.label, *request.configured_port, PortOrigin::configured);
  }
  const unsigned end = std::min<unsigned>(request.default_port + 100u, 65535u);
  for (unsigned port = request.default_port; port < end; ++port) {
    auto bound = bind_dual_stack(io, request.label, static_cast<std::uint16_t>(port), PortOrigin::searched);
    if (bound) return bound;
    log::debug(log::app, "port unavailable", {log::shown("port", std::to_string(port)), {"error", bound.error().message()}});
  }
  return fail("no available port found from " + std::to_string(request.default_port));
}

}  // namespace velto::http
