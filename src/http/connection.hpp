// Inside the server: one connection's road from the accepted socket to an
// HTTP/1.1 or HTTP/2 session. Each session is written once for both stream
// kinds, plain TCP and TLS over TCP. Sockets carry their worker's concrete
// executor: every completion of the request road skips a type-erased call.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <string_view>

#include "admission/connection_slots.hpp"
#include "http/deadline.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server_options.hpp"
#include "http/service.hpp"
#include "http/turns.hpp"

namespace velto::http::detail {

using PlainStream = Socket;
using TlsStream = boost::asio::ssl::stream<Socket>;

struct ConnectionContext {
  std::shared_ptr<const Router> router;
  ServerOptions options;
  Lanes lanes;  // where routes that do not run on the worker run
};

// A connection's slot, with who it has proven to be and whether a request
// is in progress; the last holder of the connection frees it.
using Ticket = std::shared_ptr<admission::Connection>;

// Counts the connection open (connection_count.hpp) for as long as the
// ticket it returns is held.
Ticket counted(Ticket ticket);

// Each stage that holds a connection (opening, handshake, session) hands
// the slots a way to end it when a newcomer needs its slot: the socket is
// closed on the connection's own thread, if the stage is still there.
template <class Owner>
void end_when_evicted(admission::Connection& ticket, Owner& owner, Socket::lowest_layer_type& socket);

// A stranger's session offers the budget a way to end it, so that a
// newcomer of a smaller group can make room (buffer_budget.hpp); as for an
// eviction, the socket is closed on the connection's own thread. A
// connection that is known or the PC's by then declines: only strangers are
// ever shed, whatever the standing was when the offer was made.
template <class Owner>
admission::BufferBudget::ShedId shed_when_asked(admission::BufferBudget& budget, const admission::Connection& ticket,
                                                const admission::Holder& holder, Owner& owner,
                                                Socket::lowest_layer_type& socket) {
  return budget.shed_with(holder, [weak = owner.weak_from_this(), executor = socket.get_executor(), &socket,
                                   connection = &ticket] {
    boost::asio::post(executor, [weak, &socket, connection] {
      auto keep = weak.lock();
      if (!keep) return;
      // The owner holds the ticket, so it lives as long as `keep` does.
      if (connection->standing() != admission::Standing::stranger) return;
      boost::system::error_code ignored;
      socket.close(ignored);
    });
  });
}

template <class Owner>
void end_when_evicted(admission::Connection& ticket, Owner& owner, Socket::lowest_layer_type& socket) {
  ticket.on_evict([weak = owner.weak_from_this(), executor = socket.get_executor(), &socket] {
    boost::asio::post(executor, [weak, &socket] {
      if (auto keep = weak.lock()) {
        boost::system::error_code ignored;
        socket.close(ignored);
      }
    });
  });
}

// The turns of the worker a connection's stream lives on.
template <class Stream>
Turns& turns_of(Stream& stream) {
  return Turns::of(static_cast<boost::asio::io_context&>(stream.get_executor().context()));
}

// Runs `job` on the connection's worker in its holder's turn, as the
// connection stands now.
template <class Job>
void in_turn(Turns& turns, const admission::Connection& ticket, Job&& job) {
  turns.add(ticket.standing(), ticket.holder_key(), std::forward<Job>(job), ticket.address_key());
}

// Reads until the HTTP/2 preface is seen or ruled out, then hands over.
void run_plain_connection(Socket socket, PeerAddress peer, Ticket ticket,
                          std::shared_ptr<const ConnectionContext> context);

// Handshakes within the limit (a failure closes silently), then hands over.
void run_tls_connection(Socket socket, PeerAddress peer, Ticket ticket, std::shared_ptr<boost::asio::ssl::context> tls,
                        std::shared_ptr<const ConnectionContext> context);

PeerAddress peer_of(const Socket& socket);

// `buffer` holds bytes already read from the stream.
template <class Stream>
void run_h1_session(Stream stream, boost::beast::flat_buffer buffer, PeerAddress peer, Ticket ticket,
                    std::shared_ptr<const ConnectionContext> context);
template <class Stream>
void run_h2_session(Stream stream, boost::beast::flat_buffer buffer, PeerAddress peer, Ticket ticket,
                    std::shared_ptr<const ConnectionContext> context);

// Who the request's head proves to be, the holder its bytes and jobs are
// charged to: the PC on the PC's connection, else what the request itself
// proves. The connection's slot follows the proof (Connection::prove).
admission::Holder prove_standing(admission::Connection& ticket, const Router& router, const Request& request);

}  // namespace velto::http::detail
