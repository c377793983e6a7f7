/*
 * Checks how the stored configuration is read and written by comparing whole documents and whole
 * error texts. The pretty writer and the file reader are run against each other, so a written text
 * must read back to an equal value. Tables of inputs go through `read_result`, which turns each
 * outcome into "ok" or the error text, line and column included. The request-body parsers have a
 * table of their own, because their errors start with a key path and they treat text after the
 * value differently from the file reader.
 */
#include "records/settings.hpp"

#include <gtest/gtest.h>

#include "read_result.hpp"

namespace velto::records {
namespace {

using test::read_result;
using test::ReadCase;

// Indentation, key order and the explicit nulls are all compared, so a change to any of them fails
// the test.
constexpr const char* default_document = R"({
  "http_port": null,
  "https_port": null,
  "profile_file": null,
  "language": null,
  "admin_password": null,
  "device_owners": {},
  "network": {
    "mdns_enabled": true,
    "ipv4_enabled": true,
    "adapter_ids": [],
    "connection_history": []
  },
  "unconnected_device_owners": []
})";

// An absent key takes its default, so `{}` and the fully written document both read as
// `AppConfig{}`. The writer leaves no default out: an unset port appears as null, an empty
// collection as `{}` or `[]`.
TEST(AppConfigFile, EmptyObjectIsTheDefaultDocument) {
  auto config = read_app_config("{}");
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, AppConfig{});
  EXPECT_EQ(write_app_config_pretty(*config).value(), default_document);
  EXPECT_EQ(read_app_config(default_document).value(), AppConfig{});
}

TEST(AppConfigFile, WritesEveryFieldAndReadsItBack) {
  AppConfig config;
  config.http_port = 8080;
  // Port 0 is a set value and must come out as `0`, where a port that was not set comes out as
  // `null`.
  config.https_port = 0;
  config.profile_file = std::filesystem::path("C:\\Users\\me\\profiles.json");
  config.language = "fr";
  config.admin_password = PasswordHash{"c2GkqXEyiONkVWb3a5OeeO", "$argon2id$v=19$m=19456,t=2,p=1$x$y"};
  config.device_owners = {{"phone", std::string(64, 'a')}};
  config.network.mdns_enabled = false;
  config.network.adapter_ids = {"eth0", "wlan0"};
  // The first count is 2^64 - 1, the largest unsigned 64-bit value. A detour through a double
  // would round it, so it shows that integers stay exact in both directions. The two entries also
  // cover an absent and a present connection time.
  config.network.connection_history = {{"net-1", 18446744073709551615u, std::nullopt}, {"net-2", 3, 1700000000}};
  config.unconnected_device_owners = {"phone"};
  auto text = write_app_config_pretty(config);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "http_port": 8080,
  "https_port": 0,
  "profile_file": "C:\\Users\\me\\profiles.json",
  "language": "fr",
  "admin_password": {
    "salt": "c2GkqXEyiONkVWb3a5OeeO",
    "digest": "$argon2id$v=19$m=19456,t=2,p=1$x$y"
  },
  "device_owners": {
    "phone": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
  },
  "network": {
    "mdns_enabled": false,
    "ipv4_enabled": true,
    "adapter_ids": [
      "eth0",
      "wlan0"
    ],
    "connection_history": [
      {
        "network_id": "net-1",
        "successful_connections": 18446744073709551615,
        "last_connected_at": null
      },
      {
        "network_id": "net-2",
        "successful_connections": 3,
        "last_connected_at": 1700000000
      }
    ]
  },
  "unconnected_device_owners": [
    "phone"
  ]
})");
  EXPECT_EQ(read_app_config(*text).value(), config);
}

// Unknown keys are passed over at the root, in `network`, in a history entry and in the password
// hash. The record has no place for them, so reading a document and writing it again drops them.
TEST(AppConfigFile, UnknownKeysAreSkippedAndNotWrittenBack) {
  auto config = read_app_config(R"({"future":[1,{"x":null}],"network":{"mdns_enabled":true,"ipv4_enabled":false,
    "extra":{},"connection_history":[{"network_id":"n","successful_connections":1,"note":"x"}]},
    "admin_password":{"salt":"s","digest":"d","algo":"argon2id"}})");
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->network.ipv4_enabled);
  // The entry leaves out `last_connected_at`, which reads as absent and is no error.
  EXPECT_FALSE(config->network.connection_history[0].last_connected_at);
  auto text = write_app_config_pretty(*config).value();
  for (const char* gone : {"future", "extra", "note", "algo"}) EXPECT_EQ(text.find(gone), std::string::npos);
}

