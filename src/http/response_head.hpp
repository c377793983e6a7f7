// What the head of every answer follows, in HTTP/1.1 and HTTP/2 alike:
// which statuses carry no body, which of a handler's header fields the
// session writes itself, and the Date value.
#pragma once

#include <string_view>

namespace velto::http {

// 1xx, 204 and 304: no body and no content-length.
constexpr bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The fields that describe one connection or the framing of the message
// (hop-by-hop fields, content-length) and date: the session writes its own,
// so a handler's value for them is never sent. `name` is lower case.
bool is_session_field(std::string_view name);

// The value of a Date header for now, cached per second and thread.
std::string_view http_date();

}  // namespace velto::http
