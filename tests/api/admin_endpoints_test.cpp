// First password, sign-in and password change over real connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "api/admin.hpp"
#include "api/api_fixture.hpp"
#include "records/settings.hpp"

namespace velto::api::testing {
namespace {

// The same password as admin_password in the fixture, which set_up_admin() stores. The tests mix
// the two freely, so they have to stay equal.
const std::string password_body = R"({"password":"open sesame"})";

class AdminEndpoints : public ApiTest {};

// Setup succeeds once per stored settings, so each case gets servers and a state of its own and
// clears them at the end of the loop. The peer address is what varies; json_post names localhost
// as the host in every request.
TEST_F(AdminEndpoints, SetupIsOpenToLoopbackPeersOnly) {
  // Without the extra address the LAN case is left out, the loopback cases still run, and the test
  // ends as skipped.
  const bool lan = add_lo_address("192.168.77.5/32");
  struct Case {
    std::string local, server;
    int expected;
  };
  std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1", 204}, {"127.0.0.2", "127.0.0.1", 204}, {"::1", "::1", 204}};
  if (lan) cases.push_back({"192.168.77.5", "192.168.77.5", 403});
  for (const auto& c : cases) {
    start();
    auto r = exchange_from(c.local, c.server, plain_->port(), json_post("/api/admin/setup", password_body));
    EXPECT_EQ(r.status, c.expected) << c.local;
    EXPECT_EQ(r.body, "") << c.local;
    if (c.expected == 204) {
      // The pattern may end at $ because the head is cut before the blank line: a set-cookie that
      // comes last has no line break after it.
      EXPECT_TRUE(std::regex_search(
          r.head, std::regex("\r\nset-cookie: velto_admin=[A-Za-z0-9]{64}; HttpOnly; SameSite=Strict; Path=/(\r\n|$)",
                             std::regex::icase)))
          << r.head;
      // With a password stored, loopback gets a conflict and the LAN still a refusal.
      EXPECT_EQ(exchange_from(c.local, c.server, plain_->port(), json_post("/api/admin/setup", password_body)).status,
                409);
      // The peer is judged before the stored password, so a LAN caller cannot learn from a 409
      // that one has been set.
      if (lan) {
        EXPECT_EQ(exchange_from("192.168.77.5", "192.168.77.5", plain_->port(),
                                json_post("/api/admin/setup", password_body))
                      .status,
                  403);
      }
    } else {
      EXPECT_EQ(settings_text(), "") << "nothing may be stored";
    }
    // The servers go before the state their routers use, as in TearDown. The settings file has to
    // go too, or the next start() would load this case's password and answer 409 where 204 is
    // expected.
    plain_.reset();
    tls_.reset();
    state_.reset();
    std::filesystem::remove(dir_ / "settings.json");
    StateFiles::SetUp();
  }
  if (!lan) GTEST_SKIP() << "no namespace for a LAN address; loopback cases ran";
}

TEST_F(AdminEndpoints, SetupFromLoopbackNeedsTheLoopbackByName) {
  start();
  // A page whose name was rebound to 127.0.0.1 reaches the server from
  // loopback, but under its own name.
  struct Case {
    std::string host;
    long status;
  };
  for (Transport t : {Transport::h1, Transport::h2c, Transport::h1_tls, Transport::h2_tls}) {
    for (const Case& c : std::vector<Case>{{"rebound.example", 403},
                                           {"rebound.example:" + std::to_string(plain_->port()), 403},
                                           {"127.0.0.2", 403},
                                           {"deskpc.local", 403}}) {
      SCOPED_TRACE(http::test::transport_name(t) + " " + c.host);
      auto r = call({.method = "POST", .target = "/api/admin/setup", .headers = {"Host: " + c.host},
                     .body = password_body, .transport = t});
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.headers.count("set-cookie"), 0u);
    }
  }
  EXPECT_EQ(settings_text(), "") << "nothing may be stored";
  // Written by hand so that the version and the Host line can be chosen freely, down to no Host
  // line at all. Connection: close is needed because exchange_from reads until the server hangs
  // up.
  auto setup_to = [&](const std::string& version, const std::string& host_field) {
    return exchange_from("127.0.0.1", "127.0.0.1", plain_->port(),
                         "POST /api/admin/setup " + version + "\r\n" + host_field +
                             "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(password_body.size()) + "\r\n\r\n" + password_body);
  };
  EXPECT_EQ(setup_to("HTTP/1.0", "").status, 403) << "no name at all";
  // The order of these lines matters. The name is matched without regard to case and with a port
  // allowed, so this one stores the password. [::1] is then accepted as a name too, but meets that
  // password and gets 409.
  EXPECT_EQ(setup_to("HTTP/1.1", "Host: LOCALHOST:46392\r\n").status, 204);
  EXPECT_EQ(setup_to("HTTP/1.1", "Host: [::1]\r\n").status, 409);
  EXPECT_EQ(setup_to("HTTP/1.1", "Host: rebound.example\r\n").status, 403) << "refused before the conflict";
}

// Each request is wrong in one or more ways, and the status tells which check spoke first. The
// type and form of the body come before the peer and the host name, and a stored password comes
// last.
TEST_F(AdminEndpoints, SetupRefusalsComeInTheirOrder) {
  const bool lan = add_lo_address("192.168.77.5/32");
  start();
  // The body is read before the peer is looked at.
  if (lan) {
    // This LAN peer would get 403 for a valid body, as the first test shows; the missing field is
    // reported instead.
    auto r = exchange_from("192.168.77.5", "192.168.77.5", plain_->port(), json_post("/api/admin/setup", "{}"));
    EXPECT_EQ(r.status, 422);
  }
  struct Case {
    std::string body;
    int status;
  };
  // A field that is missing or of the wrong type gives 422. Broken JSON, here a trailing comma,
  // gives 400, and so does a password that is too short: seven77 has seven bytes, one under the
  // minimum.
  for (const auto& c : std::vector<Case>{{"{}", 422},
                                         {R"({"password":1})", 422},
                                         {R"({"password":"x",})", 400},
                                         {R"({"password":"seven77"})", 400}}) {
    auto r = post("/api/admin/setup", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
  }
  EXPECT_EQ(settings_text(), "");
  // There is no Content-Type, and the host v is not a loopback name either. The 415 shows that the
  // type is checked before the name, which alone would give 403.
  std::string untyped = "POST /api/admin/setup HTTP/1.1\r\nHost: v\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(password_body.size()) + "\r\n\r\n" + password_body;
  EXPECT_EQ(exchange_from("127.0.0.1", "127.0.0.1", plain_->port(), untyped).status, 415);
  // Succeeds only if none of the requests above stored a password; otherwise it would be a 409.
  EXPECT_EQ(post("/api/admin/setup", password_body).status, 204);
}

// The minimum length counts bytes, not letters: four times é is four letters but eight bytes in
// UTF-8, so it passes.
TEST_F(AdminEndpoints, EightBytesOfTwoByteLettersAreEnough) {
  start();
  auto r = post("/api/admin/setup", "{\"password\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}");
  ASSERT_EQ(r.status, 204);
  auto stored = records::read_app_config(settings_text());
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->admin_password);
  EXPECT_EQ(stored->admin_password->salt.size(), 22u);
  // The Argon2id parameters are part of the stored text: version 19, 19456 KiB of memory, two
  // passes, one lane. A change to the hashing cost has to be made here as well.
  EXPECT_TRUE(stored->admin_password->digest.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(stored->admin_password->digest.find("\xc3\xa9"), std::string::npos);
  EXPECT_EQ(post("/api/admin/login", "{\"password\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}").status, 204);
}

TEST_F(AdminEndpoints, SignInOverEveryTransport) {
  start();
  EXPECT_EQ(post("/api/admin/login", password_body).status, 401) << "no password yet";
  std::string first = set_up_admin();
  // A set, so a repeated token would shrink it. One cookie from setup and one from each of the
  // four transports make the five expected below.
  std::set<std::string> cookies{first};
  for (auto t : {Transport::h1, Transport::h2c, Transport::h1_tls, Transport::h2_tls}) {
    SCOPED_TRACE(http::test::transport_name(t));
    // Differs from the right password only in the case of its last letter, so a comparison that
    // ignored case would let it in.
    auto wrong = call({.method = "POST", .target = "/api/admin/login", .body = R"({"password":"open sesamE"})",
                       .transport = t});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.headers.count("set-cookie"), 0u);
    auto ok = call({.method = "POST", .target = "/api/admin/login", .body = password_body, .transport = t});
    ASSERT_EQ(ok.status, 204);
    EXPECT_EQ(ok.body, "");
    cookies.insert(cookie_header(ok));
  }
  ASSERT_EQ(cookies.size(), 5u) << "every sign-in gets a token of its own";
  // Each of the five sessions is used over both a plain and a TLS connection, whichever it was
  // opened on. A session is thus not tied to its transport, and a later sign-in does not end an
  // earlier one.
  for (const auto& cookie : cookies) {
    for (auto t : {Transport::h1, Transport::h2_tls}) EXPECT_EQ(call({.target = "/api/settings", .headers = {cookie}, .transport = t}).status, 200);
  }
  EXPECT_EQ(get("/api/settings").status, 401);
}

// Three sessions are open when the password changes: first from setup, second which makes the
// change, and third. Afterwards only second may still work.
TEST_F(AdminEndpoints, PasswordChangeEndsEveryOtherSession) {
  start();
  std::string first = set_up_admin();
  std::string second = cookie_header(post("/api/admin/login", password_body));
  const std::string fresh = R"({"password":"a new password"})";

  EXPECT_EQ(post("/api/admin/password", fresh).status, 401);
  // A cookie of the right form, 64 characters from the allowed set, but never issued, so form
  // alone must not open a session.
  EXPECT_EQ(post("/api/admin/password", fresh, {"Cookie: velto_admin=" + std::string(64, 'A')}).status, 401);
  EXPECT_EQ(post("/api/admin/password", R"({"password":"short"})", {first}).status, 400);
  EXPECT_EQ(post("/api/admin/login", password_body).status, 204) << "a refused change stores nothing";

  std::string third = cookie_header(post("/api/admin/login", password_body));
  // Sent over HTTP/2 with TLS, though the session was opened over plain HTTP/1.1: it is the cookie
  // that picks the session to keep, not the connection.
  auto changed = call({.method = "POST", .target = "/api/admin/password", .headers = {second}, .body = fresh,
                       .transport = Transport::h2_tls});
  EXPECT_EQ(changed.status, 204);
  // The caller's token stays as it was, so there is no new cookie to send.
  EXPECT_EQ(changed.headers.count("set-cookie"), 0u);
  EXPECT_EQ(get("/api/settings", {second}).status, 200) << "the session that changed it stays";
  EXPECT_EQ(get("/api/settings", {first}).status, 401);
  EXPECT_EQ(get("/api/settings", {third}).status, 401);
  EXPECT_EQ(post("/api/admin/login", password_body).status, 401);
  EXPECT_EQ(post("/api/admin/login", fresh).status, 204);
}

// Six clients try to set the first password at the same moment. Checking for a stored password and
// storing one must act as a single step, or two of them could both be told 204.
TEST_F(AdminEndpoints, RacingSetupsHaveOneWinner) {
  start();
  constexpr int racers = 6;
  // Sized in advance, so each thread writes only its own element and nothing moves in memory. The
  // main thread reads them after the joins.
  std::vector<long> statuses(racers);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  // The PC gets only two hashes at once, whatever its address: a racer
  // turned away with 429 asks again, as a page would.
  for (int i = 0; i < racers; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      do {
        statuses[i] = exchange_from("127.0.0." + std::to_string(i + 2), "127.0.0.1", plain_->port(),
                                    json_post("/api/admin/setup", R"({"password":"racer number )" +
                                                                      std::to_string(i) + "\"}"))
                          .status;
      } while (statuses[i] == 429);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 204), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), racers - 1);
  auto stored = records::read_app_config(settings_text());
  ASSERT_TRUE(stored) << settings_text();
  EXPECT_TRUE(stored->admin_password);
  // Signing in with the winner's own password shows that the stored one is the one acknowledged
  // with 204, and that no loser overwrote it later.
  int winner = static_cast<int>(std::find(statuses.begin(), statuses.end(), 204) - statuses.begin());
  EXPECT_EQ(post("/api/admin/login", R"({"password":"racer number )" + std::to_string(winner) + "\"}").status, 204);
}

