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

std::string client_text(std::string_view text) {
  if (text.size() <= max_logged_client_text) return std::string(text);
  std::size_t end = max_logged_client_text;
  // Back off continuation bytes (10xxxxxx) so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace velto::api
