// The application and connection settings over real connections.
#include <gtest/gtest.h>

#include "api/api_fixture.hpp"
#include "config/settings_store.hpp"
#include "records/settings.hpp"

namespace velto::api::testing {
namespace {

// Tests seed config_ before start() where they need to, then sign in through set_up_admin(). What
// it returns is a complete Cookie header line, ready to pass with a request.
class SettingsEndpoints : public ApiTest {
 protected:
  // Parses settings_text() afresh at each call, so a copy taken before a request can be compared
  // with one taken after it. Text that does not parse fails the test and is printed; the default
  // config returned in its place lets the test run on instead of dereferencing an empty result.
  records::AppConfig stored() {
    auto s = records::read_app_config(settings_text());
    EXPECT_TRUE(s) << settings_text();
    return s ? *s : records::AppConfig{};
  }
};

// Stored ports are null until someone sets them, while the active ports come from the running
// state. password_configured is already true in the first view because set_up_admin() ran before
// it.
TEST_F(SettingsEndpoints, ViewShowsStoredAndActivePorts) {
  start();
  std::string admin = set_up_admin();
  auto fresh = get("/api/settings", {admin});
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.headers["content-type"], "application/json");
  EXPECT_EQ(fresh.body,
            R"({"http_port":null,"https_port":null,"profile_file":null,"language":null,"http_active_port":46392,)"
            R"("https_active_port":46393,"http_default_port":46392,"https_default_port":46393,"password_configured":true})");

  // 46392 is the active HTTP port, here asked for as the HTTPS port. Only the two ports of the
  // same form must differ: 8080 and 46392 pass, whereas 5000 and 5000 are refused in the next
  // test.
  ASSERT_EQ(post("/api/settings", R"({"http_port":8080,"https_port":46392,"profile_file":"/srv/p.json","language":"ja"})",
                 {admin})
                .status,
            204) << "one port may equal the other's active port";
  // Saving changes the stored ports only. The active ones still read 46392 and 46393, so the view
  // shows both side by side.
  EXPECT_EQ(get("/api/settings", {admin}).body,
            R"({"http_port":8080,"https_port":46392,"profile_file":"/srv/p.json","language":"ja","http_active_port":46392,)"
            R"("https_active_port":46393,"http_default_port":46392,"https_default_port":46393,"password_configured":true})");
  EXPECT_EQ(stored().http_port, 8080);

