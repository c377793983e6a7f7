// The route table's dispatch and refusals over real connections: HTTP/1.1,
// HTTP/2 with prior knowledge, and both over TLS, with libcurl as client
// (and a client by frames where libcurl cannot keep an h2c connection).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "frame_client.hpp"
#include "http/refusal.hpp"
#include "stand_ins.hpp"
#include "log/log.hpp"
#include "support.hpp"

namespace velto::http::test {
namespace {

// Runs each test once per transport. The parameter picks both the protocol the client speaks and
// which of two shared servers it talks to, so one set of expectations holds for all of them unless
// a test branches on is_h2().
class OverEveryTransport : public ::testing::TestWithParam<Transport> {
 protected:
  // Called once for the whole suite, not per test. Each server takes both HTTP/1.1 and HTTP/2, so
  // two of them cover four transports, and requests of earlier tests have already passed through
  // them.
  static void SetUpTestSuite() {
    plain_ = new TestServer(stand_in_router(), false);
    tls_ = new TestServer(stand_in_router(), true);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
  }

  // The host chooses the address to connect to, which lets a test come in over IPv4 or IPv6; the
  // port follows from whether the transport uses TLS.
  Reply get(std::string target, std::string method = "GET", std::string host = "127.0.0.1") {
    Fetch f;
    f.transport = GetParam();
    f.port = is_tls(GetParam()) ? tls_->port() : plain_->port();
    f.method = std::move(method);
    f.target = std::move(target);
    f.host = std::move(host);
    return fetch(f);
  }

  // Suits bodies the server reads to the end. Where it may answer earlier, post_refused is the one
  // to call.
  Reply post(std::string target, std::string body, std::vector<std::string> headers) {
    Fetch f;
    f.transport = GetParam();
    f.port = is_tls(GetParam()) ? tls_->port() : plain_->port();
    f.method = "POST";
    f.target = std::move(target);
    f.body = std::move(body);
    f.headers = std::move(headers);
    return fetch(f);
  }

  // A body the server answers before taking it whole. Over HTTP/2 libcurl
  // 7.88 takes the early answer with the RST_STREAM (NO_ERROR) after it for
  // a stream error, so there the hand-made client sends it.
  Reply post_refused(std::string target, std::string body, std::vector<std::string> headers) {
    if (!is_h2()) return post(std::move(target), std::move(body), std::move(headers));
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& h : headers) {
      // Splits a libcurl-style header line: in "content-type: text/plain" the colon is at 12 and
      // the value starts at 14, after the blank.
      auto colon = h.find(':');
      auto value = h.find_first_not_of(' ', colon + 1);
      if (value == std::string::npos) continue;  // "Name:" sends no such field, as with libcurl
      // HTTP/2 requires field names in lower case, while the tests write them in either case.
      fields.emplace_back(ascii_lower(h.substr(0, colon)), h.substr(value));
    }
    SerialH2Client client(is_tls(GetParam()) ? tls_->port() : plain_->port(), is_tls(GetParam()));
    return client.request("POST", target, fields, body);
  }

  bool is_h2() const { return GetParam() == Transport::h2c || GetParam() == Transport::h2_tls; }

