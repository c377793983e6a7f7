// What the relay endpoints share: their JSON answers and the answers for
// the relay's bounds.
#pragma once

#include <string>

#include "common/error.hpp"
#include "http/message.hpp"

namespace velto::api {

// 200, "application/json", the compact JSON text.
http::Response json_reply(std::string body);

// The answer for a relay operation that failed: 503 when the relay holds as
// many devices as it may and none can go, 429 when a candidate list is full
// (until the next offer), 413 for a value beyond its bound. A broken relay lock throws StoreFault, so the request ends in 500.
http::Response relay_failure(const Error& error);

// 204 when the relay stored the value, 404 when it knows no such session,
// else the failure's answer.
http::Response stored_or_refused(const Result<bool>& stored);

}  // namespace velto::api
