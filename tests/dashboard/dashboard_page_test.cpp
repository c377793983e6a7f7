// The dashboard as the route answers it: who sees what (session, first-time
// setup, this PC), the addresses of the first host option in the page, and
// that no stored value can break the page's markup or script.
#include "dashboard/dashboard_page.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "auth/admin_sessions.hpp"
#include "config/settings_store.hpp"
#include "dashboard/page_reading.hpp"
#include "json/parse.hpp"
#include "main/routes.hpp"
#include "pages/qr_svg.hpp"
#include "profile/profile_store.hpp"
#include "state/state_fixture.hpp"

namespace velto::dashboard {
namespace {

namespace ip = boost::asio::ip;
using namespace page_reading;

// The port is a filler: render passes on just the address, and the tests don't look at the port.
http::PeerAddress peer(const char* address) { return {ip::make_address(address), 50000}; }

// The id doubles as the network_id here. Tests that need the two to differ have to build the
// adapter themselves.
network::AdapterCandidate adapter(std::string id, std::string name, network::Ipv4Address ip) {
  return {id, id, std::move(name), 1234, ip, {255, 255, 255, 0}, false, network::AdapterKind::physical};
}

// The helpers build on each other: network() feeds build(), sign_in() turns the state into a
// cookie value, cookie() wraps that in a header, and render() draws the page straight from the
// state, with no server or router between.
class DashboardPage : public state::testing::StateFiles {
 protected:
  network::LocalNetwork network() {
    network::LocalNetwork n;
    n.hostname = "deskpc";
    n.mdns_hostname = "deskpc.local";
    // The second name gathers what could break the page: a script end tag, a comment opener, both
    // kinds of quote, a line break, text that looks like a placeholder, and non-ASCII letters.
    n.adapters = {adapter("eth0", "eth0", {192, 168, 1, 20}),
                  adapter("wlan0", "Wi-Fi </script><!-- \"'\r\n__NETWORK_ADAPTERS_JS__ 社内", {10, 0, 0, 5})};
    return n;
  }

  // The PC's .local name as when the responder took the registration.
  std::shared_ptr<state::AppState> build(network::LocalNetwork n, std::uint16_t https_port = 46393) {
    auto state = StateFiles::build(std::move(n), https_port);
    // The handle that advertise returns is dropped here. A test that has to change the phase or
    // the host name later calls StateFiles::build and advertise itself and keeps the handle.
    advertise(*state);
    return state;
  }

  // A state with a password and one live session; the cookie field for it.
  std::string sign_in(const std::shared_ptr<state::AppState>& state) {
    // This sets a password on the state, which also ends first-time set-up, so checks of open
    // set-up must come before the call.
    EXPECT_TRUE(*auth::set_admin_password(state->admin, "correct horse"));
    auto token = auth::admin_login(state->admin, "correct horse");
    // The login result is two layers deep, and both must hold a value before **token may be read.
    EXPECT_TRUE(token && *token);
    // Another cookie stands in front, so the session has to be found by its name and not by its
    // place.
    return "theme=dark; velto_admin=" + **token;
  }

  static http::Headers cookie(const std::string& value) {
    http::Headers h;
    h.add("cookie", value);
    return h;
  }

