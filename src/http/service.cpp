#include "http/service.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "log/log.hpp"

namespace velto::http {
namespace {

using Clock = std::chrono::steady_clock;

std::string latency_text(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// The debug pair is decided once, so that a filter change in between cannot
// leave a request started and never finished.
struct Timing {
  Clock::time_point start = Clock::now();
  bool debug = log::enabled(log::Level::debug, log::http_request);
};

Timing begin(const Request& request) {
  Timing t;
  if (t.debug) {
    log::debug(log::http_request, "started processing request",
               {{"method", request.method}, {"uri", request.target}, {"version", std::string(request.version)}});
  }
  return t;
}

Response respond_guarded(Resolved found, const Request& request) {
  try {
    return std::move(found).respond(request);
  } catch (const std::exception& e) {
    log::error(log::web, "request handler failed", {{"error", e.what()}});
  } catch (...) {
    log::error(log::web, "request handler failed", {{"error", "unknown exception"}});
  }
  return Response::status_only(500);
}

void finish(const Request& request, const Response& response, const Timing& t) {
  auto elapsed = Clock::now() - t.start;
  if (t.debug) {
    log::debug(log::http_request, "finished processing request",
               {{"method", request.method},
                {"uri", request.target},
                {"version", std::string(request.version)},
                log::shown("latency", latency_text(elapsed)),
                log::shown("status", std::to_string(response.status))});
  }
  if (response.status >= 500 && response.status <= 599) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
    std::string classification = "Status code: " + std::to_string(response.status);
    if (!reason.empty() && reason != "<unknown-status>") {
      classification += ' ';
      classification.append(reason.data(), reason.size());
    }
    log::error(log::http_request, "response failed",
               {log::shown("classification", classification), log::shown("latency", latency_text(elapsed))});
  }
}

}  // namespace

void serve_request(std::shared_ptr<const Router> router, boost::asio::thread_pool::executor_type blocking,
                   boost::asio::any_io_executor home, std::shared_ptr<const Request> request, Answered answered) {
  Timing timing = begin(*request);
  Resolved found = router->resolve(*request);
  if (found.runs == Runs::on_worker) {
    Response response = respond_guarded(std::move(found), *request);
    finish(*request, response, timing);
    return answered(std::move(response));
  }
  // `found` views the request and the router: both travel with it.
  boost::asio::post(blocking, [router = std::move(router), home = std::move(home), request = std::move(request),
                               answered = std::move(answered), found = std::move(found), timing]() mutable {
    Response response = respond_guarded(std::move(found), *request);
    finish(*request, response, timing);
    boost::asio::post(home, [answered = std::move(answered), response = std::move(response)]() mutable {
      answered(std::move(response));
    });
  });
}

}  // namespace velto::http
