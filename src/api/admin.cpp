#include "api/admin.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "api/access.hpp"
#include "api/answers.hpp"
#include "api/standing.hpp"
#include "auth/admin_sessions.hpp"
#include "admission/rate_limit.hpp"
#include "http/extract.hpp"
#include "http/loopback.hpp"
#include "log/log.hpp"

namespace velto::api {
namespace {

http::Response signed_in(const std::string& token) {
  auto answer = status(204);
  answer.headers.add("set-cookie", "velto_admin=" + token + "; HttpOnly; SameSite=Strict; Path=/");
  return answer;
}

// Once the length rule has passed, a password not stored is the server's
// fault, not the client's.
http::Response password_not_stored(const Error& cause) {
  log::error(log::web, "failed to save administrator password", {log::error_field(cause), log::cause_field(cause)});
  return status(500);
}

http::Response signin_wait_first(admission::SigninThrottle::Clock::duration wait) {
  auto answer = http::Response::with_body(429, "text/plain; charset=utf-8", std::string(signin_throttled_text));
  answer.headers.add("retry-after", admission::retry_after_seconds(wait));
  return answer;
}

using Clock = admission::SigninThrottle::Clock;

// The PC's own sign-ins count apart from everyone else's: a request of the
// PC's connection that names loopback as its host (another account on this
// computer, or a page rebound to 127.0.0.1, counts as everyone else).
admission::SigninPeer signin_peer(admission::Standing who, const http::PeerAddress& peer,
                                  const http::Headers& headers) {
  return {peer.address().to_string(), http::from_this_computer(who, headers)};
}

// The answer for a peer that still has to wait, or none. Checked on the
// worker before the sign-in takes a place in the hashing lane, and the
// try's place in the shared budget is taken here: guesses beyond the budget
// never reach the lane, so a flood cannot fill it. A broken lock is left
// to the handler to report.
std::optional<http::Response> throttled(const state::AppState& state, const admission::SigninPeer& peer) {
  auto wait = state.admin.throttle->begin(peer, state.steady_now());
  if (!wait || *wait <= Clock::duration::zero()) return std::nullopt;
  return signin_wait_first(*wait);
}

// A new session, or none; a session the cap ended to make room for it
// ends for its connections too, as a password change ends them.
std::optional<std::string> sign_in(const state::AppState& state, std::string_view password) {
  std::optional<std::string> ended;
  auto token = or_fault(auth::admin_login(state.admin, password, &ended));
  if (ended) session_ended(state, *ended);
  return token;
}

}  // namespace

http::Response post_admin_setup(const state::AppState& state, const http::Headers& headers, admission::Standing who,
                                const records::PasswordRequest& body) {
  if (!http::from_this_computer(who, headers)) return status(403);
  // The existing-password test comes before the length rule: with a
  // password stored, every set-up is a conflict.
  if (or_fault(auth::has_admin_password(state.admin))) return status(409);
  if (body.password.size() < auth::min_password_bytes) return status(400);
  auto outcome = auth::setup_admin_password(state.admin, body.password);
  if (!outcome) return password_not_stored(outcome.error());
  switch (*outcome) {
    case auth::SetupOutcome::already_set:
      return status(409);
    case auth::SetupOutcome::refused:
      return status(400);
    case auth::SetupOutcome::set:
      break;
  }
  auto token = sign_in(state, body.password);
  // The password stays stored; the user signs in through login.
  if (!token) return status(500);
  return signed_in(*token);
}

http::Response post_admin_login(const state::AppState& state, const http::Headers& headers,
                                const http::PeerAddress& peer, admission::Standing standing,
                                const records::PasswordRequest& body) {
  admission::SigninThrottle& throttle = *state.admin.throttle;
  const admission::SigninPeer who = signin_peer(standing, peer, headers);
  // The gate took the try's place before the hash (bind_admin_routes), so
  // that tries hashed side by side cannot pass the budget together; a
  // failure of one that went before may have made the peer wait since.
  if (auto wait = or_fault(throttle.own_wait(who, state.steady_now())); wait > Clock::duration::zero()) {
    return signin_wait_first(wait);
  }
  auto token = sign_in(state, body.password);
  if (!token) {
    auto failures = or_fault(throttle.failed(who, state.steady_now()));
    log::emit_limited(log::Level::warn, log::web, "administrator sign-in failed",
                      {{"peer", who.address}, log::shown("failures", std::to_string(failures))});
    return status(401);
  }
  or_fault(throttle.succeeded(who, state.steady_now()));
  return signed_in(*token);
}

http::Response post_admin_password(const state::AppState& state, const http::Headers& headers,
                                   const records::PasswordRequest& body) {
  if (!has_admin_session(state, headers)) return status(401);
  if (body.password.size() < auth::min_password_bytes) return status(400);
  const auto keep = auth::admin_session_token(headers.find("cookie"));
  auto stored = auth::set_admin_password(state.admin, body.password, keep);
  if (!stored) return password_not_stored(stored.error());
  if (*stored) sessions_ended(state, keep);
  return status(*stored ? 204 : 400);
}

void bind_admin_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  using Password = http::Json<records::parse_password_request_body>;
  handlers.bind("post_admin_setup",
                http::handler([state](const http::Headers& headers, admission::Standing who, Password body) {
                  return post_admin_setup(*state, headers, who, *body);
                }));
  handlers.bind(
      "post_admin_login",
      http::handler(
          [state](const http::Headers& headers, http::PeerAddress peer, admission::Standing who, Password body) {
            return post_admin_login(*state, headers, peer, who, *body);
          }),
      [state](const http::Request& request) {
        return throttled(*state, signin_peer(request.standing, request.peer, request.headers));
      });
  handlers.bind("post_admin_password", http::handler([state](const http::Headers& headers, Password body) {
                  return post_admin_password(*state, headers, *body);
                }));
}

}  // namespace velto::api
