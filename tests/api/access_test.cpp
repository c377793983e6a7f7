// The access checks other endpoint modules call: the administrator cookie
// and the owner credential, against a real state in a temporary folder.
#include "api/access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/admin_sessions.hpp"
#include "auth/device_owners.hpp"
#include "state/state_fixture.hpp"

namespace velto::api {
namespace {

// Takes a list of pairs and not a map, because the tests below need repeated names and depend on
// the order in which they are added.
http::Headers headers_of(const std::vector<std::pair<std::string, std::string>>& fields) {
  http::Headers h;
  for (const auto& [name, value] : fields) h.add(name, value);
  return h;
}

class Access : public state::testing::StateFiles {};

TEST_F(Access, AdminSessionCookieTable) {
  auto state = build();
  ASSERT_TRUE(auth::set_admin_password(state->admin, "correct horse"));
  auto token = auth::admin_login(state->admin, "correct horse");
  // The result has two layers, and both have to hold a value before **token is read on the next
  // line.
  ASSERT_TRUE(token && *token);
  const std::string t = **token;

  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool expected;
  };
  // Blanks around a piece are dropped, as the row with two spaces before the name and one after
  // the token shows. The name must match in case and the token in full: t.substr(1) lacks one
  // character and fails.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"cookie", "velto_admin=" + t}}, true},
      {{{"cookie", "theme=dark;  velto_admin=" + t + " ; other=1"}}, true},
      // Only the first velto_admin piece counts.
      {{{"cookie", "velto_admin=wrong; velto_admin=" + t}}, false},
      {{{"cookie", "velto_admin=" + t.substr(1)}}, false},
      {{{"cookie", "velto_admin="}}, false},
      {{{"cookie", "VELTO_ADMIN=" + t}}, false},
      // A byte outside the printable range makes the whole field absent.
      {{{"cookie", "velto_admin=" + t + "; x=\xc3\xa9"}}, false},
      // Only the first Cookie field is read.
      {{{"cookie", "theme=dark"}, {"cookie", "velto_admin=" + t}}, false},
      {{{"cookie", "velto_admin=" + t}, {"cookie", "theme=dark"}}, true},
      {{{"x-cookie", "velto_admin=" + t}}, false},
  };
  for (const auto& c : cases) {
    auto h = headers_of(c.fields);
    EXPECT_EQ(has_admin_session(*state, h), c.expected)
        << (c.fields.empty() ? std::string("(none)") : c.fields.front().second);
  }
}

// An id is cleaned first, then one -screen or -avatar ending is taken off to find the device that
// owns it. Only one goes: phone-1-screen-screen becomes phone-1-screen, which has no owner here.
// Letter case is kept, so Phone-1 is another device.
TEST_F(Access, OwnerChecksUseTheBaseDeviceId) {
  auto state = build();
  const std::string credential(40, 'k');
  ASSERT_TRUE(*auth::claim_device_owner(state->owners, "phone-1", credential));
  // One letter longer than phone-1's credential, so a check that compared only the beginning would
  // show up below.
  ASSERT_TRUE(*auth::claim_device_owner(state->owners, "default", credential + "d"));

  auto owner = headers_of({{"x-velto-owner", credential}});
  struct Case {
    std::string id;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{{"phone-1", true},
                                          {"phone-1-screen", true},
                                          {"phone-1-avatar", true},
                                          {"phone 1", true},  // cleaned to phone-1
                                          {"Phone-1", false},
                                          {"phone-2", false},
                                          {"phone-1-screen-screen", false}}) {
    EXPECT_EQ(check_owner(*state, owner, c.id), c.expected) << c.id;
    EXPECT_EQ(check_owner_path(*state, owner, c.id), c.expected) << c.id;
  }
  // The owner of phone-1 gains nothing over the default device; each claim stands for its own id.
  EXPECT_FALSE(check_owner_default(*state, owner));
  EXPECT_TRUE(check_owner_default(*state, headers_of({{"x-velto-owner", credential + "d"}})));
  // "%%%" and "" both clean to "default".
  EXPECT_TRUE(check_owner(*state, headers_of({{"x-velto-owner", credential + "d"}}), "%%%"));
}

// The credential carries a leading space and a trailing tab on purpose. If either the claim or the
// check trimmed it, the stored and the presented value would no longer agree.
TEST_F(Access, OwnerCredentialIsTakenAsSent) {
  auto state = build();
  const std::string credential = " " + std::string(34, 'c') + "\t";
  ASSERT_TRUE(*auth::claim_device_owner(state->owners, "cam", credential));
  EXPECT_TRUE(check_owner(*state, headers_of({{"x-velto-owner", credential}}), "cam"));
  // In turn: both blanks missing, only the tab missing, a non-ASCII letter appended, and nothing
  // at all. Each has to be refused, or blanks and stray bytes would not count as part of the
  // credential.
  for (const auto& other : {std::string(34, 'c'), " " + std::string(34, 'c'), credential + "\xc3\xa9", std::string()}) {
    EXPECT_FALSE(check_owner(*state, headers_of({{"x-velto-owner", other}}), "cam")) << other;
  }
  EXPECT_FALSE(check_owner(*state, {}, "cam"));
  // The first field is the one presented.
  EXPECT_FALSE(check_owner(*state, headers_of({{"x-velto-owner", "x"}, {"x-velto-owner", credential}}), "cam"));
  // A control byte empties the whole value and does not merely drop out of it, so "a" is not what
  // remains. The tab in the credential above is let through.
  EXPECT_EQ(presented_owner_credential(headers_of({{"x-velto-owner", "a\x01"}})), "");
}

}  // namespace
}  // namespace velto::api
