// Server tasks: an accept loop per listener, each accepted connection served
// on its own. The plain port speaks HTTP/1.1, or HTTP/2 to a client that
// opens with the HTTP/2 preface; the TLS port speaks what ALPN agreed (or,
// without ALPN, what the client opens with). Every request carries the peer
// address and passes the request-logging layer, then the router.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/listener.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"

namespace velto::http {

// Limits against slow or greedy clients; the defaults are the product's.
struct ServerOptions {
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // A connection that has sent nothing for this long (between requests, or
  // while sending one) is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::size_t max_header_bytes = 32 * 1024;  // HTTP/1.1 header block, HTTP/2 header list
  std::uint32_t max_concurrent_streams = 128;
};

// The handle of a running server task. Releasing it leaves the task running;
// abort() stops accepting and drops the listener (open connections go on
// until they close).
class ServerTask {
 public:
  struct State;
  ServerTask() = default;
  explicit ServerTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void abort();
  // True until the task ended by an error of its own or by abort().
  bool running() const;

 private:
  std::shared_ptr<State> state_;
};

// The runtime must outlive the task; connections are spread over its workers.
ServerTask serve_http(Runtime& runtime, Listener listener, std::shared_ptr<const Router> router,
                      ServerOptions options = {});

// The TLS configuration is parsed on the runtime's blocking pool; when it is
// refused the task logs "TLS configuration failed" and ends.
ServerTask serve_https(Runtime& runtime, Listener listener, std::string cert_chain_pem, std::string private_key_pem,
                       std::shared_ptr<const Router> router, ServerOptions options = {});

}  // namespace velto::http
