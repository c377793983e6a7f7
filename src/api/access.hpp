// Who may use an endpoint: the administrator's session cookie and the owner
// credential a phone presents for its device. Every check reads only the
// request headers and the stores; none changes anything.
//
// A store whose lock was broken by an earlier failure makes these checks
// throw StoreFault, which the HTTP layer answers with 500 and logs.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "http/message.hpp"
#include "state/app_state.hpp"

namespace velto::api {

// A store refused to work at all (its lock is broken): the request stops.
class StoreFault : public std::runtime_error {
 public:
  explicit StoreFault(const Error& error) : std::runtime_error(error.message()) {}
};

// The value of a store call, or StoreFault.
template <class T>
T or_fault(Result<T> result) {
  if (!result) throw StoreFault(result.error());
  return std::move(*result);
}
inline void or_fault(Result<> result) {
  if (!result) throw StoreFault(result.error());
}

// True when the request's first Cookie field (HTTP/2 cookie fields arrive
// already joined into one) names a live administrator session in its first
// "velto_admin" piece. A field with a byte outside TAB and 0x20-0x7E counts
// as absent.
bool has_admin_session(const state::AppState& state, const http::Headers& headers);

// The credential in the first "x-velto-owner" field; empty when the field is
// missing or holds a byte outside TAB and 0x20-0x7E.
std::string_view presented_owner_credential(const http::Headers& headers);

// Whether the presented credential owns the device that `device_id` belongs
// to (its base device id), for the pages and relay endpoints of a phone.
bool check_owner(const state::AppState& state, const http::Headers& headers,
                 std::string_view device_id);
// The same for a device id taken from the path (the id is consumed).
bool check_owner_path(const state::AppState& state, const http::Headers& headers,
                      std::string device_id);
// The same for the device "default", for phone routes without a device id.
bool check_owner_default(const state::AppState& state, const http::Headers& headers);

}  // namespace velto::api