  // Static because GoogleTest makes a new fixture object for each test, while the servers have to
  // outlast them all.
  static TestServer* plain_;
  static TestServer* tls_;
};

TestServer* OverEveryTransport::plain_ = nullptr;
TestServer* OverEveryTransport::tls_ = nullptr;

TEST_P(OverEveryTransport, SpeaksTheExpectedProtocol) {
  Reply r = get("/cert");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "get_ca_certificate");
  // The version libcurl reports is the one really spoken, so a silent fall back from HTTP/2 to
  // HTTP/1.1 fails here.
  EXPECT_EQ(r.http_version, is_h2() ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  // "get_ca_certificate" is 18 bytes long.
  EXPECT_EQ(r.headers["content-length"], "18");
  EXPECT_TRUE(r.headers["date"].ends_with(" GMT")) << r.headers["date"];
}

// Only what the wire can change: encoded paths and queries as sent, the
// head of each kind of answer; the matching rules are the router test's.
TEST_P(OverEveryTransport, DispatchesByTheTablesRules) {
  struct Case {
    const char* method;
    const char* target;
    long status;
    const char* body;
    const char* allow;
  };
  // Bodies echo what the handler received. %C3%A9 arrives decoded as the two bytes C3 A9, empty
  // pairs between ampersands are skipped, and "value=a=b" splits at its first equals sign, leaving
  // "a=b". A null allow means that header is not checked.
  const Case cases[] = {
      {"GET", "/", 200, "get_dashboard lang=-", nullptr},
      {"GET", "/api/unknown", 404, "", nullptr},
      {"GET", "/viewer/x/avatar", 404, "", nullptr},  // the handler's own 404
      {"GET", "/caf%C3%A9/camera", 200, "get_phone_camera_page device_id=caf\xC3\xA9", nullptr},
      {"GET", "/?lang=ja&&embed=1&", 200, "get_dashboard lang=ja", nullptr},
      {"GET", "/qr?value=a=b", 200, "get_qr_code value=a=b", nullptr},
      {"PUT", "/api/settings", 405, "", "GET,HEAD,POST"},
      {"OPTIONS", "/api/status", 405, "", "GET,HEAD"},
      {"POST", "/api/session/reset", 204, "", nullptr},
      {"GET", "/api/settings", 401, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Reply r = get(c.target, c.method);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.allow) {
      EXPECT_EQ(r.headers["allow"], c.allow);
    }
    if (c.status != 200) {
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    }
    // A 204 may not carry a content-length at all, whereas the other empty answers must state 0,
    // so that a client on a kept connection knows where they end.
    if (c.status == 204) {
      EXPECT_EQ(r.headers.count("content-length"), 0u);
    } else if (c.status != 200) {
      EXPECT_EQ(r.headers["content-length"], "0");
    }
  }
}

TEST_P(OverEveryTransport, HeadAnswersTheGetHeadWithoutItsBody) {
  // The GET comes first to show that the resource really has a body; the HEAD must then announce
  // its 65536 bytes while sending none.
  Reply full = get("/vendor/mediapipe/vision_bundle.mjs");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, static_body());
  Reply head = get("/vendor/mediapipe/vision_bundle.mjs", "HEAD");
  ASSERT_EQ(head.error, "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-length"], "65536");
  EXPECT_EQ(head.headers["content-type"], "text/javascript; charset=utf-8");
}

