// The service stack of every connection: the request-logging layer around
// the route table. Per request, at debug: "started processing request" and
// "finished processing request" (latency, status); at error, for a 5xx
// answer: "response failed" (classification, latency). The request's method,
// uri and version ride on both debug records, since log records have no spans.
#pragma once

#include "http/message.hpp"
#include "http/router.hpp"

namespace velto::http {

// Never throws: a handler that throws is answered with 500.
Response handle_request(const Router& router, const Request& request);

}  // namespace velto::http
