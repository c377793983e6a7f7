// Log targets of the HTTP layer itself, apart from the system's own records
// (which use velto::log::web): the per-request records and the refusals of
// undecodable requests, so that a filter can keep each at its own level.
#pragma once

#include <string_view>

namespace velto::http {

inline constexpr std::string_view request_log_target = "velto::http";
inline constexpr std::string_view rejection_log_target = "velto::http::rejection";

}  // namespace velto::http
