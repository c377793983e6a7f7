// How the HTTP layer refuses a request whose path parameters, query string
// or body cannot be decoded, before any handler runs, and the limit on a
// buffered body. Each refusal is a plain-text answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "json/read_error.hpp"

namespace velto::http {

struct Refusal {
  int status = 400;            // 400, 413, 415 or 422
  std::string body;            // sent as "text/plain; charset=utf-8"
  std::string rejection_type;  // for the "rejecting request" trace event

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The most any route takes (the profile import); each route's own limit is
// in the route table.
inline constexpr std::size_t max_body_bytes = 2'097'152;
inline constexpr std::string_view refusal_content_type = "text/plain; charset=utf-8";

// True when a Content-Type value names application/json or any
// application/*+json type (any case, parameters allowed).
bool is_json_content_type(std::string_view header_value);

// 415 unless the request's Content-Type (none when absent) is JSON.
std::optional<Refusal> check_json_content_type(std::optional<std::string_view> header_value);

// 413: the body is longer than its route takes.
Refusal body_too_large();

// 400: the body could not be taken for another reason.
Refusal body_unreadable(std::string_view cause);

// 400 for a syntax error, 422 for JSON that does not fit the record.
Refusal body_refusal(const json::ReadError& error);

// 400 for a query string that does not fit its record.
Refusal query_refusal(const json::ReadError& error);

// 400 for a path parameter, named as in the route's pattern, whose decoded
// bytes are not UTF-8.
Refusal path_param_refusal(std::string_view name);

// The refusal's answer; it also writes the "rejecting request" trace record.
Response refuse(const Refusal& refusal);

}  // namespace velto::http
