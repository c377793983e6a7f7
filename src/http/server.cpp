#include "http/server.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>

#include "admission/policy.hpp"
#include "http/connection.hpp"
#include "platform/socket_owner.hpp"
#include "http/tls_context.hpp"
#include "log/log.hpp"

namespace velto::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The peer gave up between SYN and accept: nothing to report.
bool is_connection_level(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

// After any other accept error (out of descriptors or memory, for instance)
// a listener pauses rather than spin on an error that lasts until some
// connection closes. The plain listener logs every failure, so it waits
// long enough to keep the log readable; the TLS listener logs nothing and
// comes back sooner.
constexpr auto plain_accept_pause = std::chrono::seconds(1);
constexpr auto tls_accept_pause = std::chrono::milliseconds(50);

// Loopback connections of every listener whose owner a worker is still to ask.
std::atomic<std::size_t> owners_waiting{0};

// The listener itself is gone or broken: accepting again cannot help.
bool is_fatal(const boost::system::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument || ec == asio::error::not_socket ||
         ec == asio::error::operation_not_supported;
}

}  // namespace

struct ServerTask::State : std::enable_shared_from_this<ServerTask::State> {
  using Strand = asio::strand<asio::any_io_executor>;

  State(Runtime& runtime, Strand strand, std::shared_ptr<const detail::ConnectionContext> context, bool https)
      : runtime(runtime), strand(strand), acceptor(strand), retry(strand), context(std::move(context)), https(https) {}

  Runtime& runtime;
  Strand strand;
  Listener acceptor;  // runs on the strand, so abort() cannot race the loop
  asio::steady_timer retry;
  std::shared_ptr<const detail::ConnectionContext> context;
  std::shared_ptr<asio::ssl::context> tls;
  const bool https;
  std::atomic<bool> live{true};
  // Configurations are parsed on the blocking pool, which may finish them
  // out of order: only one newer than the installed one takes its place.
  std::atomic<std::uint64_t> configurations_asked{0};
  std::uint64_t configuration_installed = 0;  // on the strand

  std::string_view failed_message() const { return https ? "HTTPS server failed" : "HTTP server failed"; }

  void end() {
    live = false;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
  }

  // The first configuration to be installed starts accepting; the first one
  // asked for ends the task when it is refused. A later one is for the next
  // connections, and a refused later one leaves the current in place.
  void configure(std::string cert, std::string key) {
    std::uint64_t number = ++configurations_asked;
    asio::post(runtime.blocking(), [self = shared_from_this(), number, cert = std::move(cert), key = std::move(key)] {
      auto parsed = make_tls_context(cert, key);
      asio::post(self->strand,
                 [self, number, parsed = std::move(parsed)]() mutable { self->install(number, std::move(parsed)); });
    });
  }

  void install(std::uint64_t number, Result<std::shared_ptr<asio::ssl::context>> parsed) {
    if (!live || number < configuration_installed) return;
    if (!parsed) {
      log::error(log::web, "TLS configuration failed",
                 {log::error_field(parsed.error()), log::cause_field(parsed.error())});
      if (number == 1) end();
      return;
    }
    bool first = !tls;
    // Tickets the old configuration issued keep resuming; connections in
    // their handshake hold the old context through their own SSL objects.
    if (tls) share_session_ticket_keys(*tls, **parsed);
    tls = std::move(*parsed);
    configuration_installed = number;
    if (first) do_accept();
  }

  static constexpr int accept_batch = 64;

  void take(detail::Socket socket) {
    PeerAddress peer = detail::peer_of(socket);
    if (!admission::is_loopback(peer.address())) return start(std::move(socket), peer, std::nullopt, tls);
    // A loopback peer is the PC only if its socket is one of the PC's
    // accounts': the kernel tells, by the connection's two ends. Asking
    // costs a round trip, made on the connection's own worker before its
    // first byte is read, so that a flood of loopback connects does not
    // hold up every listener; past a few waiting, the accept loop asks
    // itself and so slows to what the kernel answers.
    if (owners_waiting.fetch_add(1, std::memory_order_relaxed) < admission::policy::owner_lookups_waiting) {
      auto executor = socket.get_executor();
      asio::post(executor, [self = shared_from_this(), socket = std::move(socket), peer, tls = tls]() mutable {
        owners_waiting.fetch_sub(1, std::memory_order_relaxed);
        if (!self->live) return;  // the task ended meanwhile: the socket closes with this handler
        auto owner = owner_of(socket, peer);
        self->start(std::move(socket), peer, owner, tls);
      });
      return;
    }
    owners_waiting.fetch_sub(1, std::memory_order_relaxed);
    auto owner = owner_of(socket, peer);
    start(std::move(socket), peer, owner, tls);
  }

  static std::optional<uid_t> owner_of(const detail::Socket& socket, const PeerAddress& peer) {
    boost::system::error_code ec;
    auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    return platform::loopback_peer_uid(local, peer);
  }

