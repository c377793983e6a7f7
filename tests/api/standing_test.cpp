// What a request's head proves, holder by holder, and which holders end
// with a password change or a pairing reset.
#include "api/standing.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/admin.hpp"
#include "auth/admin_sessions.hpp"
#include "config/settings_store.hpp"
#include "auth/device_owners.hpp"
#include "state/state_fixture.hpp"

namespace velto::api {
namespace {

using admission::Standing;

class RequestStanding : public state::testing::StateFiles {};

// Builds the request in memory, so classification can be tested without a server or socket.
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
  // The outer check is for a failed call, the inner one for a refused login, which yields no
  // token. Both must pass before the double dereferences below.
  ASSERT_TRUE(first && *first && second && *second);
  // One credential claims two ids. "default" has a profile and "made-up" has none, which separates
  // a stored claim from one that counts.
  const std::string owner(40, 'o');
  ASSERT_TRUE(*auth::claim_device_owner(state->owners, "default", owner));
  ASSERT_TRUE(*auth::claim_device_owner(state->owners, "made-up", owner));  // no profile names it

  // `presented` says that a proof was sent, whether or not it held. It tells a failed proof from a
  // request without one, although both are strangers with an empty identity.
  struct Case {
    const char* what;
    http::Request request;
    Standing standing;
    std::string identity;
    bool presented;
  };
  // An unrelated cookie is no proof, but an unknown session token is a failed one. The device
  // comes from the path, and a phone path without an id stands for "default", so the same
  // credential is known there and a stranger under "made-up".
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
  // Two logins of one administrator are separate holders, so ending one session can spare the
  // other's connections.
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
  // The hook receives a predicate, not a list. Running it over a fixed set of holders records
  // exactly which ones a call would end, in the order of that set.
  state->proofs_ended = [&](const std::function<bool(std::string_view)>& matches) {
    for (const auto& h : holders) {
      if (matches(h)) ended.push_back(h);
    }
  };
  // The token passed is the session to keep, so only the other one ends. With nullopt no session
  // is spared, yet both owners and the receiver stay.
  sessions_ended(*state, std::string_view("aaaaaaaaaaaaaaaaaaaa"));
  EXPECT_EQ(ended, std::vector<std::string>{holders[1]});
  ended.clear();
  sessions_ended(*state, std::nullopt);
  EXPECT_EQ(ended, (std::vector<std::string>{holders[0], holders[1]}));
  ended.clear();
  // Resetting "kitchen" must leave the owner of "default" and the sessions alone.
  pairing_ended(*state, "kitchen");
  EXPECT_EQ(ended, std::vector<std::string>{holders[3]});
}

// The 257th sign-in ends the oldest session: its connections stop counting
// as the administrator's at once, as a password change makes them.
TEST_F(RequestStanding, ASessionTheCapEndsEndsForItsConnectionsToo) {
  // A cheap digest, so that hundreds of sign-ins take no time.
  const std::string password = "cheap-password";
  // One pass over 8 KiB in one lane, the least memory Argon2 allows. The raw hash is not wanted,
  // hence the nullptr; the encoded text goes into phc.
  std::string phc(256, '\0');
  ASSERT_EQ(argon2_hash(1, 8, 1, password.data(), password.size(), "saltsaltsalt", 12, nullptr, 16, phc.data(),
                        phc.size(), Argon2_id, ARGON2_VERSION_13),
            ARGON2_OK);
  // The encoded text ends at a NUL inside the 256-byte buffer. Without the cut, the padding would
  // be stored as part of the digest.
  phc.resize(phc.find('\0'));
  ASSERT_TRUE(config::update_settings(config_, [&](records::AppConfig& c) {
    c.admin_password = records::PasswordHash{"c2IjcOAjeHHiFNp5", phc};
    return config::Change::save;
  }));
  auto state = build();
  std::vector<std::vector<std::string>> ended_calls;  // the sessions each call ended
  std::vector<std::string> tokens;
  // Each call adds an entry even when nothing matches, so a needless call would show as well. The
  // token of a sign-in still in progress is not in `tokens` yet and cannot be listed here.
  state->proofs_ended = [&](const std::function<bool(std::string_view)>& matches) {
    ended_calls.emplace_back();
    for (const auto& t : tokens) {
      if (matches(session_holder(t))) ended_calls.back().push_back(t);
    }
  };
  // Signs in through the real handler and cuts the token out of the set-cookie value: it skips the
  // name and takes the token's length, leaving the cookie's attributes behind. If the header were
  // missing, substr would throw on the empty string.
  auto sign_in = [&] {
    const http::PeerAddress peer{boost::asio::ip::make_address("127.0.0.1"), 40000};
    auto answer = post_admin_login(*state, {}, peer, Standing::pc, {password});
    EXPECT_EQ(answer.status, 204u);
    std::string cookie(answer.headers.find("set-cookie").value_or(""));
    return cookie.substr(std::string_view("velto_admin=").size(), auth::session_token_length);
  };
  for (std::size_t i = 0; i < auth::max_admin_sessions; ++i) tokens.push_back(sign_in());
  EXPECT_TRUE(ended_calls.empty()) << "nothing ends within the cap";
  tokens.push_back(sign_in());
  ASSERT_EQ(ended_calls.size(), 1u);
  EXPECT_EQ(ended_calls[0], std::vector<std::string>{tokens[0]}) << "the oldest, and only it";
  // One more sign-in ends the second token, which shows that the sessions leave in order of age.
  tokens.push_back(sign_in());
  ASSERT_EQ(ended_calls.size(), 2u);
  EXPECT_EQ(ended_calls[1], std::vector<std::string>{tokens[1]});
}

}  // namespace
}  // namespace velto::api
