/*
 * Pins the wording of what two request-body parsers accept or refuse, and the text that two JSON
 * writers produce. The parser tests mostly fold an outcome into one string, "ok" or the error with
 * its line and column, so a changed message or position fails as surely as a changed verdict. The
 * writer tests compare whole texts or fragments of them, so key order, nulls and escapes count
 * too.
 */
#include "records/admin_forms.hpp"

#include <gtest/gtest.h>

#include "read_result.hpp"

namespace velto::records {
namespace {

TEST(PasswordRequestBody, ReadsOrRefuses) {
  auto read = [](std::string_view b) { return test::read_result(parse_password_request_body(b)); };
  EXPECT_EQ(read(R"({"password":""})"), "ok");
  EXPECT_EQ(read(R"({})"), "missing field `password` at line 1 column 2");
  // An empty password is accepted but null is not. The null fills columns 13 to 16, and the error
  // points at its last letter.
  EXPECT_EQ(read(R"({"password":null})"), "password: invalid type: null, expected a string at line 1 column 16");
  EXPECT_EQ(read(R"([])"), "invalid length 0, expected struct PasswordRequest with 1 element at line 1 column 2");
  EXPECT_EQ(read(R"(["secret"])"), "ok");
  // The raw string hands the parser a JSON escape, which must come back as the two UTF-8 bytes C3
  // A4.
  EXPECT_EQ(parse_password_request_body(R"({"password":"p\u00e4ss"})")->password, "p\xC3\xA4ss");
}

TEST(ProfileDisplaySettingsBody, ReadsOrRefuses) {
  auto read = [](std::string_view b) { return test::read_result(parse_profile_display_settings_body(b)); };
  EXPECT_EQ(read(R"({"rotate":"90","mirror":"h"})"), "missing field `fit` at line 1 column 28");
  EXPECT_EQ(read(R"({"rotate":"90","mirror":"h","fit":"cover","x":[{}]})"), "ok");
  EXPECT_EQ(read(R"(["0","none"])"),
            "invalid length 2, expected struct ProfileDisplaySettings with 3 elements at line 1 column 12");
}

TEST(SettingsViewWriter, WritesNineKeysAndEscapesBackslashes) {
  // Fields left unset must still appear, as null, and the two default ports appear without being
  // set here.
  SettingsView view;
  view.http_active_port = 46392;
  view.https_active_port = 46393;
  view.password_configured = true;
  EXPECT_EQ(write_settings_view(view),
            R"({"http_port":null,"https_port":null,"profile_file":null,"language":null,"http_active_port":46392,)"
            R"("https_active_port":46393,"http_default_port":46392,"https_default_port":46393,"password_configured":true})");
  view.profile_file = "C:\\Users\\me\\profiles.json";
  view.http_port = 8080;
  std::string out = write_settings_view(view);
  EXPECT_NE(out.find(R"("http_port":8080,)"), std::string::npos);
  // The value holds single backslashes; the raw literal expects them doubled, as JSON needs.
  EXPECT_NE(out.find(R"("profile_file":"C:\\Users\\me\\profiles.json")"), std::string::npos);
}

TEST(PairingStatusWriter, IsOneKey) {
  EXPECT_EQ(write_pairing_status({true}), R"({"paired":true})");
  EXPECT_EQ(write_pairing_status({false}), R"({"paired":false})");
}

}  // namespace
}  // namespace velto::records