// The password may change in memory only once it is on disk. Both the first setup and a later
// change are made to fail, and a sign-in after each shows which password the server holds.
TEST_F(AdminEndpoints, FailedSaveIsAServerFault) {
  start();
  http::test::LogCapture log;
  // A directory where the settings file goes: the atomic replace fails.
  std::filesystem::create_directory(dir_ / "settings.json");
  EXPECT_EQ(post("/api/admin/setup", password_body).status, 500);
  EXPECT_EQ(log.with_message("failed to save administrator password").size(), 1u);
  EXPECT_EQ(post("/api/admin/login", password_body).status, 401) << "nothing stored in memory";
  // With the obstacle gone the same setup succeeds, so the failed try did not leave the server
  // believing that a password exists.
  std::filesystem::remove(dir_ / "settings.json");
  std::string cookie = set_up_admin();
  // The same obstacle again, now with a password in force. The running server keeps working from
  // its state, so taking the file away does not sign anyone out.
  std::filesystem::remove(dir_ / "settings.json");
  std::filesystem::create_directory(dir_ / "settings.json");
  EXPECT_EQ(post("/api/admin/password", R"({"password":"another one"})", {cookie}).status, 500);
  EXPECT_EQ(post("/api/admin/login", password_body).status, 204) << "the old password still holds";
  auto events = log.with_message("failed to save administrator password");
  // One event from the failed setup and one from the failed change; the successful setup between
  // them adds none.
  ASSERT_EQ(events.size(), 2u);
  // The record names the step; `error` the file that failed, `cause` the
  // system's reason.
  for (const auto& event : events) {
    EXPECT_EQ(log.field(event, "error"), "failed to write " + state_->config.path.string());
    // The system's text for EISDIR, which rename() gives when a file is to replace a directory.
    EXPECT_EQ(log.field(event, "cause"), "Is a directory");
  }
}

