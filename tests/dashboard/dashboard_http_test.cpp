// The dashboard through the real servers, on both ports and over HTTP/1.1
// and HTTP/2 (h2c by prior knowledge, h2 by ALPN): the same page whatever
// carries it, who it is for (session, split cookie fields, the first
// password from this PC only), and its QR codes as a phone reads them.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "dashboard/page_reading.hpp"
#include "json/parse.hpp"

namespace velto::dashboard {
namespace {

using api::testing::ApiTest;
using api::testing::exchange_from;
using http::test::Reply;
using http::test::Transport;
using namespace page_reading;

// The tests loop over this list, so a transport added here is covered by them; is_h2 must then
// know it too if it speaks HTTP/2.
constexpr Transport every_transport[] = {Transport::h1, Transport::h2c, Transport::h1_tls, Transport::h2_tls};

bool is_h2(Transport t) { return t == Transport::h2c || t == Transport::h2_tls; }

// The full domain name is what puts an enterprise DNS option ahead of the others. The second
// adapter has a network_id that differs from its id, and a name with quotes and a non-ASCII
// letter, so swapped members or lost escaping show up.
network::LocalNetwork office() {
  network::LocalNetwork n;
  n.hostname = "deskpc";
  n.mdns_hostname = "deskpc.local";
  n.fqdn = "deskpc.corp.example";
  n.adapters = {
      {"eth0", "eth0", "eth0", 99, {192, 168, 1, 20}, {255, 255, 255, 0}, false, network::AdapterKind::physical},
      {"wlan0", "7c1d", "Wi-Fi \"Büro\"", 7, {10, 0, 0, 5}, {255, 0, 0, 0}, true, network::AdapterKind::physical}};
  n.ipv4_addresses = {{192, 168, 1, 20}, {10, 0, 0, 5}};
  return n;
}

// The Host names this computer, which the offer of the first password depends on. The same text is
// sent from LAN addresses too, so a refusal there comes from the peer address and not from the
// Host.
const std::string plain_get = "GET / HTTP/1.1\r\nHost: localhost:46392\r\nConnection: close\r\n\r\n";

class DashboardOverHttp : public ApiTest {
 protected:
  // With no arguments this is a plain GET of the page without a cookie. Tests add whole header
  // lines such as "Cookie: ...", or change the method or target.
  Reply page(Transport t, std::vector<std::string> headers = {}, std::string method = "GET",
             std::string target = "/") {
    return call({.method = std::move(method), .target = std::move(target), .headers = std::move(headers),
                 .transport = t});
  }
};

TEST_F(DashboardOverHttp, EveryPortAndProtocolAnswersGetAndHeadWithTheSignInPage) {
  start(office());
  // The cookie that this returns is dropped on purpose: a password now exists, so set-up is
  // closed, but the requests below carry no session.
  set_up_admin();
  std::string first;
  for (Transport t : every_transport) {
    SCOPED_TRACE(http::test::transport_name(t));
    Reply get = page(t);
    // The error is checked first, because status and headers mean nothing when the transfer itself
    // failed.
    ASSERT_EQ(get.error, "");
    EXPECT_EQ(get.status, 200);
    // This proves that the wanted protocol was really spoken; without it a fallback from HTTP/2 to
    // HTTP/1.1 would pass unseen.
    EXPECT_EQ(get.http_version, is_h2(t) ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(get.headers["content-type"], "text/html; charset=utf-8");
    for (const char* absent : {"cache-control", "pragma", "set-cookie"}) EXPECT_EQ(get.headers.count(absent), 0u) << absent;

    // Without a session: the sign-in panel and nothing about this computer.
    EXPECT_EQ(script_value(get.body, "adminAccess"), "false");
    EXPECT_EQ(script_value(get.body, "adminSetupRequired"), "false");
    EXPECT_EQ(script_value(get.body, "hostOptions"), "[]");
    EXPECT_EQ(script_value(get.body, "networkAdapters"), "[]");
    EXPECT_EQ(script_value(get.body, "networkSettings"), "{}");
    // Besides the adapter addresses and names, the scheme prefixes and "data:image" are searched
    // for, so an absolute address or an embedded QR image is caught whatever host it holds.
    for (const char* secret : {"192.168.1.20", "10.0.0.5", "deskpc", "Wi-Fi", "data:image", "http://", "https://"}) {
      EXPECT_EQ(get.body.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(get.body.find("id=\"admin-access-form\""), std::string::npos);
    // The first transport's body becomes the reference for the later ones, so the page may hold
    // nothing that varies by request or port.
    if (first.empty()) first = get.body;
    EXPECT_EQ(get.body, first) << "every transport carries the same page";

    Reply head = page(t, {}, "HEAD");
    ASSERT_EQ(head.error, "");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers["content-type"], "text/html; charset=utf-8");
    // A HEAD reply carries no body but must announce the length that GET would send, so the size
    // is taken from the GET body just read.
    EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size()));

    Reply twice = page(t, {}, "GET", "/?lang=ja&lang=en");
    // A repeated field is refused instead of one value winning silently, and the text names the
    // field.
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `lang`");
  }
}

TEST_F(DashboardOverHttp, WithASessionTheScriptStartsFromThisComputersValues) {
  start(office());
  advertise(*state_);
  // The returned value is a complete "Cookie: ..." header line, which can go straight into the
  // request's header list.
  const std::string cookie = set_up_admin();
  std::string first;
  for (Transport t : every_transport) {
    SCOPED_TRACE(http::test::transport_name(t));
    Reply r = page(t, {cookie});
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(script_value(r.body, "adminAccess"), "true");
    if (first.empty()) first = r.body;
    EXPECT_EQ(r.body, first) << "every transport carries the same page";
  }

  // The value in the page is a JavaScript literal, so Node evaluates it first and its output is
  // then parsed as JSON. That checks what a browser's script would really see, escapes included.
  auto options = json::parse_json_text(evaluate_in_node(script_value(first, "hostOptions"), dir_));
  ASSERT_TRUE(options && options->is_array()) << script_value(first, "hostOptions");
  std::vector<std::string> ids;
  for (const auto& o : options->as_array()) ids.push_back(o.find("id")->as_string());
  // The order matters, as the first option supplies the addresses drawn into the page: the domain
  // name, then the mDNS name, then the adapters in their own order.
  EXPECT_EQ(ids, (std::vector<std::string>{"enterprise-dns", "mdns", "lan:eth0", "lan:wlan0"}));
  const auto& fqdn = options->as_array()[0];
  EXPECT_EQ(fqdn.find("label")->as_string(), "Enterprise DNS / FQDN (deskpc.corp.example)");
  // Connecting uses the HTTPS port 46393, while the OBS base and the certificate download use
  // plain HTTP on 46392.
  EXPECT_EQ(fqdn.find("connectBase")->as_string(), "https://deskpc.corp.example:46393");
  EXPECT_EQ(fqdn.find("obsBase")->as_string(), "http://deskpc.corp.example:46392/obs");
  EXPECT_EQ(fqdn.find("certUrl")->as_string(), "http://deskpc.corp.example:46392/cert");
  EXPECT_EQ(options->as_array()[3].find("label")->as_string(), "IPv4 / Wi-Fi \"Büro\" (10.0.0.5)");
  EXPECT_EQ(options->as_array()[3].find("dashboardHttpsUrl")->as_string(), "https://10.0.0.5:46393/");

  auto adapters = json::parse_json_text(evaluate_in_node(script_value(first, "networkAdapters"), dir_));
  ASSERT_TRUE(adapters && adapters->is_array());
  ASSERT_EQ(adapters->as_array().size(), 2u);
  const auto& wlan = adapters->as_array()[1];
  EXPECT_EQ(wlan.find("name")->as_string(), "Wi-Fi \"Büro\"");
  // The value is "7c1d" and not "wlan0", which shows that id and network_id are not mixed up.
  EXPECT_EQ(wlan.find("network_id")->as_string(), "7c1d");
  EXPECT_EQ(wlan.find("netmask")->as_string(), "255.0.0.0");
  EXPECT_EQ(wlan.find("traffic_bytes")->as_unsigned(), 7u);
  EXPECT_TRUE(wlan.find("wifi_sharing")->as_bool());

  auto settings = json::parse_json_text(evaluate_in_node(script_value(first, "networkSettings"), dir_));
  ASSERT_TRUE(settings && settings->is_object());
  EXPECT_TRUE(settings->find("mdns_enabled")->as_bool());
  // script_value gives the literal as it stands in the script, so the expected text includes the
  // quotes.
  EXPECT_EQ(script_value(first, "viewerBaseUrl"), "\"http://deskpc.corp.example:46392/viewer\"");
}

TEST_F(DashboardOverHttp, QrCodesReadBackToThePhoneAndCertificateAddresses) {
  start(office());
  const std::string cookie = set_up_admin();
  for (const char* lang : {"en", "ja"}) {
    // One transport is enough here, since the test above shows that the page is the same over each
    // of them.
    Reply r = page(Transport::h2_tls, {cookie}, "GET", std::string("/?lang=") + lang);
    ASSERT_EQ(r.status, 200) << r.error;
    // The phone address carries the page's language, while the certificate address has no language
    // and stays the same for both.
    EXPECT_EQ(read_qr(qr_svg(r.body, "phone-qr"), dir_), std::string("https://deskpc.corp.example:46393/default?lang=") + lang);
    EXPECT_EQ(read_qr(qr_svg(r.body, "cert-qr"), dir_), "http://deskpc.corp.example:46392/cert");
  }
}

TEST_F(DashboardOverHttp, CookieFieldsOfHttp2AreJudgedJoined) {
  start(office());
  // The "Cookie: " prefix is cut off so that the session can be placed in a field of its own,
  // before or after another cookie.
  const std::string session = set_up_admin().substr(std::string("Cookie: ").size());
  for (Transport t : every_transport) {
    SCOPED_TRACE(http::test::transport_name(t));
    // HTTP/2 may split the cookie into fields; HTTP/1.1 has one Cookie field, the first.
    Reply split = page(t, {"Cookie: theme=dark", "Cookie: " + session});
    // The session is in the second field. HTTP/2 joins the two into "theme=dark; ..." and finds
    // it; HTTP/1.1 looks at the first field alone and finds no session.
    EXPECT_EQ(script_value(split.body, "adminAccess"), is_h2(t) ? "true" : "false");
    EXPECT_EQ(split.body.find("deskpc") != std::string::npos, is_h2(t));
    Reply first = page(t, {"Cookie: " + session, "Cookie: theme=dark"});
    // With the session in the first field both ways of reading find it, so the refusal above is
    // due to the order.
    EXPECT_EQ(script_value(first.body, "adminAccess"), "true");
  }
}

TEST_F(DashboardOverHttp, TheFirstPasswordIsOfferedToThisComputerOnly) {
  // The LAN cases need these addresses on the loopback interface. When one can't be added, lan is
  // false and those cases are left out.
  const bool lan = api::testing::add_lo_address("192.168.77.5/32") && api::testing::add_lo_address("fd00::5/128");
  start(office());
  // Set-up is open; still nothing protected is shown, to this computer either.
  for (Transport t : every_transport) {
    for (const char* from : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(http::test::transport_name(t) + " " + from);
      // The client connects to the loopback address itself, in IPv4 and IPv6 form, on the port
      // that matches the transport.
      http::test::Fetch f;
      f.transport = t;
      f.host = from;
      f.port = http::test::is_tls(t) ? tls_->port() : plain_->port();
      Reply r = http::test::fetch(f);
      ASSERT_EQ(r.status, 200) << r.error;
      EXPECT_EQ(script_value(r.body, "adminSetupRequired"), "true");
      EXPECT_EQ(script_value(r.body, "localSetupAllowed"), "true");
      // Open set-up is not a session, so the host options stay empty even for a client on this
      // computer.
      EXPECT_EQ(script_value(r.body, "hostOptions"), "[]");
    }
  }
  // local is the address the client sends from and server the one it connects to.
  struct Case {
    const char* local;
    const char* server;
    bool allowed;
  };
  std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1", true}, {"127.0.0.2", "127.0.0.1", true}, {"::1", "::1", true}};
  // These connections also start on this machine, but they come from a LAN address, and that alone
  // is enough to withhold the offer.
  if (lan) cases.insert(cases.end(), {{"192.168.77.5", "192.168.77.5", false}, {"fd00::5", "fd00::5", false}});
  for (const Case& c : cases) {
    auto r = exchange_from(c.local, c.server, plain_->port(), plain_get);
    ASSERT_EQ(r.status, 200) << c.local;
    EXPECT_EQ(script_value(r.body, "localSetupAllowed"), c.allowed ? "true" : "false") << c.local;
    EXPECT_EQ(script_value(r.body, "adminSetupRequired"), "true") << c.local;
  }
  // From loopback, but sent to another name (a page rebound to 127.0.0.1).
  auto rebound = exchange_from("127.0.0.1", "127.0.0.1", plain_->port(),
                               "GET / HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\n\r\n");
  // The peer is the same as in the first allowed case, so the Host field alone makes the
  // difference.
  EXPECT_EQ(script_value(rebound.body, "localSetupAllowed"), "false");
  // The skip comes last, so the loopback checks have run by then, and a failure among them still
  // counts as a failure.
  if (!lan) GTEST_SKIP() << "no namespace for LAN addresses; loopback cases ran";
}

}  // namespace
}  // namespace velto::dashboard
