#include "http/service.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "admission/policy.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"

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
               {{"method", request.method},
                {"uri", loggable_target(request.target)},
                {"version", std::string(request.version)}});
  }
  return t;
}

Response respond_guarded(Resolved found, const Request& request) {
  try {
    return std::move(found).respond(request);
  } catch (const std::exception& e) {
    log::emit_limited(log::Level::error, log::web, "request handler failed", {{"error", e.what()}});
  } catch (...) {
    log::emit_limited(log::Level::error, log::web, "request handler failed", {{"error", "unknown exception"}});
  }
  return Response::status_only(500);
}

void finish(const Request& request, const Response& response, const Timing& t) {
  const bool failed = response.status >= 500 && response.status <= 599;
  if (!t.debug && !failed) return;
  auto elapsed = Clock::now() - t.start;
  if (t.debug) {
    log::debug(log::http_request, "finished processing request",
               {{"method", request.method},
                {"uri", loggable_target(request.target)},
                {"version", std::string(request.version)},
                log::shown("latency", latency_text(elapsed)),
                log::shown("status", std::to_string(response.status))});
  }
  if (failed) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
    std::string classification = "Status code: " + std::to_string(response.status);
    if (!reason.empty() && reason != "<unknown-status>") {
      classification += ' ';
      classification.append(reason.data(), reason.size());
    }
    // A full relay or queue answers anyone 503.
    log::emit_limited(log::Level::error, log::http_request, "response failed",
                      {log::shown("classification", classification), log::shown("latency", latency_text(elapsed))});
  }
}

// A reply that answers 500 when it is dropped unused (a handler that threw,
// work that was lost), so that no request waits for an answer for ever.
class LaterReply {
 public:
  explicit LaterReply(Reply reply) : reply_(std::move(reply)) {}
  LaterReply(LaterReply&& other) noexcept : reply_(std::exchange(other.reply_, nullptr)) {}
  LaterReply& operator=(LaterReply&&) = delete;
  ~LaterReply() {
    if (reply_) reply_(Response::status_only(500));
  }
  void operator()(Response response) { std::exchange(reply_, nullptr)(std::move(response)); }

 private:
  Reply reply_;
};

// The route's high-water mark only rises: a holder cannot make a large
// answer look cheap by asking for small ones in between.
void note_answer(std::atomic<std::size_t>* most, const Response& response) {
  if (!most) return;
  const std::size_t held = answer_held(response);
  std::size_t seen = most->load(std::memory_order_relaxed);
  while (held > seen && !most->compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::size_t answer_held(const Response& response) {
  std::size_t n = admission::policy::answer_floor + (response.body.is_borrowed() ? 0 : response.body.size());
  for (const auto& [name, value] : response.headers.fields()) n += name.size() + value.size() + 4;
  return n;
}

std::string loggable_target(std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, mark + 1));
  std::string_view query = target.substr(mark + 1);
  bool first = true;
  while (true) {
    auto end = query.find('&');
    std::string_view piece = query.substr(0, end);
    if (!first) out += '&';
    first = false;
    auto eq = piece.find('=');
    if (log::names_key(piece.substr(0, eq))) {
      out.append(piece.substr(0, eq));
      out += '=';
      out += log::redacted;
    } else {
      out.append(piece);
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return out;
}

Response lane_refusal(admission::Lane::Admission refused) {
  Response answer = Response::status_only(refused == admission::Lane::Admission::full ? 503 : 429);
  answer.headers.add("retry-after", std::string(lane_retry_after));
  return answer;
}

bool serve_request(const std::shared_ptr<const Router>& router, const Lanes& lanes,
                   boost::asio::io_context::executor_type home, std::shared_ptr<const Request> request,
                   Answered answered, const ChargeAnswer& charge) {
  Resolved found = router->resolve(*request);
  // Charged before anything runs for it: a holder whose share cannot cover
  // the answer costs no gate, no handler and no lane place.
  std::atomic<std::size_t>* learned = found.answer_bytes;
  if (found.handler && learned &&
      !charge(std::max(learned->load(std::memory_order_relaxed), admission::policy::answer_floor))) {
    return false;
  }
  Timing timing = begin(*request);
  if (found.gate) {
    if (auto early = (*found.gate)(*request)) {
      finish(*request, *early, timing);
      answered(std::move(*early));
      return true;
    }
  }
  if (found.runs == Runs::on_worker) {
    Response response = respond_guarded(std::move(found), *request);
    note_answer(learned, response);
    finish(*request, response, timing);
    answered(std::move(response));
    return true;
  }
  admission::Lane& lane = *(found.runs == Runs::hashing ? lanes.hashing : lanes.blocking);
  if (found.later) {
    // The handler posts its own work; its reply comes back to the session's thread.
    LaterReply reply{[home, request, timing, learned, answered = std::move(answered)](Response response) mutable {
      note_answer(learned, response);
      finish(*request, response, timing);
      boost::asio::post(home, [answered = std::move(answered), response = std::move(response)]() mutable {
        answered(std::move(response));
      });
    }};
    try {
      (*found.later)(*request, found.match, lane, Reply(std::move(reply)));
    } catch (const std::exception& e) {
      log::emit_limited(log::Level::error, log::web, "request handler failed", {{"error", e.what()}});
    }
    return true;
  }
  const admission::Holder holder = request->holder();
  // `found` views the request and the router: both travel with it. The
  // answer is kept aside so that a refused job can still be answered here.
  auto pending = std::make_shared<Answered>(std::move(answered));
  auto admitted = lane.post(holder, [router, home, request, pending, learned, found = std::move(found), timing]() mutable {
    Response response = respond_guarded(std::move(found), *request);
    note_answer(learned, response);
    finish(*request, response, timing);
    return admission::Lane::Then([home, pending, response = std::move(response)]() mutable {
      boost::asio::post(home, [pending, response = std::move(response)]() mutable { (*pending)(std::move(response)); });
    });
  });
  if (admitted == admission::Lane::Admission::taken) return true;
  Response refused = lane_refusal(admitted);
  finish(*request, refused, timing);
  (*pending)(std::move(refused));
  return true;
}

}  // namespace velto::http