TEST_F(AdminEndpoints, FailedSignInsAreThrottledPerAddressAndLogged) {
  // Two addresses, one to be throttled and one to show that its neighbour is not. Loopback peers
  // cannot stand in for them, since the PC is treated differently.
  const bool lan = add_lo_address("192.168.77.6/32") && add_lo_address("192.168.77.7/32");
  if (!lan) GTEST_SKIP() << "cannot add addresses to lo";
  start();
  set_up_admin();
  http::test::LogCapture log;
  auto login_from = [&](const std::string& from, const std::string& password) {
    return exchange_from(from, "127.0.0.1", plain_->port(),
                         json_post("/api/admin/login", R"({"password":")" + password + "\"}"));
  };
  // Five wrong guesses are still answered with 401. The fifth starts the wait, so the sixth
  // request meets 429.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(login_from("192.168.77.6", "guess").status, 401) << i;
  auto failures = log.with_message("administrator sign-in failed");
  ASSERT_EQ(failures.size(), 5u);
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i].level, log::Level::warn);
    EXPECT_EQ(log.field(failures[i], "peer"), "192.168.77.6");
    // The count in each record includes the failure it reports, so the five records read 1 to 5.
    EXPECT_EQ(log.field(failures[i], "failures"), std::to_string(i + 1));
  }
  // Now the address waits, whatever it sends; the others do not.
  auto waiting = login_from("192.168.77.6", admin_password);
  EXPECT_EQ(waiting.status, 429);
  EXPECT_NE(waiting.head.find("\r\nretry-after: 1"), std::string::npos) << waiting.head;
  // What tells it from the hashing lane's 429, which has no body.
  EXPECT_EQ(waiting.body, "too many failed sign-ins");
  // If refused tries counted as failures, a client that kept asking would lengthen its own wait.
  EXPECT_EQ(log.with_message("administrator sign-in failed").size(), 5u) << "a refused try is no failure";
  EXPECT_EQ(login_from("192.168.77.7", admin_password).status, 204);
  EXPECT_EQ(login_from("127.0.0.1", admin_password).status, 204);
  EXPECT_EQ(call({.method = "POST", .target = "/api/admin/login", .body = password_body, .transport = Transport::h2c})
                .status,
            204);

  // Once the wait is over, a success ends the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(login_from("192.168.77.6", admin_password).status, 204);
  EXPECT_EQ(login_from("192.168.77.6", "guess").status, 401);
  // The count starts over after the success: this is failure 1, where a count carried on would say
  // 6.
  EXPECT_EQ(log.field(log.with_message("administrator sign-in failed").back(), "failures"), "1");
}

