// The one step every session takes with a complete request, whatever the
// protocol: the router finds the route, the handler runs where the route
// says, and the request is logged around it. Per request, at debug: "started
// processing request" and "finished processing request" (latency, status);
// at error, for a 5xx answer: "response failed" (classification, latency).
// The request's method, uri and version ride on both debug records, since
// log records have no spans.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "admission/lane.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace velto::http {

// Takes a request's answer on the connection's executor.
using Answered = std::move_only_function<void(Response)>;

// The lanes of the runtime that serves the connection.
struct Lanes {
  admission::Lane* blocking = nullptr;
  admission::Lane* hashing = nullptr;
};

// A lane with no room: 503 when it is full (or the strangers' share of it,
// for a stranger), 429 when this address already has its share in it; both ask the client to come
// back after this many seconds.
inline constexpr std::string_view lane_retry_after = "1";
Response lane_refusal(admission::Lane::Admission refused);

// The request target as the log shows it: the value of every query
// parameter named "key" (the receiver key of the OBS and viewer pages) is
// replaced by "[redacted]", so that no secret reaches the log file.
std::string loggable_target(std::string_view target);

// What a route's next answer is expected to hold until it is sent: the
// most one of its answers has held so far, or a small answer's worth for a
// route not yet answered. Offered to the session before the handler runs;
// it returns false when the request's holder cannot be charged that much.
using ChargeAnswer = std::function<bool(std::size_t expected)>;

// What an answer holds until it is sent, as the route learns it: its owned
// body and its fields.
std::size_t answer_held(const Response& response);

// Calls `answered` exactly once with the answer, or returns false at once
// when `charge` refused what the route's answer is expected to hold: then
// nothing ran (no gate, no handler, no lane place) and `answered` is
// dropped uncalled, so the session may wait and serve the request again.
// A handler that throws is answered with 500. The router's own answers
// (charged nothing), routes that run on the worker and requests a lane
// turns away are answered within this call. A route that runs in a lane is
// answered later: its handler runs there, and `answered` is posted to
// `home`, so the session's own state is only touched on its thread. The
// router is copied only for such a route: the count of a pointer that every
// worker shares is a contended cache line per request.
bool serve_request(const std::shared_ptr<const Router>& router, const Lanes& lanes,
                   boost::asio::io_context::executor_type home, std::shared_ptr<const Request> request,
                   Answered answered, const ChargeAnswer& charge);

}  // namespace velto::http
