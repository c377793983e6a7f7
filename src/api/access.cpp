/*
 * Answers access questions by handing one request header to the auth functions together with the
 * matching store, and turns a store error into an exception through `or_fault`, so a plain false
 * always means the proof did not hold.
 */
#include "api/access.hpp"

#include <utility>

#include "auth/device_owners.hpp"
#include "ids/ids.hpp"

namespace velto::api {

bool has_admin_session(const state::AppState& state, const http::Headers& headers) {
  return or_fault(auth::check_admin_cookie(state.admin, headers.find("cookie")));
}

std::string_view presented_owner_credential(const http::Headers& headers) {
  return auth::owner_credential(headers.find("x-velto-owner"));
}

bool check_owner(const state::AppState& state, const http::Headers& headers,
                 std::string_view device_id) {
  return or_fault(auth::verify_device_owner(state.owners, ids::base_device_id(device_id),
                                            presented_owner_credential(headers)));
}

bool check_owner_path(const state::AppState& state, const http::Headers& headers,
                      std::string device_id) {
  // The exchanged string is a temporary that lives until the call returns, so the view
  // `check_owner` receives stays valid.
  return check_owner(state, headers, std::exchange(device_id, {}));
}

bool check_owner_default(const state::AppState& state, const http::Headers& headers) {
  return check_owner(state, headers, "default");
}

}  // namespace velto::api
