// What the load targets of the benchmarks share: loopback listeners, the
// plain and TLS ports of one router, and a stop by SIGINT or SIGTERM.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/listener.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"

namespace velto::bench {

std::string read_file(const char* path);

// Blocks SIGINT and SIGTERM in the calling thread; call it before any worker
// starts, so that the workers inherit the mask and only wait_for_stop sees
// the signals.
sigset_t block_stop_signals();
void wait_for_stop(const sigset_t& signals);

// Loopback only: a benchmark never listens on the machine's interfaces.
http::Listener loopback_listener(http::Runtime& runtime, std::uint16_t port, int backlog = 1024);

// The router on a plain port (HTTP/1.1 and h2c) and a TLS port (ALPN
// h2/http/1.1) with the certificate and key from these files.
std::vector<http::ServerTask> serve_plain_and_tls(http::Runtime& runtime, std::uint16_t http_port,
                                                  std::uint16_t https_port, const char* cert_file,
                                                  const char* key_file, std::shared_ptr<const http::Router> router);

}  // namespace velto::bench