  // By default the client is a LAN address that sends no cookie and no Host, so neither a session
  // nor local set-up applies unless a test asks for it. The address is reduced to its admission
  // standing before the page code gets it.
  static std::string render(const std::shared_ptr<state::AppState>& state, http::Headers headers = {},
                            const char* from = "192.168.1.50", std::optional<std::string> lang = std::nullopt) {
    records::PageQuery query;
    query.lang = std::move(lang);
    return render_dashboard(state, std::move(query), std::move(headers),
                            admission::standing_of(peer(from).address()));
  }
};

// The order of the two halves matters: the first needs a state without a password, and sign_in
// then sets one for the second.
TEST_F(DashboardPage, AccessFlagsBySessionSetupAndPeer) {
  auto state = build(network());
  struct Case {
    const char* from;
    const char* host;
    const char* local;
  };
  // Without a password the page offers the setup, to this PC only, by
  // address and by name.
  for (const Case& c : {Case{"127.0.0.1", "localhost:46392", "true"}, Case{"127.8.9.10", "127.0.0.1", "true"},
                        Case{"::1", "[::1]:46392", "true"}, Case{"127.0.0.1", "rebound.example:46392", "false"},
                        Case{"127.0.0.1", nullptr, "false"}, Case{"::ffff:127.0.0.1", "localhost", "false"},
                        Case{"192.168.1.50", "localhost", "false"}, Case{"::2", "localhost", "false"}}) {
    // A null host means that no Host field is sent at all, which is a different case from a wrong
    // name and is refused too.
    http::Headers headers;
    if (c.host) headers.add("host", c.host);
    const std::string page = render(state, headers, c.from);
    EXPECT_EQ(script_value(page, "localSetupAllowed"), c.local) << c.from << " " << (c.host ? c.host : "-");
    EXPECT_EQ(script_value(page, "adminSetupRequired"), "true") << c.from;
    EXPECT_EQ(script_value(page, "adminAccess"), "false") << c.from;
  }

  // From here on a password exists, so adminSetupRequired must be false in each case below, with
  // or without a session.
  const std::string live = sign_in(state);
  struct SessionCase {
    std::vector<std::string> cookies;
    bool access;
  };
  // A stray byte 0x80 or 0x01 after a live token loses the session. In the last case the live
  // cookie is in a second field, and at this level only the first is judged; the joining for
  // HTTP/2 has to happen before the headers get here.
  for (const auto& c : std::vector<SessionCase>{{{}, false},
                                                {{live}, true},
                                                {{"velto_admin=forged"}, false},
                                                {{live + "\x80"}, false},
                                                {{live + "\x01"}, false},
                                                {{"theme=dark", live}, false}}) {
    http::Headers h;
    for (const auto& v : c.cookies) h.add("cookie", v);
    const std::string page = render(state, std::move(h));
    const std::string what = c.cookies.empty() ? "(none)" : c.cookies.front();
    EXPECT_EQ(script_value(page, "adminAccess"), c.access ? "true" : "false") << what;
    EXPECT_EQ(script_value(page, "adminSetupRequired"), "false") << what;
    // The class attribute is "dashboard-page admin-gated" or, with a session, "dashboard-page "
    // with the space left over. Counting both forms shows that exactly one of them is in the page.
    EXPECT_EQ(count(page, "<main class=\"dashboard-page admin-gated\">"), c.access ? 0u : 1u) << what;
    EXPECT_EQ(count(page, "<main class=\"dashboard-page \">"), c.access ? 1u : 0u) << what;
  }
}

TEST_F(DashboardPage, WithoutSessionNothingProtectedLeaks) {
  auto state = build(network());
  // The session exists but its cookie is never sent, so this also shows that one person's sign-in
  // opens nothing for others.
  const std::string live = sign_in(state);

  // The second page comes from loopback with a forged token: being on this computer doesn't
  // replace a session.
  for (const std::string& page : {render(state), render(state, cookie("velto_admin=forged"), "127.0.0.1")}) {
    EXPECT_EQ(script_value(page, "hostOptions"), "[]");
    EXPECT_EQ(script_value(page, "networkSettings"), "{}");
    EXPECT_EQ(script_value(page, "networkAdapters"), "[]");
    // The expected text is a pair of quotes, the script's literal for an empty string, so the
    // script still gets a valid value.
    EXPECT_EQ(script_value(page, "viewerBaseUrl"), "\"\"");
    EXPECT_EQ(script_value(page, "obsBaseUrl"), "\"\"");
    EXPECT_EQ(script_value(page, "selectedProfileId"), "\"\"");
    EXPECT_EQ(script_value(page, "receiverKey"), "\"\"");
    // The last entry is the directory of the test's files, so a path on this computer counts as
    // protected as well.
    for (const char* secret : {"192.168.1.20", "10.0.0.5", "deskpc", "Wi-Fi", "data:image", "http://", "https://",
                               dir_.c_str()}) {
      EXPECT_EQ(page.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(page.find("id=\"admin-access-form\""), std::string::npos);
    // The adapter name with its "__" is not in this page, so a plain search for two underscores is
    // enough here.
    EXPECT_EQ(page.find("__"), std::string::npos) << "an unfilled placeholder";
  }
}

TEST_F(DashboardPage, WithSessionTheScriptReadsBackEveryValue) {
  auto state = build(network());
  // The ports are changed after the state was built, and the addresses below must follow, so the
  // page has to read them when it is drawn.
  state->http_port = 8080;
  state->https_port = 8443;
  const std::string page = render(state, cookie(sign_in(state)));

  // The page's markup ends its script once; the adapter name stays inside.
  EXPECT_EQ(count(page, "</script>"), 1u);
  // "<!--" inside a script can change where an HTML parser sees the script end, so the adapter
  // name's own "<!--" must not reach the page unescaped.
  EXPECT_EQ(count(page, "<!--"), 0u);
  // The carriage return in the adapter name has to be escaped too, since a raw line break isn't
  // allowed inside a quoted JavaScript string.
  EXPECT_EQ(count(page, "\r"), 0u);

  auto options = json::parse_json_text(evaluate_in_node(script_value(page, "hostOptions"), dir_.string()));
  ASSERT_TRUE(options && options->is_array());
  const auto& list = options->as_array();
  ASSERT_EQ(list.size(), 3u);  // mDNS, then the two LAN addresses
  EXPECT_EQ(list[0].find("id")->as_string(), "mdns");
  EXPECT_EQ(list[0].find("connectBase")->as_string(), "https://deskpc.local:8443");
  EXPECT_EQ(list[2].find("id")->as_string(), "lan:wlan0");
  // After evaluation the name is back unchanged: the escaping protects the page and leaves the
  // value alone.
  EXPECT_EQ(list[2].find("label")->as_string(),
            "IPv4 / Wi-Fi </script><!-- \"'\r\n__NETWORK_ADAPTERS_JS__ 社内 (10.0.0.5)");
  EXPECT_EQ(list[2].find("certUrl")->as_string(), "http://10.0.0.5:8080/cert");

  auto adapters = json::parse_json_text(evaluate_in_node(script_value(page, "networkAdapters"), dir_.string()));
  ASSERT_TRUE(adapters && adapters->is_array());
  ASSERT_EQ(adapters->as_array().size(), 2u);
  // network() builds a fresh copy with the same contents, which serves as the expected value.
  EXPECT_EQ(adapters->as_array()[1].find("name")->as_string(), network().adapters[1].name);

  // This value goes to the JSON parser without Node, so its text must be plain JSON as it stands
  // in the script.
  auto settings = json::parse_json_text(script_value(page, "networkSettings"));
  ASSERT_TRUE(settings && settings->is_object());
  EXPECT_TRUE(settings->find("mdns_enabled")->as_bool());
  EXPECT_EQ(script_value(page, "viewerBaseUrl"), "\"http://deskpc.local:8080/viewer\"");
  EXPECT_EQ(script_value(page, "obsBaseUrl"), "\"http://deskpc.local:8080/obs\"");
  // The id is read from the profile store and not written out, so the test doesn't depend on how
  // ids are chosen.
  EXPECT_EQ(script_value(page, "selectedProfileId"),
            "\"" + profile::profiles_snapshot(state->profiles)->selected_profile_id + "\"");

  // The first option's addresses in the markup.
  for (const char* address : {"href=\"https://deskpc.local:8443/default?lang=en\"",
                              "<code>http://deskpc.local:8080/viewer/default/camera?lang=en</code>",
                              "<code>https://deskpc.local:8443/obs/default/camera?lang=en</code>",
                              "<code>http://deskpc.local:8080/</code>", "<code>https://deskpc.local:8443/</code>",
                              "<code>http://deskpc.local:8080/cert</code>"}) {
    // The phone, viewer and OBS addresses carry the language, whereas the dashboard's own two
    // addresses and the certificate download do not.
    EXPECT_NE(page.find(address), std::string::npos) << address;
  }
  // With a session the storage directory is shown, which gives the check for its absence without
  // one a real meaning.
  EXPECT_NE(page.find(dir_.string()), std::string::npos);
  // The adapter name's placeholder look-alike stays text, once in its option
  // label in each list of host options (the page's, and the one for either
  // mDNS state) and once in the adapter list; nothing else is left unfilled.
  std::string rest = page;
  const std::string lookalike = "__NETWORK_ADAPTERS_JS__";
  EXPECT_EQ(count(rest, lookalike), 4u);
  // Each search starts again from the front because an erase shifts the text. The look-alikes have
  // to go first, or their underscores would hide a real unfilled placeholder.
  for (auto at = rest.find(lookalike); at != std::string::npos; at = rest.find(lookalike)) rest.erase(at, lookalike.size());
  EXPECT_EQ(rest.find("__"), std::string::npos) << "an unfilled placeholder";
}

TEST_F(DashboardPage, AnUnadvertisedNameIsNeitherFirstNorInTheAddresses) {
  // The qualified call goes past the fixture's own build, which would advertise the name at once.
  // mDNS is on in the settings here, but nothing is being advertised.
  auto state = StateFiles::build(network(), 8443);
  state->http_port = 8080;
  const std::string live = sign_in(state);
  for (const char* lang : {"en", "ja"}) {
    SCOPED_TRACE(lang);
    const std::string page = render(state, cookie(live), "192.168.1.50", lang);
    auto options = json::parse_json_text(evaluate_in_node(script_value(page, "hostOptions"), dir_.string()));
    ASSERT_TRUE(options && options->is_array());
    const auto& list = options->as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].find("id")->as_string(), "lan:eth0");
    // The .local name is not dropped from the list. It moves to the end under the id "mdns-off",
    // behind the addresses that work.
    EXPECT_EQ(list[2].find("id")->as_string(), "mdns-off");
    // Everything drawn into the page comes from the first option.
    EXPECT_NE(page.find(std::string("<code>https://192.168.1.20:8443/default?lang=") + lang + "</code>"),
              std::string::npos);
    // The image is compared with a fresh render of the expected address, so nothing has to decode
    // it here.
    EXPECT_EQ(qr_svg(page, "phone-qr"),
              *pages::render_qr_svg(std::string("https://192.168.1.20:8443/default?lang=") + lang));
    // The search includes the <code> tag because the bare name may still stand in the label of the
    // option that is off.
    EXPECT_EQ(page.find("<code>http://deskpc.local"), std::string::npos);
    EXPECT_EQ(page.find("<code>https://deskpc.local"), std::string::npos);
  }
  // The connection settings say the switch is on but nothing is advertised.
  EXPECT_NE(render(state, cookie(live), "192.168.1.50", "en").find("<p id=\"network-mdns-state\" class=\"network-mdns-state\">mDNS is not running"), std::string::npos);
  EXPECT_NE(render(state, cookie(live), "192.168.1.50", "ja").find("<p id=\"network-mdns-state\" class=\"network-mdns-state\">mDNSが動作していません"), std::string::npos);
  // Nothing to say while it runs (the line waits hidden for the script), or
  // while it is switched off.
  auto advertisement = advertise(*state);
  // With the name advertised, the same element is in the page but hidden, so an open page can show
  // it later without being loaded again.
  EXPECT_NE(render(state, cookie(live)).find("<p id=\"network-mdns-state\" class=\"network-mdns-state\" hidden>"),
            std::string::npos);
  // The name is first again in a state that already drew pages without it, so the order is worked
  // out anew for each render.
  EXPECT_NE(render(state, cookie(live)).find("<code>https://deskpc.local"), std::string::npos);
  // A collision or failure the daemon reports later, or its end: as if nothing ran.
  advertisement->set(mdns::Advertisement::Phase::lost);
  // The handle kept from advertise changes the phase under the same state, and the next render
  // must already show the loss.
  const std::string after_loss = render(state, cookie(live));
  EXPECT_NE(after_loss.find("<p id=\"network-mdns-state\" class=\"network-mdns-state\">mDNS is not running"),
            std::string::npos);
  EXPECT_EQ(after_loss.find("<code>https://deskpc.local"), std::string::npos);
  // The publisher is removed before the setting is switched off, so the last check sees a state
  // with neither.
  ASSERT_TRUE(state::replace_mdns_publisher(*state, std::nullopt));
  set_mdns(false);
  // Switched off by choice is different from failed: the element is missing altogether here, not
  // just hidden.
  EXPECT_EQ(render(state, cookie(live)).find("id=\"network-mdns-state\""), std::string::npos);
}

// The script is handed both orders of the host options, so that an open
// page follows a loss or recovery that its status reads tell it of; the
// one in force is the page's own list, whichever state it was drawn in.
TEST_F(DashboardPage, BothOrdersOfTheHostOptionsGoToTheScript) {
  auto state = StateFiles::build(network(), 8443);
  state->http_port = 8080;
  const std::string live = sign_in(state);
  // The parentheses make the value an expression, so that a member such as .running can be read
  // from an object literal. A value that can't be parsed gives an empty list, and the comparison
  // then fails instead of the test crashing.
  auto ids = [&](const std::string& page, const std::string& name, const std::string& member = "") {
    auto list = json::parse_json_text(evaluate_in_node("(" + script_value(page, name) + ")" + member, dir_.string()));
    std::vector<std::string> out;
    if (!list) return out;
    for (const auto& option : list->as_array()) out.push_back(option.find("id")->as_string());
    return out;
  };
  // Both orders hold the same three choices. Only the place and the id of the .local name differ.
  const std::vector<std::string> running = {"mdns", "lan:eth0", "lan:wlan0"},
                                 not_running = {"lan:eth0", "lan:wlan0", "mdns-off"};
  auto advertisement = advertise(*state);
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "lost");
    // One state goes from held to lost, so the second round also shows that nothing is kept from
    // the first page.
    advertisement->set(held ? mdns::Advertisement::Phase::established : mdns::Advertisement::Phase::lost);
    const std::string page = render(state, cookie(live));
    // Only this list follows the phase. The two lists checked after it must be the same in both
    // rounds.
    EXPECT_EQ(ids(page, "hostOptions"), held ? running : not_running);
    EXPECT_EQ(ids(page, "hostOptionsByMdns", ".running"), running);
    EXPECT_EQ(ids(page, "hostOptionsByMdns", ".notRunning"), not_running);
  }
}

