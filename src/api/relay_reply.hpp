// What the relay endpoints share: their JSON answers, the answers for the
// relay's bounds, and the form in which client text reaches the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "http/message.hpp"

namespace velto::api {

// Client text in a log record is cut to this many bytes.
inline constexpr std::size_t max_logged_client_text = 1024;

// 200, "application/json", the compact JSON text.
http::Response json_reply(std::string body);

// The answer for a relay operation that failed: 503 when the relay holds as
// many devices as it may and none can go, 429 when a candidate list is full
// (until the next offer), 413 for a value beyond its bound. A broken relay lock throws StoreFault, so the request ends in 500.
http::Response relay_failure(const Error& error);

// At most max_logged_client_text bytes, cut before a partial UTF-8 character.
std::string client_text(std::string_view text);

}  // namespace velto::api
