// Stand-in handlers for the real route table, each taking what its route
// takes, so that dispatch and refusals can be seen over real connections.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/route_table.hpp"

namespace velto::http::test {

// 64 KiB of fixed bytes, served by the static route /vendor/mediapipe/vision_bundle.mjs.
const std::string& static_body();

// Every name bound: pages answer "<name> <params>", GET /api/settings
// answers 401, GET /api/profiles/export 500, GET /api/status the peer
// address, POST /api/admin/login and POST /api/profiles/import the
// password of a {"password": …} body, GET /api/pairing/:id/status the
// cookie header.
Router stand_in_router();

// The body limit of the route table's entry that names `handler`.
std::size_t body_limit_of(std::string_view handler);

}  // namespace velto::http::test
