#include "http/connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <cstring>
#include <string>

#include "http/connection_count.hpp"

namespace velto::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Opening { undecided, h1, h2 };

Opening classify(const beast::flat_buffer& buffer) {
  auto data = buffer.data();
  std::string_view got(static_cast<const char*>(data.data()), data.size());
  std::size_t n = std::min(got.size(), h2_preface.size());
  if (got.substr(0, n) != h2_preface.substr(0, n)) return Opening::h1;
  return n == h2_preface.size() ? Opening::h2 : Opening::undecided;
}

// Reads the first bytes of a TLS connection without ALPN to tell HTTP/2
// with prior knowledge from HTTP/1.1, then hands the stream and the bytes
// to the session.
class OpeningReader : public std::enable_shared_from_this<OpeningReader> {
 public:
  OpeningReader(TlsStream stream, PeerAddress peer, Ticket ticket, std::shared_ptr<const ConnectionContext> context)
      : stream_(std::move(stream)),
        deadline_(*this, stream_.lowest_layer()),
        peer_(std::move(peer)),
        ticket_(std::move(ticket)),
        context_(std::move(context)) {}

  void start() {
    end_when_evicted(*ticket_, *this, stream_.lowest_layer());
    decide();
  }

 private:
  void decide() {
    switch (classify(buffer_)) {
      case Opening::h1:
        return run_h1_session(std::move(stream_), std::move(buffer_), peer_, ticket_, context_);
      case Opening::h2:
        return run_h2_session(std::move(stream_), std::move(buffer_), peer_, ticket_, context_);
      case Opening::undecided:
        break;
    }
    deadline_.reading(ticket_->idle_limit(context_->options.idle_timeout));
    // No more than the preface: a connection that stays silent holds a
    // buffer of a few bytes, not one sized for a request.
    stream_.async_read_some(buffer_.prepare(h2_preface.size() - buffer_.size()),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(beast::error_code ec, std::size_t n) {
    if (ec) return;  // closed, reset or idle: nothing to answer
    buffer_.commit(n);
    decide();
  }

  TlsStream stream_;
  Deadline<OpeningReader> deadline_;
  PeerAddress peer_;
  Ticket ticket_;
  std::shared_ptr<const ConnectionContext> context_;
  beast::flat_buffer buffer_;
};

// The same for a plain connection, which may sit silent for long (browsers
// open spare ones): only the socket, one timer and the few bytes read.
class PlainOpening : public std::enable_shared_from_this<PlainOpening> {
 public:
  PlainOpening(Socket socket, PeerAddress peer, Ticket ticket, std::shared_ptr<const ConnectionContext> context)
      : socket_(std::move(socket)),
        deadline_(*this, socket_),
        peer_(std::move(peer)),
        ticket_(std::move(ticket)),
        context_(std::move(context)) {}

  void start() {
    end_when_evicted(*ticket_, *this, socket_);
    read();
  }

 private:
  void read() {
    // Each read may take the whole idle limit, as in the sessions.
    deadline_.reading(ticket_->idle_limit(context_->options.idle_timeout));
    socket_.async_read_some(buffer_.prepare(h2_preface.size() - buffer_.size()),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(beast::error_code ec, std::size_t n) {
    if (ec) return;  // closed, reset or idle: nothing to answer
    buffer_.commit(n);
    switch (classify(buffer_)) {
      case Opening::h1:
        return run_h1_session(std::move(socket_), std::move(buffer_), peer_, ticket_, context_);
      case Opening::h2:
        return run_h2_session(std::move(socket_), std::move(buffer_), peer_, ticket_, context_);
      case Opening::undecided:
        return read();
    }
  }

  Socket socket_;
  Deadline<PlainOpening> deadline_;
  PeerAddress peer_;
  Ticket ticket_;
  std::shared_ptr<const ConnectionContext> context_;
  beast::flat_buffer buffer_;
};

class TlsHandshake : public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(Socket socket, asio::ssl::context& tls, PeerAddress peer, Ticket ticket,
               std::shared_ptr<const ConnectionContext> context)
      : stream_(std::move(socket), tls),
        deadline_(*this, stream_.lowest_layer()),
        peer_(std::move(peer)),
        ticket_(std::move(ticket)),
        context_(std::move(context)) {}

  void start() {
    end_when_evicted(*ticket_, *this, stream_.lowest_layer());
    deadline_.reading(context_->options.tls_handshake_timeout);
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) { self->on_handshake(ec); });
  }

 private:
  void on_handshake(beast::error_code ec) {
    if (ec) return;  // failed or overdue handshake: the socket closes with us
    deadline_.read_done();
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &alpn, &alpn_len);
    std::string_view agreed(reinterpret_cast<const char*>(alpn), alpn ? alpn_len : 0);
    if (agreed == "h2") return run_h2_session(std::move(stream_), beast::flat_buffer(), peer_, ticket_, context_);
    if (agreed == "http/1.1") {
      return run_h1_session(std::move(stream_), beast::flat_buffer(), peer_, ticket_, context_);
    }
    std::make_shared<OpeningReader>(std::move(stream_), peer_, ticket_, context_)->start();
  }

  TlsStream stream_;
  Deadline<TlsHandshake> deadline_;
  PeerAddress peer_;
  Ticket ticket_;
  std::shared_ptr<const ConnectionContext> context_;
};

// Every holder of a connection's ticket keeps the connection counted open
// and its slot taken; the last one to go (its session) frees both.
struct CountedTicket {
  explicit CountedTicket(Ticket t) : ticket(std::move(t)) { connection_opened(); }
  ~CountedTicket() { connection_closed(); }
  CountedTicket(const CountedTicket&) = delete;
  CountedTicket& operator=(const CountedTicket&) = delete;
  Ticket ticket;
};

}  // namespace

PeerAddress peer_of(const Socket& socket) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  return ec ? PeerAddress() : peer;
}

Ticket counted(Ticket ticket) {
  auto token = std::make_shared<CountedTicket>(std::move(ticket));
  return Ticket(token, token->ticket.get());
}

admission::Holder prove_standing(admission::Connection& ticket, const Router& router, const Request& request) {
  // The kernel proved the PC's connection at accept; nothing on it can change that.
  if (ticket.standing() == admission::Standing::pc) return ticket.holder();
  admission::Proof proof = router.classify(request);
  ticket.prove(proof);
  // A stranger's bytes and jobs count for its local account, if it has one.
  return {ticket.address(), proof.standing,
          proof.standing == admission::Standing::stranger ? ticket.account() : std::move(proof.identity)};
}

void run_plain_connection(Socket socket, PeerAddress peer, Ticket ticket,
                          std::shared_ptr<const ConnectionContext> context) {
  std::make_shared<PlainOpening>(std::move(socket), peer, counted(std::move(ticket)), std::move(context))->start();
}

void run_tls_connection(Socket socket, PeerAddress peer, Ticket ticket, std::shared_ptr<asio::ssl::context> tls,
                        std::shared_ptr<const ConnectionContext> context) {
  std::make_shared<TlsHandshake>(std::move(socket), *tls, peer, counted(std::move(ticket)), std::move(context))
      ->start();
}

}  // namespace velto::http::detail
