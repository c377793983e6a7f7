/*
 * Keeps the routes in a tree with one level per path segment and finds a request's handler by
 * walking it. insert, behind add and add_later, checks a pattern, grows the tree and stores the
 * method at the last node. resolve splits the path, lets match collect the captures, tests the
 * bounds and fills a Resolved that points into the tree. Parameter bounds must be set before the
 * routes they apply to, and no route may be added while a Resolved is in use.
 */
#include "http/router.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <optional>
#include <stdexcept>

namespace velto::http {
namespace {

// Held on the stack for paths of usual depth: resolving runs per request.
using Segments = boost::container::small_vector<std::string_view, 8>;

// "/" is the root with no segments; "/a/" is "a" and an empty segment, so a
// trailing slash never matches the pattern without it.
Segments split_path(std::string_view path) {
  // The segments view the caller's path. "/a//b" gives "a", an empty segment and "b"; match does
  // not accept the empty one as a parameter.
  Segments segments;
  if (path.size() <= 1) return segments;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

struct MethodRoute {
  std::string method;
  std::vector<std::string> param_names;  // in path order
  std::vector<std::size_t> param_bounds;  // decoded bytes, per name; 0: none
  Handler handler;
  LaterHandler later;
  Runs runs;
  std::size_t body_limit;
  Gate gate;
  bool gate_before_body;
  // On the heap because an atomic cannot be moved when the vector of methods grows, and because
  // Resolved keeps its address.
  std::unique_ptr<std::atomic<std::size_t>> answer_bytes;
};

// One position in a path. Parameter names belong to the methods, since patterns share nodes:
// /api/receiver/:receiver_id/offer and /api/receiver/:device_id/:receiver_id/offer pass through
// the same `param` child under different names.
struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> param;
  std::vector<MethodRoute> methods;  // registration order
  std::string allow;                 // built as methods are added

  Node* literal(std::string_view segment) const {
    for (const auto& [text, child] : literals) {
      if (text == segment) return child.get();
    }
    return nullptr;
  }
};

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here, where Node is complete, as unique_ptr needs the full type to delete it.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(std::string_view method, std::string_view pattern, Handler handler, Runs runs, std::size_t body_limit,
                 Gate gate, bool gate_before_body) {
  insert(method, pattern, std::move(handler), {}, runs, body_limit, std::move(gate), gate_before_body);
}

void Router::bound_parameter(std::string_view name, std::size_t bytes) {
  parameter_bounds_.emplace_back(std::string(name), bytes);
}

void Router::bound_query_field(std::string_view name, std::size_t bytes) {
  query_bounds_.emplace_back(std::string(name), bytes);
}

bool Router::query_over_bound(std::string_view query) const {
  if (query_bounds_.empty()) return false;
  // The shortest bound decides whether a value needs decoding at all: a
  // form's escape is three bytes for one, undecodable bytes grow to three.
  std::size_t shortest = query_bounds_.front().second;
  for (const auto& [name, bytes] : query_bounds_) shortest = std::min(shortest, bytes);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = field.find('=');
    // With a shortest bound of 64, a value of up to 21 raw bytes can grow to 63 at most and is
    // skipped undecoded. A field without '=' has no value to measure.
    if (eq == std::string_view::npos || field.size() - eq - 1 <= shortest / 3) continue;
    std::string value = utf8_lossy(percent_decode(field.substr(eq + 1), Plus::space));
    if (value.size() <= shortest) continue;
    // Decoded as well, so that an escaped spelling of a bounded name still counts as that name.
    std::string name = utf8_lossy(percent_decode(field.substr(0, eq), Plus::space));
    for (const auto& [bounded, bytes] : query_bounds_) {
      if (bounded == name && value.size() > bytes) return true;
    }
  }
  return false;
}

void Router::add_later(std::string_view method, std::string_view pattern, LaterHandler later, Runs runs,
                       std::size_t body_limit, Gate gate, bool gate_before_body) {
  if (runs == Runs::on_worker) throw std::invalid_argument("a later handler needs a lane: " + std::string(pattern));
  // Called directly (Router::dispatch), it has no lane to answer from.
  Handler direct = [](const Request&, const RouteMatch&) { return Response::status_only(500); };
  // The direct handler also keeps `handler` set, which is what marks a route as found in Resolved.
  insert(method, pattern, std::move(direct), std::move(later), runs, body_limit, std::move(gate), gate_before_body);
}

void Router::insert(std::string_view method, std::string_view pattern, Handler handler, LaterHandler later, Runs runs,
                    std::size_t body_limit, Gate gate, bool gate_before_body) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with '/': " + std::string(pattern));
  }
  // resolve looks HEAD up as GET, so a route stored under HEAD could not be reached.
  if (method.empty() || method == "HEAD") {
    throw std::invalid_argument("route method must be named and not HEAD: " + std::string(pattern));
  }
  Node* node = root_.get();
  std::vector<std::string> names;
  for (auto segment : split_path(pattern)) {
    if (segment.empty()) throw std::invalid_argument("empty segment in route pattern: " + std::string(pattern));
    if (segment.front() == ':') {
      if (segment.size() == 1)
        throw std::invalid_argument("unnamed parameter in route pattern: " + std::string(pattern));
      names.emplace_back(segment.substr(1));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      Node* next = node->literal(segment);
      if (!next) {
        node->literals.emplace_back(std::string(segment), std::make_unique<Node>());
        next = node->literals.back().second.get();
      }
      node = next;
    }
  }
  // Parameter names make no difference: GET /:a after GET /:b ends at the same node and throws.
  for (const auto& m : node->methods) {
    if (m.method == method) {
      throw std::invalid_argument("route registered twice: " + std::string(method) + " " + std::string(pattern));
    }
  }
  std::vector<std::size_t> bounds;
  for (const auto& name : names) {
    auto bound = std::find_if(parameter_bounds_.begin(), parameter_bounds_.end(),
                              [&](const auto& entry) { return entry.first == name; });
    // 0 marks a parameter without a bound. If a name was given twice, its first bound counts.
    bounds.push_back(bound == parameter_bounds_.end() ? 0 : bound->second);
  }
  node->methods.push_back(MethodRoute{std::string(method), std::move(names), std::move(bounds), std::move(handler),
                                      std::move(later), runs, body_limit, std::move(gate), gate_before_body,
                                      std::make_unique<std::atomic<std::size_t>>(0)});
  if (!node->allow.empty()) node->allow += ',';
  node->allow += method;
  // A path with GET and then POST ends up with "GET,HEAD,POST".
  if (method == "GET") node->allow += ",HEAD";
  ++route_count_;
}

