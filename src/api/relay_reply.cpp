#include "api/relay_reply.hpp"

#include "api/access.hpp"
#include "signaling/hub.hpp"

namespace velto::api {

http::Response json_reply(std::string body) {
  return http::Response::with_body(200, "application/json", std::move(body));
}

http::Response relay_failure(const Error& error) {
  if (error.message() == signaling::session_limit_message) return http::Response::status_only(503);
  if (error.message() == signaling::candidate_limit_message) return http::Response::status_only(429);
  if (error.message() == signaling::too_large_message) return http::Response::status_only(413);
  throw StoreFault(error);
}

}  // namespace velto::api
