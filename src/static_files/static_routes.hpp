// The fixed files of assets/served-files.txt, each bound to its route
// handler in one loop. The handlers read nothing but their constant: not the
// request, not the disk, not any state. Matching is the router's, on the
// whole raw path, so there is no directory handler that a path could escape.
#pragma once

#include "assets/embedded.hpp"
#include "http/message.hpp"
#include "http/route_table.hpp"

namespace velto::static_files {

// The answer for one served file in its form; the body borrows the bytes.
http::Response static_response(const assets::EmbeddedFile& file);

// Binds a handler for every served file (a model the build was not given has
// no row, so its route stays unbound and answers 404) and the avatar page
// refusal.
void bind_static_routes(http::RouteHandlers& handlers);

}  // namespace velto::static_files
