#include "auth/admin_sessions.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "auth/crypto.hpp"
#include "support/settings_overwrite.hpp"
#include "support/temp_folder.hpp"

namespace velto::auth {
namespace {

class AdminSessionsTest : public ::testing::Test {
 protected:
  AdminSessionsTest()
      : store(config::load_settings({}).value().store), sessions(new_admin_sessions(store)) {}

  std::string login(std::string_view password) {
    return admin_login(sessions, password).value().value();
  }

  bool cookie(std::optional<std::string_view> header) {
    return check_admin_cookie(sessions, header).value();
  }

  testing::TempFolder temp;
  config::ConfigStore store;
  AdminSessions sessions;
};

TEST_F(AdminSessionsTest, ThePasswordNeedsEightBytesOfUtf8) {
  EXPECT_FALSE(set_admin_password(sessions, "1234567").value());
  EXPECT_FALSE(has_admin_password(sessions).value());
  EXPECT_FALSE(std::filesystem::exists(store.path));

  EXPECT_TRUE(set_admin_password(sessions, "日本語").value());  // 3 characters, 9 bytes
  auto stored = config::settings_snapshot(store).value().admin_password.value();
  EXPECT_EQ(stored.salt.size(), 22u);
  EXPECT_TRUE(stored.digest.starts_with("$argon2id$v=19$m=19456,t=2,p=1$" + stored.salt + "$"));
  EXPECT_TRUE(has_admin_password(sessions).value());
  EXPECT_NE(testing::read_file(store.path).find(stored.digest), std::string::npos);
  EXPECT_EQ(testing::read_file(store.path).find("日本語"), std::string::npos);

  EXPECT_TRUE(set_admin_password(sessions, "12345678").value());
  EXPECT_TRUE(admin_login(sessions, "12345678").value().has_value());
  EXPECT_FALSE(admin_login(sessions, "日本語").value().has_value());
}

TEST_F(AdminSessionsTest, SignInIssuesFreshTokensThatLiveUntilAChangeOrReset) {
  EXPECT_EQ(admin_login(sessions, "anything").value(), std::nullopt);  // no password yet
  ASSERT_TRUE(set_admin_password(sessions, "first-password").value());
  EXPECT_EQ(admin_login(sessions, "wrong-password").value(), std::nullopt);

  std::string a = login("first-password");
  std::string b = login("first-password");
  std::string c = login("first-password");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  // The session that changes the password stays; every other one ends.
  ASSERT_TRUE(set_admin_password(sessions, "second-password", b).value());
  EXPECT_FALSE(cookie("velto_admin=" + a));
  EXPECT_TRUE(cookie("velto_admin=" + b));
  EXPECT_FALSE(cookie("velto_admin=" + c));
  EXPECT_EQ(admin_login(sessions, "first-password").value(), std::nullopt);
  std::string d = login("second-password");
  // A token that is not live keeps nothing alive.
  ASSERT_TRUE(set_admin_password(sessions, "third-password", a).value());
  EXPECT_FALSE(cookie("velto_admin=" + b));
  EXPECT_FALSE(cookie("velto_admin=" + d));
  std::string e = login("third-password");

  ASSERT_TRUE(reset_admin_password(sessions));
  EXPECT_FALSE(has_admin_password(sessions).value());
  EXPECT_FALSE(cookie("velto_admin=" + e));
  EXPECT_EQ(admin_login(sessions, "third-password").value(), std::nullopt);
}

TEST_F(AdminSessionsTest, TheSessionTokenIsTheFirstPieceNamedVeltoAdmin) {
  EXPECT_EQ(admin_session_token("a=b; velto_admin=tok; velto_admin=other"), "tok");
  EXPECT_EQ(admin_session_token("a=b"), std::nullopt);
  EXPECT_EQ(admin_session_token(std::nullopt), std::nullopt);
  EXPECT_EQ(admin_session_token("velto_admin=tok\x80"), std::nullopt);
}

// With a cheap digest, so that hundreds of sign-ins take no time.
TEST_F(AdminSessionsTest, PastTheCapTheOldestSignInEndsFirstWhateverWasUsedLast) {
  const std::string password = "cheap-password";
  std::string phc(256, '\0');
  ASSERT_EQ(argon2_hash(1, 8, 1, password.data(), password.size(), "saltsaltsalt", 12, nullptr, 16, phc.data(),
                        phc.size(), Argon2_id, ARGON2_VERSION_13),
            ARGON2_OK);
  phc.resize(phc.find('\0'));
  records::AppConfig config;
  config.admin_password = records::PasswordHash{"c2FsdHNhbHRzYWx0", phc};
  ASSERT_TRUE(config::save_settings(store, config).has_value());

  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < max_admin_sessions; ++i) tokens.push_back(login(password));
  for (const auto& t : tokens) ASSERT_TRUE(cookie("velto_admin=" + t));
  // Using the oldest session does not move it back in the line.
  ASSERT_TRUE(cookie("velto_admin=" + tokens[0]));
  std::string next = login(password);
  EXPECT_FALSE(cookie("velto_admin=" + tokens[0]));
  EXPECT_TRUE(cookie("velto_admin=" + tokens[1]));
  EXPECT_TRUE(cookie("velto_admin=" + next));
  std::string after = login(password);
  EXPECT_FALSE(cookie("velto_admin=" + tokens[1]));
  EXPECT_TRUE(cookie("velto_admin=" + tokens[2]));
  EXPECT_TRUE(cookie("velto_admin=" + tokens.back()));
  EXPECT_TRUE(cookie("velto_admin=" + after));
}

TEST_F(AdminSessionsTest, OnlyTheFirstPieceNamedVeltoAdminIsRead) {
  ASSERT_TRUE(set_admin_password(sessions, "a-password").value());
  const std::string t = login("a-password");
  struct Case {
    std::optional<std::string> header;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"velto_admin=" + t, true},
      {"theme=dark; velto_admin=" + t, true},
      {" \tvelto_admin=" + t + " \t;x=y", true},
      {";;velto_admin=" + t + ";", true},
      {"velto_admin=unknown; velto_admin=" + t, false},
      {"velto_admin=; velto_admin=" + t, false},
      {"Velto_admin=" + t, false},
      {"velto_admin =" + t, false},
      {"velto_admin=\"" + t + "\"", false},
      {"velto_admin=" + t + "x", false},
      {"velto_admin=" + t.substr(1), false},
      {"x=\x80; velto_admin=" + t, false},
      {"velto_admin=" + t + "; x=\x7f", false},
      {"velto_admin=" + t + "; x=\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(cookie(c.header), c.accepted);
  }
}

TEST_F(AdminSessionsTest, ADigestMadeWithOtherParametersStillSignsIn) {
  // A hash from elsewhere: other cost, 8-byte salt, 24-byte output, no version field.
  const std::string password = "older-password";
  std::string phc(256, '\0');
  ASSERT_EQ(argon2_hash(3, 4096, 1, password.data(), password.size(), "saltsalt", 8, nullptr, 24,
                        phc.data(), phc.size(), Argon2_id, ARGON2_VERSION_13),
            ARGON2_OK);
  phc.resize(phc.find('\0'));
  phc.erase(phc.find("v=19$"), 5);
  records::AppConfig config;
  config.admin_password = records::PasswordHash{"c2FsdHNhbHQ", phc};
  ASSERT_TRUE(config::save_settings(store, config).has_value());
  EXPECT_TRUE(admin_login(sessions, password).value().has_value());
  EXPECT_FALSE(admin_login(sessions, "other-password").value().has_value());

  config.admin_password->digest = "$argon2id$v=19$not-a-phc-string";
  ASSERT_TRUE(config::save_settings(store, config).has_value());
  EXPECT_EQ(admin_login(sessions, password).value(), std::nullopt);
}

TEST_F(AdminSessionsTest, OfRacingFirstSetupsExactlyOneWins) {
  constexpr int racers = 4;
  std::vector<SetupOutcome> outcomes(racers);
  std::vector<std::thread> pool;
  for (int i = 0; i < racers; ++i) {
    pool.emplace_back([&, i] {
      outcomes[i] = setup_admin_password(sessions, "password-" + std::to_string(i)).value();
    });
  }
  for (auto& th : pool) th.join();
  int winner = -1;
  for (int i = 0; i < racers; ++i) {
    if (outcomes[i] == SetupOutcome::set) {
      EXPECT_EQ(winner, -1) << "two winners";
      winner = i;
    } else {
      EXPECT_EQ(outcomes[i], SetupOutcome::already_set);
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_TRUE(admin_login(sessions, "password-" + std::to_string(winner)).value().has_value());
  EXPECT_EQ(setup_admin_password(sessions, "short").value(), SetupOutcome::already_set);
}

TEST_F(AdminSessionsTest, SetupRefusesAShortPassword) {
  EXPECT_EQ(setup_admin_password(sessions, "short").value(), SetupOutcome::refused);
  EXPECT_FALSE(has_admin_password(sessions).value());
}

TEST_F(AdminSessionsTest, AFailedSaveKeepsPasswordAndSessions) {
  ASSERT_TRUE(set_admin_password(sessions, "a-password").value());
  const std::string t = login("a-password");
  // A folder in place of settings.json makes every later save fail.
  std::filesystem::remove(store.path);
  std::filesystem::create_directories(store.path);

  auto reset = reset_admin_password(sessions);
  ASSERT_FALSE(reset);
  // The settings store's error as it is: the file, then the system's reason.
  EXPECT_EQ(reset.error().message(), "failed to write " + store.path.string());
  EXPECT_EQ(reset.error().root_cause(), "Is a directory");
  EXPECT_TRUE(has_admin_password(sessions).value());
  EXPECT_TRUE(cookie("velto_admin=" + t));
  auto set = set_admin_password(sessions, "another-password");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "failed to write " + store.path.string());
  EXPECT_TRUE(admin_login(sessions, "a-password").value().has_value());
}

}  // namespace
}  // namespace velto::auth