// A host name taken on the link moves the service to the alternative: the
// page offers the name phones now reach it by, in every list and address.
TEST_F(DashboardPage, AHostNameMovedByACollisionIsTheOneOffered) {
  auto state = StateFiles::build(network(), 8443);
  state->http_port = 8080;
  const std::string live = sign_in(state);
  auto advertisement = advertise(*state);
  // The name is given in its full DNS form with a final dot, but the addresses below must show it
  // without that dot.
  advertisement->move_host("deskpc-2.local.");
  // On a failure this returns an empty array, so callers check for that before they take the first
  // or last entry.
  auto first = [&](const std::string& page, const std::string& member) {
    auto list = json::parse_json_text(evaluate_in_node("(" + script_value(page, "hostOptionsByMdns") + ")" + member,
                                                       dir_.string()));
    EXPECT_TRUE(list && list->is_array() && !list->as_array().empty());
    return list ? list->as_array() : json::Value::Array{};
  };
  for (const char* lang : {"en", "ja"}) {
    SCOPED_TRACE(lang);
    const std::string page = render(state, cookie(live), "192.168.1.50", lang);
    auto running = first(page, ".running");
    ASSERT_FALSE(running.empty());
    EXPECT_EQ(running[0].find("id")->as_string(), "mdns");
    EXPECT_EQ(running[0].find("connectBase")->as_string(), "https://deskpc-2.local:8443");
    auto not_running = first(page, ".notRunning");
    ASSERT_FALSE(not_running.empty());
    EXPECT_EQ(not_running.back().find("id")->as_string(), "mdns-off");
    // The label of the option for the stopped state has to use the new name as well, or the old
    // one would come back once the advertisement is lost.
    EXPECT_NE(not_running.back().find("label")->as_string().find("deskpc-2.local"), std::string::npos);
    EXPECT_NE(page.find("<code>https://deskpc-2.local:8443"), std::string::npos);
    // "deskpc.local" is not a part of "deskpc-2.local", so this search finds the old name and
    // nothing else.
    EXPECT_EQ(page.find("deskpc.local"), std::string::npos) << "the name another PC holds now";
  }
}