// In a map the later of two equal keys wins. A repeated struct key is refused instead, as the
// `language` row of the table below shows.
TEST(AppConfigFile, RepeatedDeviceOwnerKeepsTheLaterValue) {
  auto config = read_app_config(R"({"device_owners":{"a":"1","a":"2"}})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->device_owners, (std::map<std::string, std::string>{{"a", "2"}}));
}

// Columns count from 1 and name the last character read. `{"http_port":` takes 13, so `65536` ends
// at column 18 and `-1` at column 15. A missing field is reported at the closing brace, a repeated
// one at the end of the second key.
class AppConfigFileCases : public testing::TestWithParam<ReadCase> {};
TEST_P(AppConfigFileCases, ReadOrRefuse) {
  EXPECT_EQ(read_result(read_app_config(GetParam().input)), GetParam().result) << GetParam().input;
}
// `network` may be left out, but as an object it must carry both switches, while its two lists
// stay optional. Structs may also come as arrays in field order: `[true,false]` sets the switches
// and leaves the lists at their defaults, `[true]` is too short. A history entry is stricter as an
// array than as an object: `["n",1]` lacks its third element and is refused, although the key form
// may omit `last_connected_at`.
INSTANTIATE_TEST_SUITE_P(
    Texts, AppConfigFileCases,
    testing::Values(
        ReadCase{R"({"http_port":0,"https_port":65535})", "ok"},
        ReadCase{R"({"http_port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 18"},
        ReadCase{R"({"http_port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 15"},
        ReadCase{R"({"https_port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 17"},
        ReadCase{R"({"http_port":null,"https_port":null,"profile_file":null,"language":null,"admin_password":null})",
                 "ok"},
        ReadCase{R"({"network":null})", "invalid type: null, expected struct NetworkSettings at line 1 column 15"},
        ReadCase{R"({"network":{}})", "missing field `mdns_enabled` at line 1 column 13"},
        ReadCase{R"({"network":{"mdns_enabled":true}})", "missing field `ipv4_enabled` at line 1 column 32"},
        ReadCase{R"({"network":{"ipv4_enabled":true,"mdns_enabled":false}})", "ok"},
        ReadCase{R"({"device_owners":null})", "invalid type: null, expected a map at line 1 column 21"},
        ReadCase{R"({"device_owners":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 23"},
        ReadCase{R"({"profile_file":5})", "invalid type: integer `5`, expected path string at line 1 column 17"},
        ReadCase{R"({"admin_password":{"digest":"d"}})", "missing field `salt` at line 1 column 32"},
        ReadCase{R"({"admin_password":{"salt":"s"}})", "missing field `digest` at line 1 column 30"},
        ReadCase{R"({"admin_password":["s"]})",
                 "invalid length 1, expected struct PasswordHash with 2 elements at line 1 column 23"},
        ReadCase{R"({"network":{"mdns_enabled":true,"ipv4_enabled":true,"connection_history":[{"successful_connections":1,"last_connected_at":null}]}})",
                 "missing field `network_id` at line 1 column 127"},
        ReadCase{R"({"network":{"mdns_enabled":true,"ipv4_enabled":true,"connection_history":[["n",1]]}})",
                 "invalid length 2, expected struct NetworkHistory with 3 elements at line 1 column 81"},
        ReadCase{R"({"network":[true,false]})", "ok"},
        ReadCase{R"({"network":[true]})",
                 "invalid length 1, expected struct NetworkSettings with 4 elements at line 1 column 17"},
        ReadCase{R"({"language":"a","language":"a"})", "duplicate field `language` at line 1 column 26"},
        ReadCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        ReadCase{"{}\n\t \r\n", "ok"},
        ReadCase{"{}\n{}", "trailing characters at line 2 column 1"},
        ReadCase{"", "EOF while parsing a value at line 1 column 0"},
        ReadCase{"[]", "invalid length 0, expected struct AppConfig with 8 elements at line 1 column 2"}));

TEST(AppConfigFile, APathThatIsNotUtf8CannotBeWritten) {
  AppConfig config;
  // The byte 0xFF occurs in no valid UTF-8 text. The writer has to return an error for such a
  // path, not a document with an altered one.
  config.profile_file = std::filesystem::path("/home/me/\xFF.json");
  auto text = write_app_config_pretty(config);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

// The path leads to the value that failed, with list positions counted from 0. For a missing field
// it names the object that lacks it, so `network` and not `network.ipv4_enabled`. Text after the
// value is ignored here, where the file reader answers "trailing characters".
TEST(SettingsBodies, CarryTheKeyPathOfTheFailingValue) {
  struct Case {
    bool network;
    std::string body, result;
  };
  for (const auto& c : {
           Case{false, R"({"admin_password":5})",
                "admin_password: invalid type: integer `5`, expected struct PasswordHash at line 1 column 19"},
           Case{false, R"({"network":{"mdns_enabled":true,"ipv4_enabled":true,"adapter_ids":["a",2]}})",
                "network.adapter_ids[1]: invalid type: integer `2`, expected a string at line 1 column 72"},
           Case{false, R"({"network":{"mdns_enabled":true}})", "network: missing field `ipv4_enabled` at line 1 column 32"},
           Case{false, R"({"http_port":8080} ignored)", "ok"},
           Case{true, R"({"mdns_enabled":true,"ipv4_enabled":true,"connection_history":[{"network_id":5}]})",
                "connection_history[0].network_id: invalid type: integer `5`, expected a string at line 1 column 78"},
           Case{true, R"({"mdns_enabled":true,"ipv4_enabled":true,"connection_history":[{"network_id":"n"}]})",
                "connection_history[0]: missing field `successful_connections` at line 1 column 81"},
           Case{true, R"({"mdns_enabled":false,"ipv4_enabled":true})", "ok"},
       }) {
    // The two parsers yield different record types, so each result becomes text inside its own
    // branch.
    std::string result =
        c.network ? read_result(parse_network_settings_body(c.body)) : read_result(parse_app_config_body(c.body));
    EXPECT_EQ(result, c.result) << c.body;
  }
}

TEST(NetworkSettingsJson, IsCompactInTableOrder) {
  NetworkSettings network;
  network.adapter_ids = {"eth0"};
  // `</script>` is expected unchanged: neither the slash nor the angle brackets are escaped.
  network.connection_history = {{"n</script>", 2, std::nullopt}};
  EXPECT_EQ(network_settings_json(network),
            R"({"mdns_enabled":true,"ipv4_enabled":true,"adapter_ids":["eth0"],)"
            R"("connection_history":[{"network_id":"n</script>","successful_connections":2,"last_connected_at":null}]})");
}

}  // namespace
}  // namespace velto::records
