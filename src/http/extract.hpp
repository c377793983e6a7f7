// Typed extraction: `handler(f)` makes a route's Handler of a function whose
// parameter list says what it takes; each is extracted from the request, in
// that order, before it runs. The first extraction that fails answers with
// its refusal (plain text) and the function does not run.
//
//   Handler h = handler([state](PathParams p, const Headers& h, Json<records::parse_camera_config_body> b,
//                               PeerAddress peer) -> Response { ... b->id ... });
//
// Parameter kinds:
//   PathParams              path parameters, percent-decoded; 400 unless UTF-8
//   Query<reader>           the query string read by `reader` (400 on failure)
//   const Headers&          the request headers; never fails
//   Json<parser>            the body read by `parser`: 415, 413, 400 or 422
//   PeerAddress             the TCP peer; never fails
//   admission::Standing     who the request proved to be; never fails
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "http/router.hpp"
#include "json/read_error.hpp"
#include "http/refusal.hpp"

namespace velto::http {

class PathParams {
 public:
  // The decoded value of a parameter of the route's pattern ("" if none).
  std::string_view get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }

  // Decodes every captured value; a value that is not UTF-8 is refused.
  static std::expected<PathParams, Refusal> decode(const RouteMatch& match);

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

template <auto Reader>
struct Query {
  using Record = typename std::invoke_result_t<decltype(Reader), std::string_view>::value_type;
  Record value;
  const Record* operator->() const { return &value; }
  const Record& operator*() const { return value; }
};

template <auto Parser>
struct Json {
  using Record = typename std::invoke_result_t<decltype(Parser), std::string_view>::value_type;
  Record value;
  const Record* operator->() const { return &value; }
  const Record& operator*() const { return value; }
};

// The text of a request body under the body rules (content type, the
// route's size limit, buffering), before the record reader runs.
std::expected<std::string_view, Refusal> json_body_text(const Request& request, std::size_t body_limit);

namespace detail {

template <class T>
struct Extractor;

template <>
struct Extractor<PathParams> {
  using Stored = PathParams;
  static std::expected<Stored, Refusal> get(const Request&, const RouteMatch& m) {
    return PathParams::decode(m);
  }
};

template <>
struct Extractor<Headers> {
  using Stored = const Headers*;
  static std::expected<Stored, Refusal> get(const Request& r, const RouteMatch&) { return &r.headers; }
};

template <>
struct Extractor<PeerAddress> {
  using Stored = PeerAddress;
  static std::expected<Stored, Refusal> get(const Request& r, const RouteMatch&) { return r.peer; }
};

template <>
struct Extractor<admission::Standing> {
  using Stored = admission::Standing;
  static std::expected<Stored, Refusal> get(const Request& r, const RouteMatch&) { return r.standing; }
};

template <auto Reader>
struct Extractor<Query<Reader>> {
  using Stored = Query<Reader>;
  static std::expected<Stored, Refusal> get(const Request& r, const RouteMatch&) {
    auto read = Reader(r.query());
    if (!read) return std::unexpected(query_refusal(read.error()));
    return Stored{std::move(*read)};
  }
};

template <auto Parser>
struct Extractor<Json<Parser>> {
  using Stored = Json<Parser>;
  static std::expected<Stored, Refusal> get(const Request& r, const RouteMatch& m) {
    auto text = json_body_text(r, m.body_limit);
    if (!text) return std::unexpected(std::move(text.error()));
    auto read = Parser(*text);
    if (!read) return std::unexpected(body_refusal(read.error()));
    return Stored{std::move(*read)};
  }
};

template <class T>
decltype(auto) unwrap(T& stored) {
  if constexpr (std::is_pointer_v<T>) {
    return *stored;
  } else {
    return std::move(stored);
  }
}

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};

template <class F, class... A, std::size_t... I>
Response run(const F& f, const Request& request, const RouteMatch& match, std::tuple<A...>*,
             std::index_sequence<I...>) {
  std::tuple<std::optional<typename Extractor<A>::Stored>...> stored;
  std::optional<Refusal> refusal;
  [[maybe_unused]] auto take = [&]<std::size_t K, class T>() {
    auto got = Extractor<T>::get(request, match);
    if (!got) {
      refusal = std::move(got.error());
      return false;
    }
    std::get<K>(stored).emplace(std::move(*got));
    return true;
  };
  bool ok = (take.template operator()<I, A>() && ...);
  if (!ok) return refuse(*refusal);
  return f(unwrap(*std::get<I>(stored))...);
}

}  // namespace detail

template <class F>
Handler handler(F f) {
  using Args = typename detail::Signature<std::decay_t<F>>::Args;
  return [f = std::move(f)](const Request& request, const RouteMatch& match) -> Response {
    return detail::run(f, request, match, static_cast<Args*>(nullptr),
                       std::make_index_sequence<std::tuple_size_v<Args>>{});
  };
}

}  // namespace velto::http
