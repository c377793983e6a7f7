#include "api/relay_reply.hpp"

#include <chrono>

#include "admission/rate_limit.hpp"
#include "api/access.hpp"
#include "signaling/hub.hpp"

namespace velto::api {

http::Response json_reply(std::string body) {
  return http::Response::with_body(200, "application/json", std::move(body));
}

http::Response relay_failure(const Error& error) {
  if (error.message() == signaling::session_limit_message) {
    // Made-up sessions make room as their phones fall silent; a retry a few
    // seconds on may find it.
    auto refused = http::Response::status_only(503);
    refused.headers.add("retry-after", admission::retry_after_seconds(std::chrono::seconds(5)));
    return refused;
  }
  if (error.message() == signaling::candidate_limit_message) return http::Response::status_only(429);
  if (error.message() == signaling::too_large_message) return http::Response::status_only(413);
  throw StoreFault(error);
}

http::Response stored_or_refused(const Result<bool>& stored) {
  if (!stored) return relay_failure(stored.error());
  return http::Response::status_only(*stored ? 204 : 404);
}

}  // namespace velto::api
