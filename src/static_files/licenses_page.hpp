// /third-party-licenses: the Japanese-headed attribution document the build
// wrote, inside the page shell. It depends on nothing but the build, so it is
// rendered once and the same bytes go out on every request.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace velto::static_files {

std::string_view third_party_licenses_document();
http::Response third_party_licenses_response();

}  // namespace velto::static_files
