// Limits of a server against slow or greedy clients; the defaults are the
// product's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "admission/buffer_budget.hpp"
#include "admission/connection_slots.hpp"

namespace velto::http {

struct ServerOptions {
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // A connection that has sent nothing for this long (between requests, or
  // while sending one) is closed; a stranger's sooner while strangers hold
  // much of their share of the connections.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::size_t max_header_bytes = 32 * 1024;  // HTTP/1.1 header block, HTTP/2 header list
  // As browsers expect (nginx and h2o say 100 too); each open stream costs
  // about 1 KiB before its body, on every connection a stranger opens.
  std::uint32_t max_concurrent_streams = 100;
  // Shared by every server that is given the same one.
  std::shared_ptr<admission::ConnectionSlots> connections = admission::process_connection_slots();
  std::shared_ptr<admission::BufferBudget> buffers = admission::process_buffer_budget();
};

}  // namespace velto::http