  // The form replaces the stored values as a whole and is no patch: a field left out is cleared,
  // so an empty object removes both ports, the profile path and the language.
  ASSERT_EQ(post("/api/settings", "{}", {admin}).status, 204);
  auto cleared = stored();
  EXPECT_FALSE(cleared.http_port || cleared.https_port || cleared.profile_file || cleared.language);
  EXPECT_TRUE(cleared.admin_password) << "the password is not part of the form";
}

// A valid language and port are stored first, so a refused request that wrote even part of its
// form, or cleared a field, would change the text compared below.
TEST_F(SettingsEndpoints, RefusedValuesStoreNothing) {
  start();
  std::string admin = set_up_admin();
  ASSERT_EQ(post("/api/settings", R"({"language":"en","http_port":1000})", {admin}).status, 204);
  const auto before = settings_text();
  struct Case {
    std::string body;
    int status;
  };
  // 400 answers broken JSON and values that fit their type but break a rule, such as port 0 or
  // equal ports. 422 answers JSON that does not fit the form: 65536 is one above the largest
  // 16-bit port, "80" is a string, and a repeated key is ambiguous. Language codes match exactly,
  // so "JA" fails where "ja" passes.
  for (const auto& c : std::vector<Case>{{R"({"http_port":0})", 400},
                                         {R"({"https_port":0})", 400},
                                         {R"({"http_port":5000,"https_port":5000})", 400},
                                         {R"({"language":"jp"})", 400},
                                         {R"({"language":"JA"})", 400},
                                         {R"({"language":""})", 400},
                                         {R"({"http_port":65536})", 422},
                                         {R"({"http_port":"80"})", 422},
                                         {R"({"language":"en","language":"ja"})", 422},
                                         {R"({"language":)", 400}}) {
    auto r = post("/api/settings", c.body, {admin});
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(settings_text(), before) << c.body;
  }
  // Null is the way to clear the language; the empty string was refused above.
  ASSERT_EQ(post("/api/settings", R"({"language":null})", {admin}).status, 204);
  EXPECT_FALSE(stored().language);
}

TEST_F(SettingsEndpoints, FormCannotReachPasswordOwnersOrNetwork) {
  start();
  std::string admin = set_up_admin();
  // The claim puts "cam" on the list of unconnected owners, so the comparisons below have an entry
  // that a faulty save could lose.
  ASSERT_EQ(post("/api/pairing/cam/claim", std::nullopt, {"X-Velto-Owner: " + std::string(40, 'k')}).status, 204);
  auto before = stored();
  ASSERT_EQ(before.unconnected_device_owners, std::vector<std::string>{"cam"});
  // The list of unconnected owners is the server's own: a request's key of
  // that name is skipped, whatever form it has.
  for (const char* unconnected : {"", R"(,"unconnected_device_owners":[])", R"(,"unconnected_device_owners":7)",
                                  R"(,"unconnected_device_owners":{"cam":null})"}) {
    // The password, owners and network sent here all differ from the stored ones, so letting any
    // of them through would show.
    auto r = post("/api/settings",
                  std::string(R"({"language":"en","admin_password":{"salt":"x","digest":"y"},"device_owners":{},)") +
                      R"("network":{"mdns_enabled":false,"ipv4_enabled":true,"adapter_ids":["eth9"],)" +
                      R"("connection_history":[]})" + unconnected + "}",
                  {admin});
    ASSERT_EQ(r.status, 204) << unconnected;
    auto after = stored();
    EXPECT_EQ(after.admin_password, before.admin_password);
    EXPECT_EQ(after.device_owners, before.device_owners);
    EXPECT_EQ(after.unconnected_device_owners, before.unconnected_device_owners) << unconnected;
    EXPECT_EQ(after.network, before.network);
    // The changed language proves that the first form was saved, so the untouched fields are not
    // merely the result of a skipped write.
    EXPECT_EQ(after.language, "en");
  }
}

TEST_F(SettingsEndpoints, SessionRefusalsTable) {
  start();
  std::string admin = set_up_admin();
  struct Case {
    std::string name;
    std::vector<std::string> headers;
  };
  // The last two cases carry a live session and still fail: a session cookie in a second Cookie
  // field is not found, and a non-ASCII byte spoils the whole field it stands in.
  const std::vector<Case> cases = {
      {"no cookie", {}},
      {"unknown token", {"Cookie: velto_admin=" + std::string(64, 'z')}},
      {"cookie only in a second field", {"Cookie: theme=dark", admin}},
      {"non-ASCII byte beside a live token", {admin + "; name=\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get("/api/settings", c.headers).status, 401) << c.name;
    EXPECT_EQ(post("/api/settings", "{}", c.headers).status, 401) << c.name;
    EXPECT_EQ(post("/api/network-settings", R"({"mdns_enabled":true,"ipv4_enabled":true})", c.headers).status, 401)
        << c.name;
  }
  // The session is looked at before the body: a stranger's is never parsed.
  EXPECT_EQ(post("/api/settings", R"({"http_port":"x"})").status, 401);
  EXPECT_EQ(post("/api/network-settings", "[", {}).status, 401);
  EXPECT_EQ(post("/api/settings", std::string(2097153, ' ')).status, 401);
  // The same three bodies with a live session get their own errors: 422 for the string port, 400
  // for the cut-off array, 413 for 2097153 bytes, one more than 2 MiB. This shows that the 401
  // answers above came before any look at the body.
  EXPECT_EQ(post("/api/settings", R"({"http_port":"x"})", {admin}).status, 422);
  EXPECT_EQ(post("/api/network-settings", "[", {admin}).status, 400);
  EXPECT_EQ(post("/api/settings", std::string(2097153, ' '), {admin}).status, 413);
}

TEST_F(SettingsEndpoints, NetworkSettingsKeepTheServersHistory) {
  // The history is seeded straight into the store, before start(), because the form cannot write
  // it.
  ASSERT_TRUE(config::update_settings(config_, [](records::AppConfig& c) {
    c.network.connection_history = {{"home", 3, 1700000000}};
    return config::Change::save;
  }));
  start();
  std::string admin = set_up_admin();
  auto before = stored().network;
  // Turning off both mDNS and IPv4 is refused; the later request that turns off mDNS alone is
  // accepted.
  EXPECT_EQ(post("/api/network-settings", R"({"mdns_enabled":false,"ipv4_enabled":false})", {admin}).status, 400);
  EXPECT_EQ(stored().network, before);
  EXPECT_EQ(post("/api/network-settings",
                 R"({"mdns_enabled":true,"ipv4_enabled":true,"connection_history":[{"network_id":1}]})", {admin})
                .status,
            422)
      << "the history's form is still checked";

  // A well-formed history is accepted and then dropped, while the switches and adapter ids of the
  // same form are stored. The "home" entry must survive and "forged" must not appear.
  auto r = post("/api/network-settings",
                R"({"mdns_enabled":false,"ipv4_enabled":true,"adapter_ids":["eth1","wlan0"],)"
                R"("connection_history":[{"network_id":"forged","successful_connections":99}]})",
                {admin});
  ASSERT_EQ(r.status, 204);
  auto network = stored().network;
  EXPECT_FALSE(network.mdns_enabled);
  EXPECT_TRUE(network.ipv4_enabled);
  EXPECT_EQ(network.adapter_ids, (std::vector<std::string>{"eth1", "wlan0"}));
  EXPECT_EQ(network.connection_history, before.connection_history);
}

TEST_F(SettingsEndpoints, FailedSaveAnswers500AndKeepsMemory) {
  start();
  std::string admin = set_up_admin();
  ASSERT_EQ(post("/api/settings", R"({"language":"en"})", {admin}).status, 204);
  auto view = get("/api/settings", {admin}).body;
  // A directory under the file's name makes the save fail at the file system, while the settings
  // already loaded stay usable.
  std::filesystem::rename(dir_ / "settings.json", dir_ / "saved.json");
  std::filesystem::create_directory(dir_ / "settings.json");
  // Capturing starts after the setup, so the counts below cover the two failing requests alone.
  http::test::LogCapture log;
  EXPECT_EQ(post("/api/settings", R"({"language":"ja"})", {admin}).status, 500);
  EXPECT_EQ(post("/api/network-settings", R"({"mdns_enabled":false,"ipv4_enabled":true})", {admin}).status, 500);
  for (const auto& [message, count] :
       std::vector<std::pair<std::string, std::size_t>>{{"failed to save application settings", 1},
                                                        {"failed to save network settings", 1}}) {
    auto events = log.with_message(message);
    ASSERT_EQ(events.size(), count) << message;
    EXPECT_EQ(events[0].level, log::Level::error);
    EXPECT_EQ(events[0].target, "velto::web");
    auto error = http::test::LogCapture::field(events[0], "error");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("failed to write ")) << *error;
    // The outer message and the system's reason are logged as separate fields. A colon and space
    // in the error would mean the two had been joined.
    EXPECT_EQ(error->find(": "), std::string::npos) << "outermost message only: " << *error;
    EXPECT_EQ(http::test::LogCapture::field(events[0], "cause"), "Is a directory") << "the system's reason beside it";
  }
  // The view still equals the one taken with "en", so a change that could not be saved must not
  // stay in memory.
  EXPECT_EQ(get("/api/settings", {admin}).body, view);
  // The settings view has no network fields, so the in-memory network settings are read from the
  // store's snapshot.
  auto snapshot = config::settings_snapshot(state_->config);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->network.mdns_enabled);
}

}  // namespace
}  // namespace velto::api::testing
