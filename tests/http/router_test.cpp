// Dispatch over the real route table, with a stand-in bound to every handler
// name, and the extraction and refusal rules of typed handlers.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "http/extract.hpp"
#include "http/route_table.hpp"
#include "json/parse.hpp"
#include "log/log.hpp"
#include "records/admin_forms.hpp"
#include "records/page_query.hpp"

namespace velto::http {
namespace {

// Has no header fields, body or peer set; tests add what they need.
Request request(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.version = "HTTP/1.1";
  return r;
}

// Every handler answers with its name and what it captured.
Router full_table() {
  RouteHandlers handlers;
  // Two routes can share a handler, as the two icon paths do, and binding a name twice throws, so
  // the names are made unique first.
  std::set<std::string_view> names;
  for (const auto& e : route_table()) names.insert(e.handler);
  for (auto name : names) {
    // The handler owns a copy of the name. For /api/status/d1 its answer is "get_device_status
    // device_id=d1", which shows both the chosen route and its captures.
    handlers.bind(name, handler([name = std::string(name)](PathParams p) {
      std::string body = name;
      for (const auto& [k, v] : p.values()) body += " " + k + "=" + v;
      return Response::with_body(200, "text/plain", body);
    }));
  }
  return build_router(handlers);
}

TEST(RouteTable, HoldsEveryRouteOnce) {
  std::set<std::string> paths;
  std::set<std::pair<std::string, std::string>> routes;
  for (const auto& e : route_table()) {
    paths.emplace(e.pattern);
    // emplace reports false for a method and pattern already seen. The same pattern with another
    // method is allowed, which is why there are fewer paths (115) than routes (122).
    EXPECT_TRUE(routes.emplace(std::string(e.method), std::string(e.pattern)).second) << e.pattern;
  }
  EXPECT_EQ(route_table().size(), 122u);
  EXPECT_EQ(paths.size(), 115u);
  // With a handler bound to every name, no table entry may be lost while the router is built.
  EXPECT_EQ(full_table().route_count(), 122u);
  EXPECT_EQ(route_table().front().pattern, "/");
  EXPECT_EQ(route_table()[1].pattern, "/favicon.png");
  EXPECT_EQ(route_table().back().pattern, "/api/receiver/:device_id/:receiver_id/event");
}

TEST(RouteTable, BindingAnUnknownOrRepeatedNameIsAMistake) {
  RouteHandlers handlers;
  auto h = handler([] { return Response::status_only(204); });
  // A name that the route table does not use is refused when it is bound, so a misspelling shows
  // at once.
  EXPECT_THROW(handlers.bind("get_nothing", h), std::invalid_argument);
  handlers.bind("get_status", h);
  // The second binding throws and does not replace the first.
  EXPECT_THROW(handlers.bind("get_status", h), std::invalid_argument);
}

struct Case {
  const char* method;
  const char* target;
  unsigned status;
  const char* body;   // for 200: the handler name and captures
  const char* allow;  // for 405
};

// A literal segment goes before a parameter, so /cert is not a connect page. If the literal branch
// leads nowhere, the parameter is still tried: /api/camera has device_id "api". A known path with
// another method is 405, an unknown path 404, and HEAD is answered where GET is.
TEST(Dispatch, FollowsTheMatchingRules) {
  static const Router router = full_table();
  // Paths are split before they are decoded, so "/a%2Fb" is one segment that captures "a/b", and a
  // lone "%" is kept as it is. Empty segments do not fill a parameter: "//camera" and
  // "/api/status/" are 404. Allow names the methods of the best match alone: /api/profiles/import
  // lists POST, without the DELETE that /api/profiles/p1 has.
  const Case cases[] = {
      {"GET", "/", 200, "get_dashboard", nullptr},
      {"GET", "/phone1", 200, "get_connect_page device_id=phone1", nullptr},
      {"GET", "/cert", 200, "get_ca_certificate", nullptr},
      {"GET", "/qr?value=x", 200, "get_qr_code", nullptr},
      {"GET", "/favicon.png", 200, "get_app_icon_png", nullptr},
      {"GET", "/manual/img/velto-icon.png", 200, "get_app_icon_png", nullptr},
      {"GET", "/third-party-licenses", 200, "get_third_party_licenses_page", nullptr},
      {"GET", "/api/status", 200, "get_status", nullptr},
      {"GET", "/api/status/d1", 200, "get_device_status device_id=d1", nullptr},
      {"GET", "/api/status/", 404, "", nullptr},
      {"GET", "/api/unknown", 404, "", nullptr},
      {"GET", "/a/b/c/d/e/f/g", 404, "", nullptr},
      {"GET", "//camera", 404, "", nullptr},
      {"GET", "*", 404, "", nullptr},
      {"GET", "/api/camera", 200, "get_phone_camera_page device_id=api", nullptr},
      {"GET", "/camera/api", 200, "get_camera_redirect camera_id=api", nullptr},
      {"GET", "/viewer/x/avatar", 200, "get_avatar_page_not_found device_id=x", nullptr},
      {"GET", "/obs/x/screen", 200, "get_obs_screen_page device_id=x", nullptr},
      {"GET", "/viewer/camera", 200, "get_phone_camera_page device_id=viewer", nullptr},
      {"POST", "/api/receiver/r1/answer", 200, "post_receiver_answer receiver_id=r1", nullptr},
      {"POST", "/api/receiver/d1/r1/answer", 200, "post_device_receiver_answer device_id=d1 receiver_id=r1", nullptr},
      {"GET", "/api/phone/d1/ice/r1", 200, "get_device_phone_ice device_id=d1 receiver_id=r1", nullptr},
      {"POST", "/api/phone/ice/r1", 200, "post_phone_ice receiver_id=r1", nullptr},
      {"GET", "/caf%C3%A9/camera", 200, "get_phone_camera_page device_id=caf\xC3\xA9", nullptr},
      {"GET", "/a%2Fb", 200, "get_connect_page device_id=a/b", nullptr},
      {"GET", "/100%/camera", 200, "get_phone_camera_page device_id=100%", nullptr},
      {"PUT", "/api/settings", 405, "", "GET,HEAD,POST"},
      {"DELETE", "/api/profiles", 405, "", "GET,HEAD,POST"},
      {"GET", "/api/profiles/p1", 405, "", "DELETE"},
      {"GET", "/api/profiles/import", 405, "", "POST"},
      {"OPTIONS", "/", 405, "", "GET,HEAD"},
      {"POST", "/cert", 405, "", "GET,HEAD"},
      {"GET", "/api/phone/ice/r1", 200, "get_phone_ice receiver_id=r1", nullptr},
      {"PATCH", "/api/phone/ice/r1", 405, "", "GET,HEAD,POST"},
      {"HEAD", "/favicon.png", 200, "get_app_icon_png", nullptr},
      {"HEAD", "/api/admin/login", 405, "", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response r = router.dispatch(request(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    // Also checks that refusals have no body, as their expected text is empty.
    EXPECT_EQ(r.body.view(), c.body);
    if (c.allow) {
      EXPECT_EQ(r.headers.find("allow").value_or("<none>"), c.allow);
    } else {
      // Allow belongs to 405 and must be absent from the other answers.
      EXPECT_FALSE(r.headers.find("allow"));
    }
    if (c.status != 200) {
      // A refusal without a body must not announce a type for one.
      EXPECT_FALSE(r.headers.find("content-type"));
    }
  }
}

TEST(Dispatch, AnEntryWithoutHandlerIsNotARoute) {
  RouteHandlers handlers;
  // Only the GET half of /api/settings is bound. The POST entry then counts as absent: the path
  // still exists, so the answer is 405, and Allow leaves POST out.
  handlers.bind("get_settings", handler([] { return Response::status_only(204); }));
  handlers.bind("get_connect_page", handler([] { return Response::status_only(204); }));
  Router router = build_router(handlers);
  EXPECT_EQ(router.dispatch(request("GET", "/api/settings")).status, 204u);
  auto post = router.dispatch(request("POST", "/api/settings"));
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.headers.find("allow").value_or(""), "GET,HEAD");
  // The connect page's pattern takes one segment, so it cannot catch this path as it does /cert
  // below.
  EXPECT_EQ(router.dispatch(request("GET", "/api/status")).status, 404u);
  // With its own route missing, /cert falls to the connect page of "cert".
  EXPECT_EQ(router.dispatch(request("GET", "/cert")).status, 204u);
}

// A bounded parameter counts by what it decodes to; past its bound the
// router answers 400 itself, from the head: no body, no gate, no handler.
TEST(Dispatch, AParameterPastItsBoundIsRefusedBeforeTheRoute) {
  RouteHandlers handlers;
  handlers.bind("post_phone_client_event", handler([] { return Response::status_only(204); }));
  handlers.bind("get_receiver_offer", handler([] { return Response::status_only(200); }));
  // The limits count decoded bytes, and exactly 8 still passes. In "1234+6789" the plus becomes a
  // space, which makes 9. Three %FF bytes become three replacement characters of three bytes,
  // again 9.
  handlers.bound_parameter("device_id", 8);
  handlers.bound_query_field("source", 8);
  Router router = build_router(handlers);
  struct Case {
    std::string target;
    unsigned status;
  } cases[] = {
      {"/api/phone/12345678/client-event", 204},
      {"/api/phone/%31%32%33%34%35%36%37%38/client-event", 204},  // 24 bytes, 8 decoded
      {"/api/phone/123456789/client-event", 400},
      {"/api/phone/%31%32%33%34%35%36%37%38%39/client-event", 400},
      {"/api/receiver/123456789/offer", 200},  // another parameter's name: not bounded
      // A query field counts as a form decodes it, on any route.
      {"/api/receiver/obs/offer?source=12345678", 200},
      {"/api/receiver/obs/offer?lang=en&source=%31%32%33%34%35%36%37%38", 200},
      {"/api/receiver/obs/offer?lang=en&source=123456789", 400},
      {"/api/receiver/obs/offer?%73ource=123456789", 400},  // the name decoded too
      {"/api/receiver/obs/offer?source=1234+6789", 400},    // "+" is a space
      {"/api/receiver/obs/offer?source=%FF%FF%FF", 400},    // each undecodable byte grows to three
      {"/api/receiver/obs/offer?sources=123456789&other=123456789", 200},
      {"/api/phone/12345678/client-event?source=123456789", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The client-event route takes POST and the offer route GET; with the wrong method the answer
    // would be 405 and say nothing about the bounds.
    Request r = request(c.target.find("client-event") != std::string::npos ? "POST" : "GET", c.target);
    EXPECT_EQ(router.dispatch(r).status, c.status);
    if (c.status == 400) {
      // resolve() and body_limit() are asked separately and must agree with dispatch(): no handler
      // is found, and the permitted body is 0 bytes.
      EXPECT_EQ(router.resolve(r).handler, nullptr) << "no gate or handler runs";
      EXPECT_EQ(router.body_limit(r), 0u);
    }
  }
}

// Collects log events while it lives. The sink is shared by the whole program, so only one of
// these may be alive at a time: a second would replace the first one's sink, and its destructor
// would leave none.
struct Rejections {
  Rejections() {
    log::set_filter({});
    // The sink holds this object's address, so the object must not be copied or moved.
    log::set_sink([this](const log::Event& e) { events.push_back(e); });
  }
  // Takes the sink away before the event list is destroyed.
  ~Rejections() { log::set_sink({}); }
  std::vector<log::Event> events;
};

// A null content_type leaves the field out altogether, which is not the same as an empty value.
Request json_post(std::string target, std::string body, const char* content_type = "application/json") {
  Request r = request("POST", std::move(target));
  if (content_type) r.headers.add("content-type", content_type);
  r.body = std::move(body);
  return r;
}

// Each faulty request must get the refusal of the first parameter that fails, leave the handler
// unrun and log one event. Requests with two faults show the order: the path is read before the
// content type, and the content type is looked at before the size.
TEST(Extraction, RefusesInTheHandlersOrderBeforeItRuns) {
  // Shared by both handlers through a reference, so it must outlive the router's use of them.
  bool ran = false;
  Router router;
  // Path first, then headers, body and peer: the order of the parameters.
  router.add("POST", "/p/:device_id",
             handler([&ran](PathParams p, const Headers&, Json<records::parse_password_request_body> b, PeerAddress) {
               ran = true;
               return Response::with_body(200, "text/plain", std::string(p.get("device_id")) + ":" + b->password);
             }));
  router.add("GET", "/q", handler([&ran](Query<records::read_qr_query> q) {
               ran = true;
               return Response::with_body(200, "text/plain", q->value);
             }));

  struct Refused {
    Request req;
    unsigned status;
    std::string body_start;
    std::string rejection_type;
  };
  Request too_large = json_post("/p/d", "");
  // The flag alone stands for an oversized body, so none has to be built; `body_error` below does
  // the same for a failed read.
  too_large.body_too_large = true;
  Request broken = json_post("/p/d", "");
  broken.body_error = "error reading a body from connection";
  // Two faults at once: the path is refused with 400 before the wrong type could give 415.
  Request bad_path_and_type = json_post("/p/%FF", "{}", "text/plain");
  Request wrong_type_and_size = json_post("/p/d", "", "text/plain");
  // The wrong type gives 415 even though the size alone would give 413.
  wrong_type_and_size.body_too_large = true;
  std::vector<Refused> cases;
  cases.push_back({json_post("/p/d", "{}", "text/plain"), 415,
                   "Expected request with `Content-Type: application/json`", "MissingJsonContentType"});
  cases.push_back({json_post("/p/d", "{}", nullptr), 415, "Expected request", "MissingJsonContentType"});
  cases.push_back({json_post("/p/d", ""), 400, "Failed to parse the request body as JSON: ", "JsonSyntaxError"});
  cases.push_back({json_post("/p/d", "{}"), 422, "Failed to deserialize the JSON body into the target type: ",
                   "JsonDataError"});
  cases.push_back({too_large, 413, "Failed to buffer the request body: length limit exceeded", "LengthLimitError"});
  cases.push_back({broken, 400, "Failed to buffer the request body: error reading", "FailedToBufferBody"});
  // %C3 opens a two-byte UTF-8 sequence, but %28 is "(" and cannot continue it. The body is valid,
  // so only the path can be refused.
  cases.push_back({json_post("/p/%C3%28", "{\"password\":\"x\"}"), 400,
                   "Invalid URL: path parameter `device_id` is not valid UTF-8", "InvalidUtf8InPathParam"});
  // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow although the
  // byte pattern looks regular.
  cases.push_back({json_post("/p/%ED%A0%80", "{\"password\":\"x\"}"), 400, "Invalid URL", "InvalidUtf8InPathParam"});
  cases.push_back({bad_path_and_type, 400, "Invalid URL", "InvalidUtf8InPathParam"});
  cases.push_back({wrong_type_and_size, 415, "Expected request", "MissingJsonContentType"});
  cases.push_back({request("GET", "/q"), 400, "Failed to deserialize query string: missing field `value`",
                   "FailedToDeserializeQueryString"});

  for (auto& c : cases) {
    SCOPED_TRACE(c.req.target + " | " + c.body_start);
    // A new capture for each case, so the count of one below does not include earlier refusals.
    Rejections log;
    // Reset here, so that a handler run in one case is not blamed on the next.
    ran = false;
    Response r = router.dispatch(c.req);
    EXPECT_FALSE(ran);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.view().starts_with(c.body_start)) << r.body.view();
    EXPECT_EQ(r.headers.find("content-type").value_or(""), "text/plain; charset=utf-8");
    // Fatal on failure, because front() needs an event; the same goes for the field count before
    // the indexed reads.
    ASSERT_EQ(log.events.size(), 1u);
    const auto& e = log.events.front();
    EXPECT_EQ(e.level, log::Level::trace);
    EXPECT_EQ(e.target, log::http_rejection);
    EXPECT_EQ(e.message, "rejecting request");
    EXPECT_TRUE(e.limited) << "anyone can send these as fast as they like";
    ASSERT_EQ(e.fields.size(), 3u);
    EXPECT_EQ(e.fields[0].key, "status");
    EXPECT_EQ(e.fields[0].value, std::to_string(c.status));
    EXPECT_EQ(e.fields[1].key, "body");
    // The log holds the same text as the client gets, not a second wording.
    EXPECT_EQ(e.fields[1].value, r.body.view());
    EXPECT_EQ(e.fields[2].key, "rejection_type");
    EXPECT_EQ(e.fields[2].value, c.rejection_type);
  }

  // The same router must also accept: an escaped UTF-8 path and a content type with a parameter
  // pass, the handler runs and no rejection is logged.
  Rejections log;
  Response ok = router.dispatch(json_post("/p/caf%C3%A9", "{\"password\":\"pw\"}", "application/json; charset=utf-8"));
  EXPECT_TRUE(ran);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body.view(), "caf\xC3\xA9:pw");
  EXPECT_TRUE(log.events.empty());
}

// Json takes its reader as a template argument, so a plain value tree comes through the same path
// as a typed record, with the same refusal for broken text.
TEST(Extraction, ReadsABodyIntoAValueTree) {
  Router router;
  router.add("POST", "/import", handler([](const Headers&, Json<json::parse_json_body> document) {
               return Response::with_body(200, "text/plain", std::to_string(document->as_object().size()));
             }));
  // Counts the members of the outer object, b and a, hence "2"; the array inside adds nothing.
  EXPECT_EQ(router.dispatch(json_post("/import", R"({"b":1,"a":[2]})")).body.view(), "2");
  // The text ends where a value should begin, so this is a syntax error and 400, not 422.
  Response broken = router.dispatch(json_post("/import", "{\"a\":"));
  EXPECT_EQ(broken.status, 400u);
  EXPECT_TRUE(broken.body.view().starts_with("Failed to parse the request body as JSON: ")) << broken.body.view();
}

TEST(Extraction, HandsOverHeadersAndPeer) {
  Router router;
  router.add("GET", "/", handler([](const Headers& h, PeerAddress peer) {
               return Response::with_body(200, "text/plain",
                                          std::string(h.find("x-a").value_or("-")) + "@" +
                                              peer.address().to_string() + ":" + std::to_string(peer.port()));
             }));
  Request r = request("GET", "/");
  r.headers.add("x-a", "1");
  // A second field of the same name does not replace the first: find() gives "1". The expected
  // text is that value, "@", the address without brackets, and the port.
  r.headers.add("x-a", "2");
  r.peer = PeerAddress(boost::asio::ip::make_address("::1"), 4242);
  EXPECT_EQ(router.dispatch(r).body.view(), "1@::1:4242");
}

// A short text can lie inside the string object itself, so a view remembered from before a copy or
// move would point into the old object. Each Body must therefore view its own text.
TEST(Body, FollowsItsOwnTextAcrossCopiesAndMoves) {
  Body small("abc");
  Body copy = small;
  Body moved = std::move(small);
  EXPECT_EQ(copy.view(), "abc");
  EXPECT_EQ(moved.view(), "abc");
  // Static, because a borrowed body does not own its bytes and they must outlive it.
  static const char bytes[] = "static bytes";
  Body borrowed = Body::borrowed(bytes);
  Body borrowed_copy = borrowed;
  // Compares addresses, not text: copying a borrowed body must not duplicate the bytes.
  EXPECT_EQ(borrowed_copy.view().data(), borrowed.view().data());
}

// Throws random targets at the full table to find one that crashes the router or gets a status
// outside the known set.
TEST(Dispatch, RandomTargetsGetOneOfTheLayersAnswers) {
  static const Router router = full_table();
  // Mixes real segment names with a lone "%", an escaped slash, bytes that are not UTF-8, query
  // signs and an empty piece, so that splitting, decoding and matching meet odd combinations.
  const std::vector<std::string> fragments = {"/", "api", "phone", "receiver", "camera", "%", "%C3%A9", "%FF", "%2F",
                                           "?", "&", "=", ":device_id", "obs", "", "\xC3", "ice", "lang=ja", "x"};
  const char* methods[] = {"GET", "HEAD", "POST", "DELETE", "PUT", "BREW"};
  // The fixed seed gives the same targets on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // About one target in eight starts without a slash.
    std::string target = rng() % 8 ? "/" : "";
    // Adds 0 to 9 fragments, so the target can also be empty.
    for (int n = static_cast<int>(rng() % 10); n > 0; --n) target += fragments[rng() % fragments.size()];
    Request r = request(methods[rng() % 6], target);
    Response answer = router.dispatch(r);
    // No bounds are set on this table, so a 400 comes from a capture that is not UTF-8, such as
    // %FF. The check is fatal, and the failing method and target are printed.
    ASSERT_TRUE(answer.status == 200 || answer.status == 400 || answer.status == 404 || answer.status == 405)
        << r.method << " " << target << " -> " << answer.status;
  }
}

}  // namespace
}  // namespace velto::http
