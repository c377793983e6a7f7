/*
 * Checks that the value of the `key` query parameter stays out of the log. One test gives targets
 * directly to loggable_target; the other sends requests to a test server over two transports and
 * searches the fields of all captured events.
 */
#include "http/service.hpp"

#include <gtest/gtest.h>

#include "http/route_table.hpp"
#include "support.hpp"

namespace velto::http {
namespace {

// Text outside the redacted values stays byte for byte, including escapes and empty pieces. The
// decoded name must be exactly "key": "Key" differs in case, and "key+" decodes to "key" with a
// space.
TEST(LoggableTarget, HidesEveryValueOfTheKeyParameter) {
  struct Case {
    const char* target;
    const char* logged;
  } cases[] = {
      {"/obs/default/camera?key=SECRET", "/obs/default/camera?key=[redacted]"},
      {"/obs/default/camera?lang=ja&key=SECRET&embed=1", "/obs/default/camera?lang=ja&key=[redacted]&embed=1"},
      {"/v?key=A&key=B", "/v?key=[redacted]&key=[redacted]"},
      {"/v?k%65y=SECRET", "/v?k%65y=[redacted]"},  // the name as a form decoder reads it
      {"/v?%6B%65%79=SECRET", "/v?%6B%65%79=[redacted]"},
      {"/v?key", "/v?key=[redacted]"},
      {"/v?key=", "/v?key=[redacted]"},
      {"/v?keys=kept&monkey=kept&Key=kept&key+=kept", "/v?keys=kept&monkey=kept&Key=kept&key+=kept"},
      {"/v?a=key%3Dx", "/v?a=key%3Dx"},
      {"/v?", "/v?"},
      {"/v?&&key=S&", "/v?&&key=[redacted]&"},
      {"/key=value/path", "/key=value/path"},  // only the query
      {"/plain", "/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_target(c.target), c.logged) << c.target;
}

TEST(LoggableTarget, TheRequestRecordsNeverCarryTheKey) {
  // Declared before the server, so it is destroyed after it and captures for the server's whole
  // life.
  test::LogCapture log;
  Router router;
  router.add("GET", "/obs/:device_id/camera", [](const Request&, const RouteMatch&) { return Response::status_only(200); });
  test::TestServer server(std::move(router), false);
  test::Fetch f;
  f.port = server.port();
  f.target = "/obs/default/camera?key=q5P0v_Q-3Lw0aYH2kM1c8bV7zR4xE9tN6sJ2dF0gU1A";
  for (auto transport : {test::Transport::h1, test::Transport::h2c}) {
    f.transport = transport;
    ASSERT_EQ(test::fetch(f).status, 200);
  }
  int records = 0;
  for (const auto& e : log.events()) {
    // Looks for the first characters only, so a shortened key would be found as well.
    for (const auto& field : e.fields) EXPECT_EQ(field.value.find("q5P0v"), std::string::npos) << e.message;
    // Other events may lack a uri, and those are not counted.
    if (e.target == log::http_request && !test::field(e, "uri").empty()) {
      EXPECT_EQ(test::field(e, "uri"), "/obs/default/camera?key=[redacted]");
      ++records;
    }
  }
  EXPECT_EQ(records, 4);  // started and finished, twice
}

}  // namespace
}  // namespace velto::http
