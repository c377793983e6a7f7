// Limits of a server against slow or greedy clients; the defaults are the
// product's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velto::http {

struct ServerOptions {
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // A connection that has sent nothing for this long (between requests, or
  // while sending one) is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::size_t max_header_bytes = 32 * 1024;  // HTTP/1.1 header block, HTTP/2 header list
  std::uint32_t max_concurrent_streams = 128;
};

}  // namespace velto::http