// Besides each refusal, the cases pin the order of the checks: a bad path wins over a wrong
// content type, and a wrong content type wins over an excessive length. Each refusal must also
// leave exactly one trace record that repeats its status and body.
TEST_P(OverEveryTransport, RefusesUndecodableRequestsBeforeTheHandler) {
  const std::string json = "content-type: application/json";
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::string text;  // the answer begins with it
  };
  // One byte above the largest limit of any route, hence above the login route's too.
  std::string big(max_body_bytes + 1, 'x');
  std::vector<Case> cases = {
      {"text/plain", "/api/admin/login", "{\"password\":\"a\"}", {"content-type: text/plain"}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", "/api/admin/login", "{\"password\":\"a\"}", {"Content-Type:"}, 415, "Expected request"},
      {"empty", "/api/admin/login", "", {json}, 400, "Failed to parse the request body as JSON: "},
      {"broken", "/api/admin/login", "{\"password\"", {json}, 400, "Failed to parse the request body as JSON: "},
      {"missing key", "/api/admin/login", "{}", {json}, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"too large", "/api/admin/login", big, {json}, 413, "Failed to buffer the request body: length limit exceeded"},
      {"too large, wrong type", "/api/admin/login", big, {"content-type: text/plain"}, 415, "Expected request"},
      {"path first", "/api/phone/%FF/offer/obs", "{}", {"content-type: text/plain"}, 400,
       "Invalid URL: path parameter `device_id` is not valid UTF-8"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so that the count of one below does not include earlier refusals.
    LogCapture log;
    // A body above the limit is answered before it has been read whole, which is the situation
    // post_refused exists for. The path case is measured against the login limit as well, but its
    // two bytes are far below it.
    Reply r = c.body.size() > body_limit_of("post_admin_login") ? post_refused(c.target, c.body, c.headers)
                                                                 : post(c.target, c.body, c.headers);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    // Polled, because the client may hold its answer before the record is visible here.
    ASSERT_TRUE(eventually([&] { return log.with_message("rejecting request").size() == 1; }));
    auto e = log.with_message("rejecting request").front();
    EXPECT_EQ(e.level, log::Level::trace);
    EXPECT_EQ(e.target, log::http_rejection);
    EXPECT_EQ(field(e, "status"), std::to_string(c.status));
    EXPECT_EQ(field(e, "body"), r.body);
  }

  LogCapture log;
  Reply q = get("/qr");
  EXPECT_EQ(q.status, 400);
  EXPECT_EQ(q.body, "Failed to deserialize query string: missing field `value`");
  // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte, so the decoded parameter
  // is invalid.
  Reply bad_path = get("/%C3%28/camera");
  EXPECT_EQ(bad_path.status, 400);
  EXPECT_EQ(bad_path.body, "Invalid URL: path parameter `device_id` is not valid UTF-8");
  EXPECT_TRUE(eventually([&] { return log.with_message("rejecting request").size() == 2; }));
}

// Each route takes a body up to its own limit, the profile import the
// layer's largest; one that reads no body ignores what is sent.
TEST_P(OverEveryTransport, TakesABodyOfExactlyItsRoutesLimit) {
  const std::string json = "content-type: application/json";
  const std::string prefix = "{\"password\":\"";
  // Builds valid JSON of exactly the given size: 13 bytes of prefix, 2 of closing quote and brace,
  // the rest password. A size of 100 gives 85 letters. Below 15 the unsigned subtraction would
  // wrap around.
  auto body_of = [&](std::size_t size) { return prefix + std::string(size - prefix.size() - 2, 'p') + "\"}"; };
  struct Case {
    std::string handler;
    std::string target;
  } cases[] = {{"post_profiles_import", "/api/profiles/import"}, {"post_admin_login", "/api/admin/login"}};
  EXPECT_EQ(body_limit_of("post_profiles_import"), max_body_bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t limit = body_limit_of(c.handler);
    Reply r = post(c.target, body_of(limit), {json});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    // The handler echoes the password's length and 16 of its characters, which proves that the
    // whole body arrived without sending it all back.
    EXPECT_EQ(r.body, c.handler + " password=" + std::to_string(limit - prefix.size() - 2) + ":" + std::string(16, 'p'));
    // One byte more than the body just accepted, so the two requests together fix the limit
    // exactly.
    Reply over = post_refused(c.target, body_of(limit + 1), {json});
    ASSERT_EQ(over.error, "");
    EXPECT_EQ(over.status, 413);
    // And the connection (or the next one) serves on afterwards.
    EXPECT_EQ(get("/cert").status, 200);
  }
  // This route reads no body, so it may answer while the 100,000 bytes are still on their way;
  // hence post_refused although the status is a success.
  EXPECT_EQ(post_refused("/api/session/reset", std::string(100'000, 'n'), {json}).status, 204);
  EXPECT_EQ(post("/api/session/reset", "", {json}).status, 204);
}

TEST_P(OverEveryTransport, AttachesThePeerAddressOfEachFamily) {
  Reply v4 = get("/api/status", "GET", "127.0.0.1");
  EXPECT_EQ(v4.body, "peer 127.0.0.1");
  Reply v6 = get("/api/status", "GET", "::1");
  // Checked before the body so that a machine without IPv6 loopback shows up as a connection error
  // and not as a wrong peer.
  ASSERT_EQ(v6.error, "");
  EXPECT_EQ(v6.body, "peer ::1");
}

TEST_P(OverEveryTransport, LogsServerErrorsOnly) {
  LogCapture log;
  EXPECT_EQ(get("/api/profiles/export").status, 500);
  EXPECT_EQ(get("/api/settings").status, 401);
  EXPECT_EQ(get("/nothing/here/at/all").status, 404);
  // Waiting until all three requests have finished makes the next count meaningful: a wrongly
  // logged 401 or 404 would have had its chance to appear.
  ASSERT_TRUE(eventually([&] { return log.with_message("finished processing request").size() == 3; }));
  auto failed = log.with_message("response failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::error);
  EXPECT_EQ(failed[0].target, log::http_request);
  EXPECT_EQ(field(failed[0], "classification"), "Status code: 500 Internal Server Error");
  EXPECT_TRUE(field(failed[0], "latency").ends_with(" ms"));

  auto started = log.with_message("started processing request");
  // The requests ran one after another, so the records are in the order sent: index 0 is the
  // export, index 1 the settings request.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].level, log::Level::debug);
  EXPECT_EQ(field(started[0], "method"), "GET");
  EXPECT_EQ(field(started[0], "uri"), "/api/profiles/export");
  EXPECT_EQ(field(started[0], "version"), is_h2() ? "HTTP/2.0" : "HTTP/1.1");
  auto finished = log.with_message("finished processing request");
  EXPECT_EQ(field(finished[1], "status"), "401");
}

// HTTP/2 lets a client split its cookies over several fields, which have to be joined with "; "
// before a handler sees them. In HTTP/1.1 the two fields stay separate, as the brackets in the
// echo show.
TEST_P(OverEveryTransport, JoinsHttp2CookieFieldsOnly) {
  Fetch f;
  f.transport = GetParam();
  f.port = is_tls(GetParam()) ? tls_->port() : plain_->port();
  f.target = "/api/pairing/d1/status";
  f.headers = {"Cookie: velto_admin=t1", "Cookie: other=2"};
  Reply r = fetch(f);
  ASSERT_EQ(r.error, "");
  if (is_h2()) {
    EXPECT_EQ(r.body, "get_pairing_status cookies [velto_admin=t1; other=2] device_id=d1");
  } else {
    EXPECT_EQ(r.body, "get_pairing_status cookies [velto_admin=t1][other=2] device_id=d1");
  }
}

TEST_P(OverEveryTransport, AnswersOversizedHeadersWith431) {
  Fetch f;
  f.transport = GetParam();
  f.port = is_tls(GetParam()) ? tls_->port() : plain_->port();
  f.target = "/cert";
  // 40 KiB in one field is meant to exceed what the server accepts for headers, while still being
  // sent by libcurl without an error of its own.
  f.headers = {"x-filler: " + std::string(40 * 1024, 'h')};
  Reply r = fetch(f);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 431);
  // The refusal must not harm the server: an ordinary request succeeds right after it.
  EXPECT_EQ(get("/cert").status, 200);
}

// Eight bodies of about 1.5 MB make some 12 MB on one connection. If flow-control credit were not
// returned after each body, a later HTTP/2 request would stall.
TEST_P(OverEveryTransport, KeepsOneConnectionForManyRequestsAndBodies) {
  constexpr int requests = 8;
  // Together far above any window: each body must hand its window back.
  const std::string body = "{\"password\":\"" + std::string(1'500'000, 'k') + "\"}";
  std::vector<Reply> replies;
  long connections = 0;
  if (GetParam() == Transport::h2c) {
    // libcurl 7.88 fails every reuse of a prior-knowledge connection; this
    // client keeps its one connection and sends only what the windows allow.
    SerialH2Client client(plain_->port(), false);
    for (int i = 0; i < requests; ++i) {
      replies.push_back(client.request("POST", "/api/profiles/import", {{"content-type", "application/json"}}, body));
    }
    // This client never reconnects, so being open after the last request means that one connection
    // carried them all.
    connections = client.open() ? 1 : 0;
  } else {
    Fetch f;
    f.transport = GetParam();
    f.port = is_tls(GetParam()) ? tls_->port() : plain_->port();
    f.method = "POST";
    f.target = "/api/profiles/import";
    f.headers = {"content-type: application/json"};
    f.body = body;
    // fetch_series reports through the pointer how many connections it took, which the final check
    // compares with 1.
    replies = fetch_series(f, requests, &connections);
  }
  // Without this check, a series that broke off early would pass the loop below on fewer replies.
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(requests));
  for (const auto& r : replies) {
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    // Only the start is compared, and the failure message is cut to 80 characters to stay
    // readable.
    EXPECT_TRUE(r.body.starts_with("post_profiles_import password=1500000:")) << r.body.substr(0, 80);
  }
  EXPECT_EQ(connections, 1);
}

// The last argument names each instance after its transport, so a failure shows which one broke
// instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Http, OverEveryTransport,
                         ::testing::Values(Transport::h1, Transport::h2c, Transport::h1_tls, Transport::h2_tls),
                         [](const auto& info) { return transport_name(info.param); });

}  // namespace
}  // namespace velto::http::test
