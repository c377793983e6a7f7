// Dispatch by method and path pattern.
//
// A pattern is "/"-separated segments, each literal text or a parameter
// ":name" that captures one whole, non-empty segment. Matching looks at the
// raw path only: a literal segment wins over a parameter in the same
// position, and the parameter is tried when the rest of the path fails below
// the literal. No match: 404, empty body. A match without the method: 405
// with `allow` (GET brings HEAD). HEAD runs the GET handler; the session
// sends its head without the body. The table is immutable once serving.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admission/lane.hpp"
#include "http/message.hpp"
#include "http/refusal.hpp"

namespace velto::http {

// The raw (still percent-encoded) values a pattern captured, under that
// pattern's own names, in path order, and the most body bytes the route takes.
struct RouteMatch {
  std::vector<std::pair<std::string_view, std::string_view>> params;
  std::size_t body_limit = max_body_bytes;
};

using Handler = std::function<Response(const Request&, const RouteMatch&)>;

// Takes a request's answer, once, from any thread.
using Reply = std::move_only_function<void(Response)>;

// A handler whose answer comes later, for work that many requests share (a
// settings write that stores every claim waiting for it): it runs on the
// worker with the lane its route names, posts there what it needs, and
// hands `reply` the answer exactly once. The request and the captures are
// only valid during the call: it copies what it keeps.
using LaterHandler = std::function<void(const Request&, const RouteMatch&, admission::Lane&, Reply)>;

// A cheap check of a request's head on the worker, before its body is read
// and before its handler goes to a lane: an answer turns the request away
// there (a throttled sign-in, a write without the administrator's session),
// so that what is refused anyway buffers no body and takes no place in a
// lane. None lets it pass.
using Gate = std::function<std::optional<Response>(const Request&)>;

// What a request's head proves of who is asking (a live administrator
// session, the receiver key, a paired phone's credential): `known` with the
// holder it proves, else `stranger`. Runs on the worker for every request
// of a connection that is not the PC's.
using Classifier = std::function<admission::Proof(const Request&)>;

// Where a route's handler runs. A handler that writes a file or hashes a
// password would stall every other connection of its worker, so it runs in
// one of the runtime's lanes and the session answers when it is done: file
// work in the blocking lane, hashing in a lane of its own, so that a flood
// of sign-ins never delays a phone's claim or offer.
enum class Runs { on_worker, blocking, hashing };

// What dispatch found for a request: a route's handler with its captures and
// where it runs, or the router's own answer (404, 405) when `handler` is
// null. A route that reads a body refuses one over its limit in its
// extraction; one that reads none ignores whatever was sent (the session
// buffers none of it). The captures view the request's path and the
// router, so both must stay where they are until the handler has run.
struct Resolved {
  const Handler* handler = nullptr;
  const LaterHandler* later = nullptr;  // with `handler`, which then answers nothing
  Runs runs = Runs::on_worker;
  const Gate* gate = nullptr;  // none without one
  bool gate_before_body = false;
  RouteMatch match;
  Response answer;  // without a handler
  // The most any answer of the route has held until sent (its owned body
  // and its fields): what the next one is charged before its handler runs.
  std::atomic<std::size_t>* answer_bytes = nullptr;

  // The handler's answer, or the router's own.
  Response respond(const Request& request) &&;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Throws std::invalid_argument for a malformed pattern or a method that
  // the pattern already has: both are mistakes in the table, not input.
  // `gate_before_body`: a head the gate turns away takes no body at all (the
  // connection closes after the answer when one was sent); else the body is
  // read within its limit first, and the connection kept.
  void add(std::string_view method, std::string_view pattern, Handler handler, Runs runs = Runs::on_worker,
           std::size_t body_limit = max_body_bytes, Gate gate = {}, bool gate_before_body = false);
  // A path parameter of this name that decodes to more than `bytes` makes
  // the router answer 400 itself, from the head: no body is read, no gate
  // or handler runs. Applies to the routes added after it.
  void bound_parameter(std::string_view name, std::size_t bytes);
  // The same for a query field of this name, as a form decodes it, on every
  // route: ids come in query strings too.
  void bound_query_field(std::string_view name, std::size_t bytes);
  // A route whose handler answers later; `runs` names its lane.
  void add_later(std::string_view method, std::string_view pattern, LaterHandler later, Runs runs,
                 std::size_t body_limit = max_body_bytes, Gate gate = {}, bool gate_before_body = false);

  Resolved resolve(const Request& request) const;
  // The most body bytes the request's route takes, known from its head, so
  // that a session refuses a longer body before buffering it. 0 where the
  // router answers itself (404, 405) or, for a route so marked, its gate
  // turns the head away: that answer needs no body.
  std::size_t body_limit(const Request& request) const;

  void set_classifier(Classifier classifier) { classifier_ = std::move(classifier); }
  // A stranger without a classifier.
  admission::Proof classify(const Request& request) const;
  // Resolves and responds in one step, on the calling thread.
  Response dispatch(const Request& request) const;

  std::size_t route_count() const { return route_count_; }

 private:
  struct Node;
  void insert(std::string_view method, std::string_view pattern, Handler handler, LaterHandler later, Runs runs,
              std::size_t body_limit, Gate gate, bool gate_before_body);
  std::unique_ptr<Node> root_;
  std::size_t route_count_ = 0;
  Classifier classifier_;
  std::vector<std::pair<std::string, std::size_t>> parameter_bounds_;
  std::vector<std::pair<std::string, std::size_t>> query_bounds_;
  bool query_over_bound(std::string_view query) const;
};

}  // namespace velto::http
