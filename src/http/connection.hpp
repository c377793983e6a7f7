// Inside the server: one connection's road from the accepted socket to an
// HTTP/1.1 or HTTP/2 session. Each session is written once for both stream
// kinds, plain TCP and TLS over TCP. Sockets carry their worker's concrete
// executor: every completion of the request road skips a type-erased call.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <string_view>

#include "http/deadline.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server_options.hpp"
#include "http/service.hpp"

namespace velto::http::detail {

using PlainStream = Socket;
using TlsStream = boost::asio::ssl::stream<Socket>;

struct ConnectionContext {
  std::shared_ptr<const Router> router;
  ServerOptions options;
  Lanes lanes;  // where routes that do not run on the worker run
};

// Reads until the HTTP/2 preface is seen or ruled out, then hands over. The
// slot goes with the connection's last holder.
void run_plain_connection(Socket socket, PeerAddress peer, ConnectionBudget::Slot slot,
                          std::shared_ptr<const ConnectionContext> context);

// Handshakes within the limit (a failure closes silently), then hands over.
void run_tls_connection(Socket socket, PeerAddress peer, ConnectionBudget::Slot slot,
                        std::shared_ptr<boost::asio::ssl::context> tls,
                        std::shared_ptr<const ConnectionContext> context);

PeerAddress peer_of(const Socket& socket);

// `buffer` holds bytes already read from the stream.
template <class Stream>
void run_h1_session(Stream stream, boost::beast::flat_buffer buffer, PeerAddress peer,
                    std::shared_ptr<const ConnectionContext> context);
template <class Stream>
void run_h2_session(Stream stream, boost::beast::flat_buffer buffer, PeerAddress peer,
                    std::shared_ptr<const ConnectionContext> context);

}  // namespace velto::http::detail
