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

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace velto::http {

// The raw (still percent-encoded) values a pattern captured, under that
// pattern's own names, in path order.
struct RouteMatch {
  std::vector<std::pair<std::string_view, std::string_view>> params;
};

using Handler = std::function<Response(const Request&, const RouteMatch&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Throws std::invalid_argument for a malformed pattern or a method that
  // the pattern already has: both are mistakes in the table, not input.
  void add(std::string_view method, std::string_view pattern, Handler handler);

  Response dispatch(const Request& request) const;

  std::size_t route_count() const { return route_count_; }

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::size_t route_count_ = 0;
};

}  // namespace velto::http