TEST_F(DashboardPage, OnlyViewerAndObsAddressesCarryTheReceiverKey) {
  const std::string key(43, 'K');
  // The state is built directly because the fixture's build has no parameter for a receiver key.
  // The ports are given here too, so they need no change afterwards.
  auto state = state::build_app_state(network(), cert::CertificateBundle{dir_, "ca", "cert", "key"}, profiles_,
                                      config_, 8080, 8443, key);
  advertise(*state);
  const std::string page = render(state, cookie(sign_in(state)));
  for (const char* address : {"http://deskpc.local:8080/viewer/default/camera?lang=en&amp;key=",
                              "https://deskpc.local:8443/viewer/default/camera?lang=en&amp;key=",
                              "http://deskpc.local:8080/obs/default/camera?lang=en&amp;key=",
                              "https://deskpc.local:8443/obs/default/camera?lang=en&amp;key="}) {
    // The key follows &amp; because the address is shown in HTML, and the closing tag right after
    // it shows that nothing else is added.
    EXPECT_NE(page.find(std::string("<code>") + address + key + "</code>"), std::string::npos) << address;
  }
  // Four addresses, each as link target, shown text and open link, and the
  // script's copy for the addresses it rebuilds.
  EXPECT_EQ(count(page, key), 13u);
  // The 13 is made up of 4 addresses times 3 places, plus this one copy in the script. Another
  // place that shows the key has to change that count.
  EXPECT_EQ(script_value(page, "receiverKey"), "\"" + key + "\"");
  // The same state drawn without a cookie must not hold the key anywhere, neither in an address
  // nor in the script.
  const std::string stranger = render(state);
  EXPECT_EQ(stranger.find(key), std::string::npos);
  // The phone address ends right after the language, so whoever scans or copies it does not
  // receive the key.
  EXPECT_NE(page.find("<code>https://deskpc.local:8443/default?lang=en</code>"), std::string::npos);
}

