// The service stack of every connection: the request-logging layer around
// the route table. Per request, at debug: "started processing request" and
// "finished processing request" (latency, status); at error, for a 5xx
// answer: "response failed" (classification, latency). The request's method,
// uri and version ride on both debug records, since log records have no spans.
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/router.hpp"

namespace velto::http {

// Never throws: a handler that throws is answered with 500.
Response handle_request(const Router& router, const Request& request);

// The request target as the log shows it: the value of every query
// parameter named "key" (the receiver key of the OBS and viewer pages) is
// replaced by "redacted", so that no secret reaches the log file.
std::string loggable_target(std::string_view target);

}  // namespace velto::http