  // On any thread: a connection's slot, then its first stage.
  void start(detail::Socket socket, const PeerAddress& peer, std::optional<uid_t> owner,
             const std::shared_ptr<asio::ssl::context>& tls_now) {
    auto ticket = context->options.connections->admit(peer.address(), owner, https);
    // An address that holds its share is closed at once, as is anyone
    // when every slot is held by the PC and known clients.
    if (!ticket) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    // Without it a small write after a large one (an h2 frame tail, a TLS
    // record) waits for the peer's delayed ACK: ~40 ms per answer.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (ticket->standing() == admission::Standing::stranger) {
      socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(admission::policy::stranger_send_buffer)),
                        ignored);
    }
    // Its first bytes (a TLS handshake, the HTTP/2 preface) are taken in
    // its holder's turn, as its input is later: a flood's new connections
    // are taken up at its group's pace, not ahead of everyone's input.
    // Until then an eviction closes the socket itself: the slot it gave up
    // must not leave a descriptor waiting for its turn.
    auto& turns = detail::turns_of(socket);
    auto waiting = std::make_shared<detail::Socket>(std::move(socket));
    ticket->on_evict([weak = std::weak_ptr<detail::Socket>(waiting), executor = waiting->get_executor()] {
      asio::post(executor, [weak] {
        boost::system::error_code ignored;
        if (auto socket = weak.lock()) socket->close(ignored);
      });
    });
    const admission::Connection& holder = *ticket;
    detail::in_turn(turns, holder, [waiting = std::move(waiting), peer, ticket = std::move(ticket), tls_now,
                                    context = context, https = https]() mutable {
      if (!waiting->is_open()) return;
      if (https) {
        detail::run_tls_connection(std::move(*waiting), peer, std::move(ticket), tls_now, context);
      } else {
        detail::run_plain_connection(std::move(*waiting), peer, std::move(ticket), context);
      }
    });
  }

  void do_accept() {
    if (!live) return;
    // Accepting never pauses at the cap: the slots make room for a newcomer
    // by ending a stranger's idle connection (connection_slots.hpp), so
    // that the PC and new phones are not left waiting behind a backlog
    // that a stranger's connections keep full.
    // Each connection lives on one worker, so its handlers never overlap;
    // its socket carries that worker's own executor type.
    acceptor.async_accept(runtime.next_io(),
                          [self = shared_from_this()](boost::system::error_code ec, detail::Socket socket) {
                            self->on_accept(ec, std::move(socket));
                          });
  }

  void on_accept(boost::system::error_code ec, detail::Socket socket) {
    if (!live) return;
    if (!ec) {
      take(std::move(socket));
      // What else waits in the backlog is taken now, without a trip through
      // the reactor each: under a flood of connections a newcomer's wait is
      // the queue ahead of it.
      for (int more = 0; more < accept_batch && live; ++more) {
        detail::Socket next(runtime.next_io());
        acceptor.accept(next, ec);
        if (ec) break;
        take(std::move(next));
      }
      return do_accept();
    }
    if (is_connection_level(ec)) return do_accept();
    if (is_fatal(ec)) {
      log::error(log::web, failed_message(), {{"error", ec.message()}});
      return end();
    }
    if (!https) log::error(log::http_request, "failed to accept connection", {{"error", ec.message()}});
    retry.expires_after(https ? tls_accept_pause : plain_accept_pause);
    retry.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
      if (!wait_ec) self->do_accept();
    });
  }
};

void ServerTask::abort() {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] { state->end(); });
}

bool ServerTask::running() const {
  return state_ && state_->live;
}

void ServerTask::replace_certificate(std::string cert_chain_pem, std::string private_key_pem) {
  if (state_ && state_->https) state_->configure(std::move(cert_chain_pem), std::move(private_key_pem));
}

namespace {

// Moves the listener onto the task's strand; the socket stays open throughout.
std::shared_ptr<ServerTask::State> make_state(Runtime& runtime, Listener& listener,
                                              std::shared_ptr<const Router> router, const ServerOptions& options,
                                              bool https) {
  auto context = std::make_shared<detail::ConnectionContext>(
      detail::ConnectionContext{std::move(router), options, Lanes{&runtime.blocking_lane(), &runtime.hashing_lane()}});
  auto state = std::make_shared<ServerTask::State>(runtime, asio::make_strand(listener.get_executor()),
                                                   std::move(context), https);
  boost::system::error_code ec;
  auto protocol = listener.local_endpoint(ec).protocol();
  if (!ec) {
    auto handle = listener.release(ec);
    if (!ec) state->acceptor.assign(protocol, handle, ec);
    // The batch of accepts after each wakeup must not block on an empty backlog.
    if (!ec) state->acceptor.non_blocking(true, ec);
  }
  if (ec) {
    log::error(log::web, https ? "HTTPS listener conversion failed" : "HTTP server failed", {{"error", ec.message()}});
    state->live = false;
  }
  return state;
}

}  // namespace

ServerTask serve_http(Runtime& runtime, Listener listener, std::shared_ptr<const Router> router,
                      ServerOptions options) {
  auto state = make_state(runtime, listener, std::move(router), options, false);
  if (state->live) asio::post(state->strand, [state] { state->do_accept(); });
  return ServerTask(state);
}

ServerTask serve_https(Runtime& runtime, Listener listener, std::string cert_chain_pem, std::string private_key_pem,
                       std::shared_ptr<const Router> router, ServerOptions options) {
  auto state = make_state(runtime, listener, std::move(router), options, true);
  if (state->live) state->configure(std::move(cert_chain_pem), std::move(private_key_pem));
  return ServerTask(state);
}

}  // namespace velto::http