namespace {

// Depth-first search with a way back: /manual/camera enters the literal `manual`, finds no
// `camera` below it and returns to match /:device_id/camera with `manual` as the device_id.
template <class Node>
const Node* match(const Node* node, const Segments& segments, std::size_t i, Segments& captured) {
  // A node without methods is just the beginning of longer patterns, as /api is; null sends the
  // search on to a parameter.
  if (i == segments.size()) return node->methods.empty() ? nullptr : node;
  if (const Node* lit = node->literal(segments[i])) {
    if (const Node* found = match(lit, segments, i + 1, captured)) return found;
  }
  if (node->param && !segments[i].empty()) {
    captured.push_back(segments[i]);
    if (const Node* found = match(node->param.get(), segments, i + 1, captured)) return found;
    // Undoes the capture, so that a failed branch leaves nothing behind for the next one.
    captured.pop_back();
  }
  return nullptr;
}

}  // namespace

Resolved Router::resolve(const Request& request) const {
  Resolved found;
  std::string_view path = request.path();
  if (path.empty() || path.front() != '/') {
    found.answer = Response::status_only(404);
    return found;
  }
  auto segments = split_path(path);
  Segments captured;
  const Node* node = match(root_.get(), segments, 0, captured);
  if (!node) {
    found.answer = Response::status_only(404);
    return found;
  }

  std::string_view method = request.method;
  if (method == "HEAD") method = "GET";
  for (const auto& route : node->methods) {
    if (route.method != method) continue;
    // Each pattern ending at this node passed the same parameters, so the lengths agree. With a
    // bound of 8, "%41%42%43" has nine raw bytes but decodes to three and passes.
    for (std::size_t k = 0; k < captured.size(); ++k) {
      // A percent escape is three bytes for one: only a long segment needs decoding.
      const std::size_t bound = route.param_bounds[k];
      if (bound && captured[k].size() > bound && percent_decode(captured[k]).size() > bound) {
        found.answer = Response::status_only(400);
        return found;
      }
    }
    if (query_over_bound(request.query())) {
      found.answer = Response::status_only(400);
      return found;
    }
    // Set after the bounds are tested, since a null handler marks an answer of the router's own.
    found.handler = &route.handler;
    if (route.later) found.later = &route.later;
    found.runs = route.runs;
    found.match.body_limit = route.body_limit;
    if (route.gate) found.gate = &route.gate;
    found.answer_bytes = route.answer_bytes.get();
    // True implies that `gate` is set, so body_limit can dereference it without a test.
    found.gate_before_body = route.gate && route.gate_before_body;
    found.match.params.reserve(captured.size());
    for (std::size_t k = 0; k < captured.size(); ++k)
      found.match.params.emplace_back(route.param_names[k], captured[k]);
    return found;
  }
  found.answer = Response::status_only(405);
  found.answer.headers.add("allow", node->allow);
  return found;
}

// Resolves the request anew and may run its gate, whose answer is dropped: just the size is
// returned.
std::size_t Router::body_limit(const Request& request) const {
  Resolved found = resolve(request);
  if (!found.handler) return 0;
  if (found.gate_before_body && (*found.gate)(request)) return 0;
  return found.match.body_limit;
}

admission::Proof Router::classify(const Request& request) const {
  return classifier_ ? classifier_(request) : admission::Proof{};
}

// Moves `answer` out, hence the call on an rvalue. It looks at neither `gate` nor `later`, so a
// later route gives its 500 here.
Response Resolved::respond(const Request& request) && {
  if (!handler) return std::move(answer);
  return (*handler)(request, match);
}

Response Router::dispatch(const Request& request) const {
  return resolve(request).respond(request);
}

}  // namespace velto::http
