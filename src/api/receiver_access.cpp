/*
 * Grants receiver access for a matching key in the request header, and otherwise lets the
 * administrator session decide.
 */
#include "api/receiver_access.hpp"

#include "api/access.hpp"
#include "auth/receiver_key.hpp"

namespace velto::api {

bool has_receiver_access(const state::AppState& state, const http::Headers& headers) {
  if (auto presented = headers.find(receiver_key_header)) {
    if (auth::receiver_key_matches(state.receiver_key(), *presented)) return true;
  }
  return has_admin_session(state, headers);
}

}  // namespace velto::api
