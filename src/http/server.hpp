// Server tasks: an accept loop per listener, each accepted connection served
// on its own. The plain port speaks HTTP/1.1, or HTTP/2 to a client that
// opens with the HTTP/2 preface; the TLS port speaks what ALPN agreed (or,
// without ALPN, what the client opens with). Every request carries the peer
// address and passes the service step (router, handler, request log).
#pragma once

#include <memory>
#include <string>

#include "http/listener.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/server_options.hpp"

namespace velto::http {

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
  // HTTPS only: new connections get this certificate and key once they are
  // parsed (on the blocking pool); open ones keep theirs, and session tickets
  // issued before stay valid. A refused pair is logged and changes nothing.
  void replace_certificate(std::string cert_chain_pem, std::string private_key_pem);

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
