// Connection handling: TLS set-up and its limits, HTTP/1.1 keep-alive and
// framing, HTTP/2 settings and errors, idle limits.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "frame_client.hpp"
#include "http/extract.hpp"
#include "http/tls_context.hpp"
#include "stand_ins.hpp"
#include "support.hpp"
#include "support/h2_frames.hpp"
#include "support/tls_probe.hpp"

namespace velto::http::test {
namespace {

namespace h2 = velto::test::h2;

using namespace std::chrono_literals;

TEST(Tls, AgreesOnTheServersPreferredProtocol) {
  TestServer server(stand_in_router(), true);
  Fetch f;
  f.transport = Transport::h2_tls;
  f.port = server.port();
  f.target = "/cert";
  EXPECT_EQ(fetch(f).http_version, CURL_HTTP_VERSION_2_0);
  f.alpn_h1_only = true;
  EXPECT_EQ(fetch(f).http_version, CURL_HTTP_VERSION_1_1);
  f.alpn_h1_only = false;
  f.no_alpn = true;  // the server then goes by what the client opens with
  Reply r = fetch(f);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.http_version, CURL_HTTP_VERSION_1_1);
}

TEST(Tls, ClosesAConnectionThatNeverHandshakes) {
  TestServer server(stand_in_router(), true);
  RawConnection silent("127.0.0.1", server.port());
  ASSERT_TRUE(silent.connected());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(silent.closed_within(9s));
  EXPECT_TRUE(silent.closed_within(30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  // Meanwhile others are served.
  Fetch f;
  f.transport = Transport::h2_tls;
  f.port = server.port();
  f.target = "/cert";
  EXPECT_EQ(fetch(f).status, 200);
}

TEST(Tls, ARefusedConfigurationEndsOnlyTheHttpsTask) {
  LogCapture log;
  Runtime runtime(2);
  auto router = std::make_shared<const Router>(stand_in_router());
  auto https_port = bind_dual_stack(runtime.io(), "HTTPS", 0);
  auto http_port = bind_dual_stack(runtime.io(), "HTTP", 0);
  ASSERT_TRUE(https_port && http_port);
  const auto& certs = test_certs();
  ServerTask https = serve_https(runtime, std::move(https_port->listeners[0]), certs.server_cert_pem,
                                 certs.server_key_pem + certs.server_key_pem, router);
  ServerTask http = serve_http(runtime, std::move(http_port->listeners[0]), router);
  ASSERT_TRUE(eventually([&] { return !https.running(); }));
  auto failed = log.with_message("TLS configuration failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::error);
  EXPECT_EQ(failed[0].target, "velto::web");
  EXPECT_EQ(field(failed[0], "error"), "more than one private key in the key text");
  EXPECT_FALSE(RawConnection("::1", https_port->port).connected());

  Fetch f;
  f.port = http_port->port;
  f.host = "::1";
  f.target = "/cert";
  EXPECT_EQ(fetch(f).status, 200);
  EXPECT_TRUE(http.running());
  http.abort();
  EXPECT_TRUE(eventually([&] { return !http.running() && !RawConnection("::1", http_port->port).connected(); }));
}

TEST(Tls, RefusesKeyTextsWithoutExactlyOneKeyAndBrokenCertificates) {
  const auto& certs = test_certs();
  struct Case {
    std::string cert, key, error;
  };
  const Case cases[] = {
      {certs.server_cert_pem, "", "no private key in the key text"},
      {certs.server_cert_pem, certs.server_cert_pem, "no private key in the key text"},
      {certs.server_cert_pem, certs.server_key_pem + certs.server_key_pem, "more than one private key in the key text"},
      {"", certs.server_key_pem, "no certificate in the certificate text"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", certs.server_key_pem,
       "invalid certificate in the certificate text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto ctx = make_tls_context(c.cert, c.key);
    ASSERT_FALSE(ctx);
    EXPECT_TRUE(ctx.error().message().starts_with(c.error)) << ctx.error().message();
  }
  EXPECT_TRUE(make_tls_context(certs.server_cert_pem + certs.ca_pem, certs.server_key_pem));
}

// TLS 1.2 only with forward secrecy and an AEAD suite; TLS 1.3 with any of
// its suites. (The test key is ECDSA, so the RSA variants cannot be agreed
// on here whatever the server allows.)
TEST(Tls, AgreesOnlyToEcdheWithAeadSuites) {
  TestServer server(stand_in_router(), true);
  struct Case {
    int version;
    std::string tls12_ciphers, tls13_suites;
    bool agreed;
  };
  const Case cases[] = {
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", "", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", "", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", "", false},     // CBC, SHA-1 MAC
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", "", false},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", "", false},  // CBC
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", "", false},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-CCM", "", false},
      {TLS1_2_VERSION, "AES128-GCM-SHA256", "", false},          // no forward secrecy
      {TLS1_2_VERSION, "ECDHE-ECDSA-NULL-SHA", "", false},
      {TLS1_3_VERSION, "", "TLS_AES_128_GCM_SHA256", true},
      {TLS1_3_VERSION, "", "TLS_AES_256_GCM_SHA384", true},
      {TLS1_3_VERSION, "", "TLS_CHACHA20_POLY1305_SHA256", true},
      {TLS1_3_VERSION, "", "TLS_AES_128_CCM_SHA256", false},
      {TLS1_1_VERSION, "ALL", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls12_ciphers + c.tls13_suites);
    velto::test::TlsOffer offer;
    offer.version = c.version;
    offer.tls12_ciphers = c.tls12_ciphers;
    offer.tls13_suites = c.tls13_suites;
    velto::test::TlsProbe probe(server.port(), offer);
    EXPECT_EQ(probe.connected(), c.agreed);
    if (c.agreed) {
      EXPECT_EQ(probe.cipher(), c.tls12_ciphers.empty() ? c.tls13_suites : c.tls12_ciphers);
    }
  }
}

// The key is agreed on X25519 or P-256, which every phone browser offers;
// a client that offers only a costlier curve is turned away, and one that
// offers it first is answered on a cheap one.
TEST(Tls, AgreesOnlyOnX25519OrP256) {
  TestServer server(stand_in_router(), true);
  struct Case {
    int version;
    std::string groups;
    std::string agreed;  // "" for no handshake
  };
  const Case cases[] = {
      {TLS1_3_VERSION, "X25519", "X25519"},
      {TLS1_3_VERSION, "P-256", "prime256v1"},
      {TLS1_3_VERSION, "P-384", ""},
      {TLS1_3_VERSION, "P-521", ""},
      {TLS1_3_VERSION, "X448", ""},
      {TLS1_3_VERSION, "P-384:P-256", "prime256v1"},  // its first key share is not taken
      {TLS1_2_VERSION, "P-256", "prime256v1"},
      {TLS1_2_VERSION, "P-384", ""},
      {TLS1_2_VERSION, "P-384:X25519:P-256", "X25519"},  // P-256 too, for the certificate's signature
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.groups);
    velto::test::TlsOffer offer;
    offer.version = c.version;
    offer.groups = c.groups;
    velto::test::TlsProbe probe(server.port(), offer);
    EXPECT_EQ(probe.connected(), !c.agreed.empty());
    EXPECT_EQ(probe.group(), c.agreed);
  }
}

// A renewed certificate: new connections get it at once, open ones go on,
// a ticket from before still resumes, and a broken pair changes nothing.
TEST(Tls, ANewCertificateServesNewConnectionsWithoutARestart) {
  LogCapture log;
  Runtime runtime(2);
  auto router = std::make_shared<const Router>(stand_in_router());
  auto bound = bind_dual_stack(runtime.io(), "HTTPS", 0);
  ASSERT_TRUE(bound);
  const auto& first = test_certs();
  const TestCerts second = make_test_certs();
  std::vector<ServerTask> tasks;
  for (auto& listener : bound->listeners)
    tasks.push_back(serve_https(runtime, std::move(listener), first.server_cert_pem, first.server_key_pem, router));
  const std::string request = "GET /cert HTTP/1.1\r\nHost: x\r\n\r\n";
  auto presented = [&](const velto::test::TlsProbe& probe) { return probe.peer_certificate(); };

  struct Held {
    int version;
    std::unique_ptr<velto::test::TlsProbe> open;
    SSL_SESSION* session = nullptr;
  };
  Held held[] = {{TLS1_2_VERSION, nullptr}, {TLS1_3_VERSION, nullptr}};
  for (auto& h : held) {
    velto::test::TlsOffer offer;
    offer.version = h.version;
    offer.request = request;
    h.open = std::make_unique<velto::test::TlsProbe>(bound->port, offer);
    ASSERT_TRUE(h.open->connected());
    EXPECT_EQ(presented(*h.open), first.server_cert_pem);
    EXPECT_NE(h.open->answer().find("200 OK"), std::string::npos);
    h.session = h.open->session();
  }

  for (auto& task : tasks) task.replace_certificate(second.server_cert_pem, second.server_key_pem);
  EXPECT_TRUE(eventually([&] {
    velto::test::TlsProbe fresh(bound->port, {});
    return presented(fresh) == second.server_cert_pem;
  }));
  for (auto& h : held) {
    SCOPED_TRACE(h.version);
    EXPECT_NE(h.open->exchange(request).find("200 OK"), std::string::npos);
    velto::test::TlsOffer offer;
    offer.version = h.version;
    offer.resume = h.session;
    offer.request = request;
    velto::test::TlsProbe resumed(bound->port, offer);
    EXPECT_TRUE(resumed.reused());
    EXPECT_NE(resumed.answer().find("200 OK"), std::string::npos);
    SSL_SESSION_free(h.session);
  }

  for (auto& task : tasks) task.replace_certificate(second.server_cert_pem, first.server_key_pem);
  EXPECT_TRUE(eventually([&] { return log.with_message("TLS configuration failed").size() == tasks.size(); }));
  for (auto& task : tasks) EXPECT_TRUE(task.running());
  velto::test::TlsProbe after(bound->port, {});
  EXPECT_EQ(presented(after), second.server_cert_pem);
  for (auto& task : tasks) task.abort();
}

class Http1 : public ::testing::Test {
 protected:
  Http1() : server(stand_in_router(), false) {}
  TestServer server;
};

TEST_F(Http1, KeepsTheConnectionAliveAndAnswersPipelinedRequestsInOrder) {
  RawConnection c("127.0.0.1", server.port());
  ASSERT_TRUE(c.send("GET /cert HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.read_until("get_ca_certificate").starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(c.send("GET /qr?value=1 HTTP/1.1\r\nHost: x\r\n\r\nHEAD /cert HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /a/b/c/d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string rest = c.read_until_close(30s);
  auto first = rest.find("get_qr_code value=1");
  auto second = rest.find("HTTP/1.1 200 OK", first);
  auto third = rest.find("HTTP/1.1 404 Not Found", second);
  EXPECT_NE(first, std::string::npos) << rest;
  EXPECT_NE(second, std::string::npos) << rest;
  EXPECT_NE(third, std::string::npos) << rest;
  EXPECT_EQ(rest.find("get_ca_certificate"), std::string::npos) << "HEAD sent a body";
}

TEST_F(Http1, ClosesWhenTheRequestAsks) {
  RawConnection old("127.0.0.1", server.port());
  ASSERT_TRUE(old.send("GET /cert HTTP/1.0\r\n\r\n"));
  std::string reply = old.read_until_close(30s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(old.closed_within(30s));

  RawConnection kept("127.0.0.1", server.port());
  ASSERT_TRUE(kept.send("GET /cert HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  std::string kept_reply = kept.read_until("get_ca_certificate");
  EXPECT_NE(kept_reply.find("200 OK"), std::string::npos);
  EXPECT_NE(kept_reply.find("Connection: keep-alive\r\n"), std::string::npos) << kept_reply;
  EXPECT_FALSE(kept.closed_within(300ms));
}

TEST_F(Http1, AnswersMalformedRequestsWith400AndCloses) {
  const char* bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /cert HTTP/9.9\r\n\r\n",
      "GET /cert HTTP/1.1\r\nBad Header\r\n\r\n",
      "POST /api/admin/login HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
      "GET\x01 / HTTP/1.1\r\n\r\n",
  };
  for (const char* request : bad) {
    SCOPED_TRACE(request);
    RawConnection c("127.0.0.1", server.port());
    ASSERT_TRUE(c.send(request));
    std::string reply = c.read_until_close(30s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
  }
}

TEST_F(Http1, ContinuesOnlyWhenTheBodyFits) {
  RawConnection c("127.0.0.1", server.port());
  ASSERT_TRUE(c.send("POST /api/admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 16\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("{\"password\":\"a\"}"));
  EXPECT_NE(c.read_until("password=1:a").find("200 OK"), std::string::npos);

  RawConnection big("127.0.0.1", server.port());
  ASSERT_TRUE(big.send("POST /api/admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Content-Length: 2097153\r\nExpect: 100-continue\r\n\r\n"));
  std::string reply = big.read_until_close(30s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << reply;
  EXPECT_NE(reply.find("length limit exceeded"), std::string::npos);
}

TEST_F(Http1, CountsAChunkedBodyAgainstTheLimit) {
  RawConnection c("127.0.0.1", server.port());
  std::string chunk(1 << 20, 'x');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  std::string request = "POST /api/admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 2; ++i) request += size_line + chunk + "\r\n";
  // Just past the limit: what the server still reads after its answer is in
  // the socket's buffers by then, so a client the machine's load holds back
  // cannot make it close before the answer is read.
  request += "400\r\n" + std::string(1024, 'x') + "\r\n0\r\n\r\n";
  c.send(request);
  std::string reply = c.read_until_close(30s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << reply.substr(0, 200);

  RawConnection ok("127.0.0.1", server.port());
  ok.send("POST /api/admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"pas\r\nb\r\nsword\":\"b\"}\r\n0\r\n\r\n");
  EXPECT_NE(ok.read_until("password=1:b").find("200 OK"), std::string::npos);
}

std::string hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// The answer comes from the head alone: no byte of the body is sent.
TEST_F(Http1, RefusesABodyOverItsRoutesLimitBeforeReadingIt) {
  const std::size_t login = body_limit_of("post_admin_login");
  const std::string post = "POST /api/admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string head;
    const char* status_line;
  } cases[] = {
      {"declared length", post + "Content-Length: " + std::to_string(login + 1) + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"first chunk", post + "Transfer-Encoding: chunked\r\n\r\n" + hex(login + 1) + "\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      // A route that reads no body ignores one, and takes none of it.
      {"a route that reads no body", "POST /api/session/reset HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 204 No Content\r\n"},
      {"a GET with a body", "GET /cert HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"no route", "POST /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn("127.0.0.1", server.port());
    ASSERT_TRUE(conn.send(c.head));
    std::string reply = conn.read_until("\r\n\r\n", 3s);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  }

  // Up to the limit a body is taken.
  RawConnection fits("127.0.0.1", server.port());
  const std::string prefix = "{\"password\":\"";
  std::string body = prefix + std::string(login - prefix.size() - 2, 'p') + "\"}";
  fits.send(post + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(fits.read_until("password=").find("200 OK"), std::string::npos);
}

// The framing of a chunked body has limits of its own: a chunk-size line
// (with its extensions) or a trailer section that never ends is refused
// like any body that cannot be taken, with 400, its text and its record,
// and the connection closed, however long the client goes on.
TEST_F(Http1, RefusesChunkFramingThatNeverEnds) {
  const std::string head =
      "POST /api/admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string filler;  // sent again and again
  } cases[] = {
      {"first chunk line", head + "1;a=", std::string(4096, 'b')},
      {"a later chunk line", head + "5\r\n{\"pas\r\n1;a=", std::string(4096, 'b')},
      {"chunk size digits", head + "1", std::string(4096, '0')},
      {"one trailer field", head + "0\r\nx-t: ", std::string(4096, 'v')},
      {"many trailer fields", head + "0\r\n", "x-t: v\r\n"},
  };
  const std::string text = "Failed to buffer the request body: chunk framing limit exceeded";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    RawConnection conn("127.0.0.1", server.port());
    ASSERT_TRUE(conn.send(c.start));
    std::size_t sent = 0;
    while (sent < (1u << 20) && conn.send(c.filler)) sent += c.filler.size();
    std::string reply = conn.read_until(text, 3s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_NE(reply.find("\r\ncontent-type: text/plain; charset=utf-8\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + text)) << reply;
    EXPECT_TRUE(conn.closed_within(30s));
    auto refused = log.with_message("rejecting request");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, log::Level::trace);
    EXPECT_EQ(refused[0].target, log::http_rejection);
    EXPECT_EQ(field(refused[0], "status"), "400");
    EXPECT_EQ(field(refused[0], "body"), text);
    EXPECT_EQ(field(refused[0], "rejection_type"), "FailedToBufferBody");
  }

  // Within their limits a long extension and trailers are read, and a
  // trailer field does not become a header of the request.
  RawConnection ok("127.0.0.1", server.port());
  ok.send("GET /api/pairing/d1/status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          "0;" + std::string(900, 'e') + "\r\nCookie: t=1\r\nx-t: " + std::string(20000, 'v') + "\r\n\r\n");
  EXPECT_NE(ok.read_until("device_id=d1").find("get_pairing_status cookies  device_id=d1"), std::string::npos);
  RawConnection login("127.0.0.1", server.port());
  login.send(head + "5;" + std::string(900, 'e') + "\r\n{\"pas\r\nb\r\nsword\":\"b\"}\r\n0\r\nx-t: 1\r\n\r\n");
  EXPECT_NE(login.read_until("password=1:b").find("200 OK"), std::string::npos);
}

TEST_F(Http1, ServesAnAbsoluteFormTargetByItsPath) {
  RawConnection c("127.0.0.1", server.port());
  c.send("GET http://example.invalid/qr?value=abs HTTP/1.1\r\nHost: example.invalid\r\n\r\n");
  EXPECT_NE(c.read_until("get_qr_code value=abs").find("200 OK"), std::string::npos);
}

// What has arrived is parsed and the rest waited for: a head longer than
// the first read, a body, and the next pipelined request, cut anywhere.
TEST_F(Http1, AnswersRequestsCutIntoPiecesAnywhere) {
  const std::string value(700, 'v');
  const std::string requests =
      "POST /api/admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n"
      "{\"password\":\"a\"}"
      "GET /qr?value=" + value + " HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /cert HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{37}, std::size_t{600}}) {
    SCOPED_TRACE(piece);
    RawConnection c("127.0.0.1", server.port());
    for (std::size_t at = 0; at < requests.size(); at += piece) {
      ASSERT_TRUE(c.send(std::string_view(requests).substr(at, piece)));
      if (piece > 1) std::this_thread::sleep_for(1ms);  // in reads of their own
    }
    std::string replies = c.read_until_close(30s);
    auto login = replies.find("password=1:a");
    auto qr = replies.find("get_qr_code value=" + value, login);
    auto cert = replies.find("get_ca_certificate", qr);
    EXPECT_NE(login, std::string::npos) << replies;
    EXPECT_NE(qr, std::string::npos) << replies;
    EXPECT_NE(cert, std::string::npos) << replies;
  }
}

TEST(Http1Idle, DropsIdleAndStalledConnections) {
  ServerOptions o;
  o.idle_timeout = 1500ms;
  TestServer server(stand_in_router(), false, o);
  RawConnection idle("127.0.0.1", server.port());
  RawConnection stalled("127.0.0.1", server.port());
  ASSERT_TRUE(stalled.send("GET /cert HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  EXPECT_TRUE(idle.closed_within(30s));
  EXPECT_TRUE(stalled.closed_within(30s));
}

using h2::frame;
const std::string preface = h2::preface();

std::string get_headers(std::uint32_t stream, std::string_view path) { return h2::request_head(stream, "GET", path); }

// The server's first frame is its SETTINGS: 100 streams, the protocol's
// windows, a 32 KiB header list, and no RFC 7540 priorities (PRIORITY frames
// naming streams never opened would otherwise be kept as idle streams).
TEST(Http2, AdvertisesItsLimits) {
  TestServer server(stand_in_router(), false);
  FrameClient c(server.port(), false);
  c.send(preface);
  auto frames = c.read_frames([](const std::vector<h2::Frame>& got) { return !got.empty(); });
  ASSERT_FALSE(frames.empty()) << "no SETTINGS came";
  const h2::Frame* first = &frames.front();
  ASSERT_EQ(first->type, h2::settings);
  ASSERT_EQ(first->payload.size() % 6, 0u);
  std::map<std::uint16_t, std::uint32_t> settings;
  for (std::size_t at = 0; at < first->payload.size(); at += 6) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(first->payload[at + i])); };
    settings[static_cast<std::uint16_t>((byte(0) << 8) | byte(1))] =
        (byte(2) << 24) | (byte(3) << 16) | (byte(4) << 8) | byte(5);
  }
  const struct {
    const char* name;
    std::uint16_t id;
    std::uint32_t value;
  } expected[] = {
      {"HEADER_TABLE_SIZE", 0x1, 0},
      {"MAX_CONCURRENT_STREAMS", 0x3, 100},
      {"INITIAL_WINDOW_SIZE", 0x4, 65535},
      {"MAX_HEADER_LIST_SIZE", 0x6, 32768},
      {"NO_RFC7540_PRIORITIES", 0x9, 1},
  };
  for (const auto& e : expected) {
    ASSERT_TRUE(settings.contains(e.id)) << e.name << " is not sent";
    EXPECT_EQ(settings[e.id], e.value) << e.name;
  }
}

// The server keeps no table of earlier fields: once its SETTINGS are taken,
// a head cannot name a field an earlier head stored (which would let a few
// bytes stand for kilobytes to decode), and a client that tries it ends its
// connection with COMPRESSION_ERROR, unanswered.
TEST(Http2, AHeadCannotNameTheFieldsOfAnEarlierOne) {
  TestServer server(stand_in_router(), false);
  FrameClient c(server.port(), false);
  c.send(preface);
  ASSERT_FALSE(c.read_frames([](const std::vector<h2::Frame>& got) { return !got.empty(); }).empty());
  // "Literal with incremental indexing", a new name: stored by a decoder with a table.
  const std::string stored = std::string(1, '\x40') + h2::literal("x-big", std::string(100, 'v')).substr(1);
  const std::string fields = h2::literal(":method", "GET") + h2::literal(":scheme", "http") +
                             h2::literal(":path", "/cert") + h2::literal(":authority", "x");
  c.send(h2::frame(h2::settings, 0x1, 0) + h2::frame(h2::headers, h2::end_headers | h2::end_stream, 1, fields + stored) +
         h2::frame(h2::headers, h2::end_headers | h2::end_stream, 3, fields + "\xbe" /* indexed: the first stored */));
  auto frames = c.read_frames([](const std::vector<h2::Frame>& got) {
    return std::any_of(got.begin(), got.end(), [](const h2::Frame& f) { return f.type == h2::goaway; });
  });
  auto goaway = std::find_if(frames.begin(), frames.end(), [](const h2::Frame& f) { return f.type == h2::goaway; });
  ASSERT_NE(goaway, frames.end()) << "the connection goes on";
  ASSERT_EQ(goaway->payload.size(), 8u);
  EXPECT_EQ(goaway->payload.substr(4, 4), h2::be32(0x9)) << "COMPRESSION_ERROR";
  for (const auto& f : frames) {
    EXPECT_FALSE(f.type == h2::headers && f.stream == 3) << "the head naming a stored field is answered";
  }
}

// Until a peer acknowledges our SETTINGS its heads may still name fields of
// the default table, so what it may have decoded meanwhile is bounded: past
// it the connection ends. The same heads after the acknowledgement are served.
TEST(Http2, HeadersBeforeOurSettingsAreAcknowledgedAreBounded) {
  auto hpack_int = [](std::uint32_t v, int bits, std::uint8_t first) {
    const std::uint32_t limit = (1u << bits) - 1;
    std::string out;
    if (v < limit) return out + static_cast<char>(first | v);
    out += static_cast<char>(first | limit);
    for (v -= limit; v >= 128; v >>= 7) out += static_cast<char>(0x80 | (v & 0x7f));
    return out + static_cast<char>(v);
  };
  const std::string filler = std::string(1, '\0') + hpack_int(8, 7, 0) + "x-filler" +
                             hpack_int(3000, 7, 0) + std::string(3000, 'v');
  auto heads = [&](std::string first_block_prefix) {
    std::string out;
    for (std::uint32_t id = 1; id < 60; id += 2) {
      std::string block = std::exchange(first_block_prefix, "") + h2::literal(":method", "GET") +
                          h2::literal(":scheme", "http") + h2::literal(":path", "/cert") +
                          h2::literal(":authority", "x") + filler;
      out += h2::frame(h2::headers, h2::end_headers | h2::end_stream, id, block);
    }
    return out;
  };
  auto answered = [](const std::vector<h2::Frame>& got) {
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [](const h2::Frame& f) {
      return f.type == h2::headers;
    }));
  };
  struct Case {
    const char* what;
    bool acknowledges;
  };
  for (const Case c : {Case{"never acknowledged", false}, Case{"acknowledged", true}}) {
    SCOPED_TRACE(c.what);
    TestServer server(stand_in_router(), false);
    FrameClient client(server.port(), false);
    client.send(preface);
    ASSERT_FALSE(client.read_frames([](const std::vector<h2::Frame>& got) { return !got.empty(); }).empty());
    // Acknowledged: the first head says the table is empty now, as every encoder must.
    client.send((c.acknowledges ? h2::frame(h2::settings, 0x1, 0) : "") + heads(c.acknowledges ? "\x20" : ""));
    auto frames = client.read_frames([&](const std::vector<h2::Frame>& got) { return answered(got) == 30; });
    if (c.acknowledges) {
      EXPECT_EQ(answered(frames), 30u);
      EXPECT_FALSE(client.closed());
    } else {
      EXPECT_LT(answered(frames), 30u);
      EXPECT_TRUE(client.closed()) << "the connection goes on";
    }
  }
}

TEST(Http2, AnswersOnTheStreamAndEndsTheConnectionOnAProtocolError) {
  TestServer server(stand_in_router(), false);
  RawConnection c("127.0.0.1", server.port());
  c.send(preface + get_headers(1, "/cert"));
  std::string got = c.read_until("get_ca_certificate");
  EXPECT_NE(got.find("get_ca_certificate"), std::string::npos);
  // DATA on stream 0 is a connection error: GOAWAY (type 7), then close.
  c.send(frame(0, 0, 0, "xx"));
  std::string rest = c.read_until_close(30s);
  EXPECT_NE(rest.find('\x07'), std::string::npos);
  EXPECT_TRUE(c.closed_within(30s));

  Fetch f;
  f.transport = Transport::h2c;
  f.port = server.port();
  f.target = "/cert";
  EXPECT_EQ(fetch(f).status, 200);
}

std::string post_headers(std::uint32_t stream, std::string_view path, std::optional<std::size_t> length) {
  std::string fields = h2::literal(":method", "POST") + h2::literal(":scheme", "http") + h2::literal(":path", path) +
                       h2::literal(":authority", "x") + h2::literal("content-type", "application/json");
  if (length) fields += h2::literal("content-length", std::to_string(*length));
  return frame(h2::headers, h2::end_headers, stream, fields);
}

// A declared length is judged from the head; without one, DATA is counted
// as it arrives and the answer goes out with the first byte too many.
TEST(Http2, RefusesABodyOverItsRoutesLimitAsItArrives) {
  TestServer server(stand_in_router(), false);
  const std::size_t login = body_limit_of("post_admin_login");
  RawConnection c("127.0.0.1", server.port());
  c.send(preface + post_headers(1, "/api/admin/login", login + 1));
  EXPECT_NE(c.read_until("length limit exceeded").find("length limit exceeded"), std::string::npos);

  c.send(post_headers(3, "/api/admin/login", std::nullopt) + frame(h2::data, 0, 3, std::string(login, 'x')));
  EXPECT_EQ(c.read_until("length limit exceeded", 300ms).find("length limit exceeded"), std::string::npos);
  c.send(frame(h2::data, 0, 3, "x"));
  EXPECT_NE(c.read_until("length limit exceeded").find("length limit exceeded"), std::string::npos);

  // A route that reads no body is answered as soon as one comes, without it;
  // the connection serves on.
  c.send(frame(h2::headers, h2::end_headers, 5, h2::literal(":method", "GET") + h2::literal(":scheme", "http") +
                                                    h2::literal(":path", "/cert") + h2::literal(":authority", "x")) +
         frame(h2::data, 0, 5, "x"));
  EXPECT_NE(c.read_until("get_ca_certificate").find("get_ca_certificate"), std::string::npos);
  c.send(get_headers(7, "/qr?value=next"));
  EXPECT_NE(c.read_until("get_qr_code value=next").find("get_qr_code value=next"), std::string::npos);
}

TEST(Http2, ClosesAnIdleConnection) {
  ServerOptions o;
  o.idle_timeout = 500ms;
  TestServer server(stand_in_router(), false, o);
  RawConnection c("127.0.0.1", server.port());
  c.send(preface);
  EXPECT_TRUE(c.closed_within(30s));
}

}  // namespace
}  // namespace velto::http::test
