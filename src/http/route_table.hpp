// The complete HTTP interface of the system in one ordered table: every
// method and path pattern with the name of its handler, where that handler
// runs (on the I/O worker, in the blocking lane for one that writes a file,
// in the hashing lane for one that hashes a password) and the most body
// bytes the route takes. Modules bind their handlers by name and never
// choose where they run; build_router adds them in the table's order. A
// table entry without a bound handler is left out, so its path answers 404
// (or 405 when another method of the path is bound).
//
//   RouteHandlers handlers;
//   handlers.bind("get_status", handler([state] { return get_status(*state); }));
//   Router router = build_router(handlers);
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace velto::http {

// Who may use a route: anyone (the handler decides), or only the
// administrator, whose session is checked from the head before any body is
// read (401 without a live one).
enum class Who { anyone, administrator };

struct RouteEntry {
  std::string_view method;
  std::string_view pattern;
  std::string_view handler;  // one name may serve several entries
  Runs runs = Runs::on_worker;
  std::size_t body_limit = 0;  // a route that reads no body takes none
  Who who = Who::anyone;
};

std::span<const RouteEntry> route_table();

class RouteHandlers {
 public:
  // Throws std::invalid_argument for a name the table does not hold or one
  // bound twice: both are wiring mistakes found at start-up.
  void bind(std::string_view name, Handler handler, Gate gate = {});
  // A handler that answers later (router.hpp), for a route that runs in a lane.
  void bind_later(std::string_view name, LaterHandler later, Gate gate = {});
  const Handler* find(std::string_view name) const;
  const LaterHandler* find_later(std::string_view name) const;
  const Gate* gate(std::string_view name) const;  // none when bound without one

  // Whether a request's head holds a live administrator session, for the
  // administrator's routes; without one bound, those routes answer 401.
  void administrator_check(std::function<bool(const Request&)> check) { administrator_ = std::move(check); }
  void classifier(Classifier classify) { classifier_ = std::move(classify); }
  const std::function<bool(const Request&)>& administrator_check() const { return administrator_; }
  const Classifier& classifier() const { return classifier_; }
  // A path parameter no route takes longer than `bytes` once decoded: past
  // it 400 from the head, before any body is read or any handler runs.
  void bound_parameter(std::string_view name, std::size_t bytes) { parameter_bounds_[std::string(name)] = bytes; }
  const std::map<std::string, std::size_t, std::less<>>& parameter_bounds() const { return parameter_bounds_; }
  // A query field likewise, on every route.
  void bound_query_field(std::string_view name, std::size_t bytes) { query_bounds_[std::string(name)] = bytes; }
  const std::map<std::string, std::size_t, std::less<>>& query_bounds() const { return query_bounds_; }

 private:
  struct Bound {
    Handler handler;
    Gate gate;
    LaterHandler later;
  };
  std::map<std::string, Bound, std::less<>> handlers_;
  std::function<bool(const Request&)> administrator_;
  Classifier classifier_;
  std::map<std::string, std::size_t, std::less<>> parameter_bounds_;
  std::map<std::string, std::size_t, std::less<>> query_bounds_;
};

Router build_router(const RouteHandlers& handlers);

}  // namespace velto::http
