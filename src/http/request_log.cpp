/*
 * Runs one request through the router and wraps it in timing, logging and a catch for handler
 * exceptions. Whatever dispatch throws becomes a bare 500 and then follows the same path as a
 * returned answer, so the closing debug record and the 5xx check both see the final status.
 */
#include "http/request_log.hpp"

#include <boost/beast/http/status.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "log/log.hpp"

namespace velto::http {
namespace {

// Whole milliseconds, cut rather than rounded: 1.9 ms reads "1 ms".
std::string latency_text(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

Response handle_request(const Router& router, const Request& request) {
  auto start = std::chrono::steady_clock::now();
  // Asked once, before the handler runs, so that one answer governs both debug records.
  bool debug = log::enabled(log::Level::debug, log::http_request);
  if (debug) {
    log::debug(log::http_request, "started processing request",
               {{"method", request.method}, {"uri", request.target}, {"version", std::string(request.version)}});
  }

  Response response;
  try {
    response = router.dispatch(request);
  } catch (const std::exception& e) {
    log::error(log::web, "request handler failed", {{"error", e.what()}});
    response = Response::status_only(500);
  } catch (...) {
    log::error(log::web, "request handler failed", {{"error", "unknown exception"}});
    response = Response::status_only(500);
  }

  auto elapsed = std::chrono::steady_clock::now() - start;
  if (debug) {
    log::debug(log::http_request, "finished processing request",
               {{"method", request.method},
                {"uri", request.target},
                {"version", std::string(request.version)},
                log::shown("latency", latency_text(elapsed)),
                log::shown("status", std::to_string(response.status))});
  }
  // This does not depend on the debug flag. A handler that threw leads to two error calls: its
  // cause above, and this one with the latency.
  if (response.status >= 500 && response.status <= 599) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
    std::string classification = "Status code: " + std::to_string(response.status);
    // A code without a known reason phrase keeps its number alone; 503 gives "Status code: 503
    // Service Unavailable".
    if (!reason.empty() && reason != "<unknown-status>") {
      classification += ' ';
      classification.append(reason.data(), reason.size());
    }
    log::error(log::http_request, "response failed",
               {log::shown("classification", classification), log::shown("latency", latency_text(elapsed))});
  }
  return response;
}

}  // namespace velto::http