TEST_F(DashboardPage, QrImagesAreTheSvgOfTheirAddresses) {
  auto state = build(network());
  const std::string page = render(state, cookie(sign_in(state)));
  // This state keeps the fixture's ports, 46393 for the phone address and 46392 for the
  // certificate.
  EXPECT_EQ(qr_svg(page, "phone-qr"), *pages::render_qr_svg("https://deskpc.local:46393/default?lang=en"));
  EXPECT_EQ(qr_svg(page, "cert-qr"), *pages::render_qr_svg("http://deskpc.local:46392/cert"));
  // A QR code holds at most 2953 bytes, so 8000 characters can't be drawn, and the result must be
  // empty rather than a broken image.
  EXPECT_FALSE(qr_data_url(std::string(8000, 'x')));
}

TEST_F(DashboardPage, EveryRenderShowsTheQrImagesOfItsOwnAddresses) {
  // One thread renders pages of states that differ in a port and in the
  // language, back and forth: each page's images are of its own addresses.
  struct Case {
    std::uint16_t https_port;
    const char* lang;
    const char* phone;
  };
  // Each row differs from the one before it in port or language, and the last repeats the first.
  // An image kept from an earlier page would show up as a wrong phone address.
  const Case cases[] = {
      {46393, "en", "https://deskpc.local:46393/default?lang=en"},
      {46394, "en", "https://deskpc.local:46394/default?lang=en"},
      {46393, "ja", "https://deskpc.local:46393/default?lang=ja"},
      {46393, "en", "https://deskpc.local:46393/default?lang=en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone);
    // A new state is made for each row, so anything carried over between pages would have to live
    // outside the state.
    auto state = build(network(), c.https_port);
    const std::string page = render(state, cookie(sign_in(state)), "192.168.1.50", c.lang);
    EXPECT_EQ(qr_svg(page, "phone-qr"), *pages::render_qr_svg(c.phone));
    // The HTTP port and the certificate address are the same in each row, so this image must not
    // change along with the phone's.
    EXPECT_EQ(qr_svg(page, "cert-qr"), *pages::render_qr_svg("http://deskpc.local:46392/cert"));
  }
}

TEST_F(DashboardPage, LanguageFromQueryThenSettings) {
  auto state = build(network());
  const std::string live = sign_in(state);
  struct Case {
    // An empty optional means that the query has no lang at all, which is not the same as an empty
    // lang.
    std::optional<std::string> lang;
    const char* settings;
    bool japanese;
  };
  for (const Case& c : {Case{"jp", "en", true}, Case{"ja", nullptr, true}, Case{"de", "ja", false},
                        Case{"", "ja", false}, Case{std::nullopt, "ja", true}, Case{std::nullopt, "en", false}}) {
    // The state was built before the loop, so each render has to pick up the language saved here.
    // A null setting clears the stored language.
    ASSERT_TRUE(config::update_settings(config_, [&](records::AppConfig& a) {
      a.language = c.settings ? std::optional<std::string>(c.settings) : std::nullopt;
      return config::Change::save;
    }));
    const std::string page = render(state, cookie(live), "192.168.1.50", c.lang);
    const std::string what = c.lang.value_or("(none)");
    const std::string code = c.japanese ? "ja" : "en";
    // "jp" is taken as "ja". "de" and the empty text give English even though the setting says
    // Japanese, so any lang in the query outranks the setting; the setting decides only when the
    // query has none.
    EXPECT_EQ(script_value(page, "dashboardLang"), "\"" + code + "\"") << what;
    // The link carries the resolved code, so a page asked for with "jp" still hands out "ja".
    EXPECT_NE(page.find("/default?lang=" + code + "\""), std::string::npos) << what;
    EXPECT_NE(page.find(c.japanese ? "<a class=\"active\" href=\"/?lang=ja\">JP</a>"
                                   : "<a class=\"active\" href=\"/?lang=en\">EN</a>"),
              std::string::npos)
        << what;
    // The English manual lies directly under /manual, and the Japanese one has a directory of its
    // own.
    EXPECT_NE(page.find(c.japanese ? "href=\"/manual/ja/terms.html\"" : "href=\"/manual/terms.html\""),
              std::string::npos)
        << what;
    EXPECT_EQ(page.find("接続設定") != std::string::npos, c.japanese) << what;
  }
}

// The certificate view says when the CA ends, that it ended, or that a new
// one was made, in the page's language with the day; a CA far from its end
// and a page without a session say nothing of it.
TEST_F(DashboardPage, TheCertificateViewSaysWhenTheCaEndsOrWasMadeAnew) {
  auto state = build(network());
  const std::string live = sign_in(state);
  constexpr std::time_t day = 24 * 60 * 60;
  // The time is read once, so the dates given to the state and the dates in the expected text
  // can't fall on different days when the test runs past midnight.
  const std::time_t now = std::time(nullptr);
  // The first ten characters are the date as YYYY-MM-DD, used both for the attribute and for the
  // visible text. Inside the lambda, day is that text and not the number of seconds outside.
  auto date = [](std::time_t t) {
    const std::string day = cert::utc_date(t).substr(0, 10);
    return "<time datetime=\"" + day + "\">" + day + "</time>";
  };
  struct Case {
    cert::CaStanding ca;
    std::string english, japanese;  // empty: no notice
  };
  // The rows are: 400 days left and no notice, 10 days left, ended yesterday without a successor,
  // and a CA with ten years left that was made two days ago. The last value of the standing is set
  // only in that row.
  const Case cases[] = {
      {{"pem", now + 400 * day, std::nullopt}, "", ""},
      {{"pem", now + 10 * day, std::nullopt},
       "The Velto local CA ends on " + date(now + 10 * day) + ". On that day Velto makes a new one",
       "VeltoローカルCAの有効期限は" + date(now + 10 * day) + "までです。"},
      {{"pem", now - day, std::nullopt}, "The Velto local CA ended on " + date(now - day) + " and no new one",
       "VeltoローカルCAの有効期限は" + date(now - day) + "に切れましたが"},
      {{"pem", now + 3650 * day, now - 2 * day},
       "The Velto local CA reached its end, and a new one was made on " + date(now - 2 * day) + ".",
       "VeltoローカルCAの有効期限が切れたため、" + date(now - 2 * day) + "に新しいCAを作成しました。"},
  };
  for (const Case& c : cases) {
    // The standing is swapped in the same state, so the following renders must read it afresh.
    state->ca->replace(c.ca);
    for (const char* lang : {"en", "ja"}) {
      const std::string page = render(state, cookie(live), "192.168.1.50", lang);
      // The language is compared as text through a string_view, since == on two char pointers
      // would compare addresses.
      const std::string& said = std::string_view(lang) == "en" ? c.english : c.japanese;
      if (said.empty()) {
        // The search is for the element's id, so an empty notice left in the page would fail as
        // well.
        EXPECT_EQ(page.find("id=\"ca-notice\""), std::string::npos) << lang << " " << c.ca.not_after;
        continue;
      }
      const auto notice = page.find("<p id=\"ca-notice\" class=\"ca-notice\" role=\"status\">");
      ASSERT_NE(notice, std::string::npos) << lang;
      // The opening tag searched for above is 50 characters long, so the sentence must start right
      // behind it. A change to that tag's attributes means changing this number too.
      EXPECT_EQ(page.find(said), notice + 50) << lang << ": " << page.substr(notice, 300);
      // Above the download and its steps.
      EXPECT_LT(notice, page.find("id=\"cert-qr\""));
    }
    // The standing of the current row is still in place here, so the notice is missing because of
    // the session and not because of the dates.
    EXPECT_EQ(render(state).find("id=\"ca-notice\""), std::string::npos) << "without a session";
  }
}

// The request has no header fields, so it carries no session, and its peer is a LAN address.
http::Request request(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.version = "HTTP/1.1";
  r.peer = peer("192.168.1.50");
  return r;
}

TEST_F(DashboardPage, TheRouteAnswersEveryClientWithAPage) {
  auto state = build(network());
  // Here the request goes through the real routes, so query parsing and method checks run before
  // the page code does.
  const http::Router router = main::build_router(state);

  for (const char* method : {"GET", "HEAD"}) {
    // The query holds fields other than lang, and they must be ignored: a link with extra fields
    // still gets the page.
    const http::Response r = router.dispatch(request(method, "/?tab=settings&view=qr&embed=1&source=x"));
    EXPECT_EQ(r.status, 200u) << method;
    EXPECT_EQ(r.headers.find("content-type"), "text/html; charset=utf-8") << method;
    EXPECT_EQ(r.headers.fields().size(), 1u) << method;  // no cache or cookie headers
    // The route gives HEAD the same body as GET. That body is left out on the wire further on,
    // which is how the length can still be announced.
    EXPECT_NE(r.body.view().find("<main class=\"dashboard-page admin-gated\">"), std::string::npos) << method;
  }

  const http::Response twice = router.dispatch(request("GET", "/?lang=ja&lang=en"));
  // A repeated lang stops at the query parser, so no page is drawn and the reply is a short text.
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body.view(), "Failed to deserialize query string: duplicate field `lang`");

  const http::Response post = router.dispatch(request("POST", "/"));
  EXPECT_EQ(post.status, 405u);
  // A 405 reply has to name the methods that are allowed, and the list is compared exactly,
  // without a space after the comma.
  EXPECT_EQ(post.headers.find("allow"), "GET,HEAD");
  EXPECT_TRUE(post.body.empty());
}

}  // namespace
}  // namespace velto::dashboard