// Guesses from many addresses share one budget: past it they are refused
// unhashed with the budget's wait, while the PC itself still signs in.
TEST_F(AdminEndpoints, GuessesFromManyAddressesShareOneBudgetAndThePcStillSignsIn) {
  std::vector<std::string> addresses;
  for (int i = 1; i <= 4; ++i) {
    addresses.push_back("192.168.78." + std::to_string(i));
    if (!add_lo_address(addresses.back() + "/32")) GTEST_SKIP() << "cannot add addresses to lo";
  }
  // The budget's clock stands still: the hashes may take any time.
  const auto now = std::chrono::steady_clock::now();
  // Has to be set before start(), which hands the clock to the state. The time is captured by
  // value, so each call gives the same instant and no place in the budget comes back during the
  // test.
  clock_ = [now] { return now; };
  start();
  set_up_admin();
  // A budget of two, refilled once a minute.
  state_->admin.throttle = std::make_shared<admission::SigninThrottle>(
      admission::ThrottleLimits{.shared_burst = 2, .shared_interval = std::chrono::milliseconds(60'000)});
  http::test::LogCapture log;
  auto login_from = [&](const std::string& from, const std::string& password) {
    return exchange_from(from, "127.0.0.1", plain_->port(),
                         json_post("/api/admin/login", R"({"password":")" + password + "\"}"));
  };
  // These two use up the budget of two. They come from different addresses with one failure each,
  // so the limit per address plays no part in the refusals that follow.
  EXPECT_EQ(login_from(addresses[0], "guess").status, 401);
  EXPECT_EQ(login_from(addresses[1], "guess").status, 401);
  for (std::size_t i = 2; i < addresses.size(); ++i) {
    auto refused = login_from(addresses[i], "guess");
    EXPECT_EQ(refused.status, 429) << addresses[i];
    // Until the first place comes back: a minute after the first guess.
    std::smatch wait;
    ASSERT_TRUE(std::regex_search(refused.head, wait, std::regex("\r\nretry-after: (\\d+)\r\n"))) << refused.head;
    // Exactly the full interval: 60,000 ms for one place and no time passed on the frozen clock
    // leave 60 seconds.
    EXPECT_EQ(std::stoi(wait[1]), 60);
    EXPECT_EQ(refused.body, "too many failed sign-ins");
  }
  EXPECT_EQ(log.with_message("administrator sign-in failed").size(), 2u) << "refused tries are not hashed";
  // Done while the budget is still empty, so the PC cannot be locked out by guesses from the
  // network.
  EXPECT_EQ(login_from("127.0.0.1", admin_password).status, 204);
  EXPECT_EQ(login_from(addresses[3], admin_password).status, 429) << "the LAN waits, the right password too";
}

}  // namespace
}  // namespace velto::api::testing
