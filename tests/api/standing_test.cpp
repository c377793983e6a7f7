// What a request's head proves, holder by holder, and which holders end
// with a password change or a pairing reset.
#include "api/standing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/admin_sessions.hpp"
#include "auth/device_owners.hpp"
#include "state/state_fixture.hpp"

namespace velto::api {
namespace {

using admission::Standing;

class RequestStanding : public state::testing::StateFiles {};

http::Request request_to(std::string target, std::vector<std::pair<std::string, std::string>> fields) {
  http::Request r;
  r.method = "GET";
  r.target = std::move(target);
  for (const auto& [name, value] : fields) r.headers.add(name, value);
  return r;
}

TEST_F(RequestStanding, EachProofIsItsOwnHolder) {
  auto state = build();
  ASSERT_TRUE(auth::set_admin_password(state->admin, "correct horse"));
  auto first = auth::admin_login(state->admin, "correct horse");
  auto second = auth::admin_login(state->admin, "correct horse");
  ASSERT_TRUE(first && *first && second && *second);
  const std::string owner(40, 'o');
  ASSERT_TRUE(*auth::claim_device_owner(state->owners, "default", owner));
  ASSERT_TRUE(*auth::claim_device_owner(state->owners, "made-up", owner));  // no profile names it

  struct Case {
    const char* what;
    http::Request request;
    Standing standing;
    std::string identity;
    bool presented;
  };
  const std::vector<Case> cases = {
      {"nothing", request_to("/", {}), Standing::stranger, "", false},
      {"another cookie", request_to("/", {{"cookie", "theme=dark"}}), Standing::stranger, "", false},
      {"a session", request_to("/", {{"cookie", "velto_admin=" + **first}}), Standing::known,
       session_holder(**first), true},
      {"another session", request_to("/", {{"cookie", "velto_admin=" + **second}}), Standing::known,
       session_holder(**second), true},
      {"an ended session", request_to("/", {{"cookie", "velto_admin=" + std::string(64, 'z')}}), Standing::stranger,
       "", true},
      {"the owner of default", request_to("/api/phone/offer", {{"x-velto-owner", owner}}), Standing::known,
       owner_holder("default"), true},
      {"a wrong credential", request_to("/api/phone/offer", {{"x-velto-owner", owner + "x"}}), Standing::stranger, "",
       true},
      {"the owner of an id no profile names", request_to("/api/phone/made-up/offer/obs", {{"x-velto-owner", owner}}),
       Standing::stranger, "", true},
      {"a wrong receiver key", request_to("/api/receiver/default/obs/offer", {{"x-velto-receiver", "k"}}),
       Standing::stranger, "", true},
  };
  EXPECT_NE(session_holder(**first), session_holder(**second));
  for (const auto& c : cases) {
    const admission::Proof proof = classify_request(*state, c.request);
    EXPECT_EQ(proof.standing, c.standing) << c.what;
    EXPECT_EQ(proof.identity, c.identity) << c.what;
    EXPECT_EQ(proof.presented, c.presented) << c.what;
  }
}

TEST_F(RequestStanding, APasswordChangeEndsTheOtherSessionsAndAResetItsPhone) {
  auto state = build();
  std::vector<std::string> ended;
  const std::vector<std::string> holders{session_holder("aaaaaaaaaaaaaaaaaaaa"), session_holder("bbbbbbbbbbbbbbbbbbbb"),
                                         owner_holder("default"), owner_holder("kitchen"), "receiver"};
  state->proofs_ended = [&](const std::function<bool(std::string_view)>& matches) {
    for (const auto& h : holders) {
      if (matches(h)) ended.push_back(h);
    }
  };
  sessions_ended(*state, std::string_view("aaaaaaaaaaaaaaaaaaaa"));
  EXPECT_EQ(ended, std::vector<std::string>{holders[1]});
  ended.clear();
  sessions_ended(*state, std::nullopt);
  EXPECT_EQ(ended, (std::vector<std::string>{holders[0], holders[1]}));
  ended.clear();
  pairing_ended(*state, "kitchen");
  EXPECT_EQ(ended, std::vector<std::string>{holders[3]});
}

}  // namespace
}  // namespace velto::api
