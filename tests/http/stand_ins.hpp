// Stand-in handlers for the real route table, each taking what its route
// takes, so that dispatch and refusals can be seen over real connections.
#pragma once

#include <string>

#include "http/route_table.hpp"

namespace velto::http::test {

// 64 KiB of fixed bytes, served by the static route /vendor/mediapipe/vision_bundle.mjs.
const std::string& static_body();

// Every name bound: pages answer "<name> <params>", GET /api/settings
// answers 401, GET /api/profiles/export 500, GET /api/status the peer
// address, POST /api/admin/login the password, GET /api/pairing/:id/status
// the cookie header.
Router stand_in_router();

}  // namespace velto::http::test
