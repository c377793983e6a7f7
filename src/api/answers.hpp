// The answer shapes every endpoint module shares.
#pragma once

#include <string>

#include "http/message.hpp"

namespace velto::api {

// A bare status: empty body, no content type.
inline http::Response status(unsigned code) { return http::Response::status_only(code); }

// 200 with a compact JSON text.
inline http::Response json_answer(std::string text) {
  return http::Response::with_body(200, "application/json", std::move(text));
}

}  // namespace velto::api
