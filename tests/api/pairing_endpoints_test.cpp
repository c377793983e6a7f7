// Pairing claims, access, status and reset over real connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/pairing.hpp"
#include "auth/device_owners.hpp"
#include "config/settings_store.hpp"
#include "profile/profile_store.hpp"
#include "records/settings.hpp"

namespace velto::api::testing {
namespace {

// Both credentials have 40 bytes, above the 32 that a claim needs, so a refusal of either one is
// about ownership and not about length.
const std::string phone(40, 'p');
const std::string other(40, 'o');

std::string owner(const std::string& credential) { return "X-Velto-Owner: " + credential; }

// Adds two views of settings.json on disk to the API fixture: who owns which device, and whether
// the file was replaced. The tests use them beside the HTTP answers, because an answer alone does
// not show what was stored.
class PairingEndpoints : public ApiTest {
 protected:
  // Parses the file anew on each call. Unreadable settings add a test failure before the empty map
  // is returned, so a check that expects no owners cannot pass on a broken file.
  std::map<std::string, std::string> stored_owners() {
    auto stored = records::read_app_config(settings_text());
    EXPECT_TRUE(stored) << settings_text();
    return stored ? stored->device_owners : std::map<std::string, std::string>{};
  }
  // A save that puts a new file in place changes the inode even if the text stays the same, which
  // comparing the text would miss. 0 means that stat failed.
  ino_t settings_inode() {
    struct stat st {};
    return ::stat((dir_ / "settings.json").c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// The steps share one server and run in order: later rows rely on the owner an earlier row has
// set, so moving one changes the expected statuses.
TEST_F(PairingEndpoints, ClaimThenAccess) {
  start();
  struct Step {
    std::string request;  // method and path
    std::string credential;
    int status;
  };
  // The suffixes -screen and -avatar lead to the base device: claiming cam2-screen makes the
  // credential the owner of cam2, and the owner of cam1 has access to cam1-screen. The id
  // %25%25%20 decodes to two percent signs and a space, which leaves nothing usable and so becomes
  // "default".
  const std::vector<Step> steps = {
      {"GET /api/pairing/cam1/access", phone, 403},               // nobody owns it yet
      {"POST /api/pairing/cam1/claim", std::string(31, 'p'), 403},  // too short
      {"POST /api/pairing/cam1/claim", "", 403},
      {"POST /api/pairing/cam1/claim", std::string(32, 'p'), 204},
      {"POST /api/pairing/cam1/claim", std::string(32, 'p'), 204},  // the owner again
      {"POST /api/pairing/cam1/claim", phone, 403},                 // anyone else
      {"GET /api/pairing/cam1/access", std::string(32, 'p'), 204},
      {"GET /api/pairing/cam1-screen/access", std::string(32, 'p'), 204},
      {"GET /api/pairing/cam1-avatar/access", std::string(32, 'p'), 204},
      {"GET /api/pairing/cam1/access", phone, 403},
      {"GET /api/pairing/cam1/access", std::string(31, 'p') + "P", 403},
      {"GET /api/pairing/cam1/access", std::string(32, 'p') + "\xc3\xa9", 403},
      // A credential is used as sent, inner spaces and tabs included.
      {"POST /api/pairing/cam2-screen/claim", "a  b\tc " + other, 204},
      {"GET /api/pairing/cam2/access", "a  b\tc " + other, 204},
      {"GET /api/pairing/cam2/access", "a b\tc " + other, 403},
      // Ids made only of other characters act on "default".
      {"POST /api/pairing/%25%25%20/claim", phone, 204},
      {"GET /api/pairing/default/access", phone, 204},
  };
  for (const auto& s : steps) {
    // Splits at the first space: "GET /api/pairing/cam1/access" gives the method "GET" and the
    // rest as target.
    auto space = s.request.find(' ');
    auto r = call({.method = s.request.substr(0, space), .target = s.request.substr(space + 1),
                   .headers = {owner(s.credential)}});
    EXPECT_EQ(r.status, s.status) << s.request << " with " << s.credential.size() << " bytes";
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(get("/api/pairing/cam1/access").status, 403) << "no header at all";
  auto owners = stored_owners();
  // Comparing the whole map also proves that no refused claim left an entry. The values are
  // digests of the credentials, under the base ids.
  EXPECT_EQ(owners, (std::map<std::string, std::string>{{"cam1", auth::owner_token_digest(std::string(32, 'p'))},
                                                        {"cam2", auth::owner_token_digest("a  b\tc " + other)},
                                                        {"default", auth::owner_token_digest(phone)}}));
}

TEST_F(PairingEndpoints, RepeatedClaimWritesNothing) {
  start();
  ASSERT_EQ(post("/api/pairing/cam/claim", std::nullopt, {owner(phone)}).status, 204);
  // Taken after the first claim, which must have written the file; the assertion below keeps a
  // failed stat from making 0 equal 0.
  auto before = settings_inode();
  ASSERT_NE(before, 0u);
  EXPECT_EQ(post("/api/pairing/cam/claim", std::nullopt, {owner(phone)}).status, 204);
  EXPECT_EQ(settings_inode(), before) << "the file was replaced";
}

TEST_F(PairingEndpoints, StatusAndResetNeedTheAdministrator) {
  start();
  std::string admin = set_up_admin();
  ASSERT_EQ(post("/api/pairing/cam/claim", std::nullopt, {owner(phone)}).status, 204);
  // The empty string stands for sending no cookie header at all. The others are a wrong session
  // value and an unrelated cookie with bytes outside ASCII.
  for (const std::string cookie : {"", "Cookie: velto_admin=nope", "Cookie: x=\xc3\xa9"}) {
    std::vector<std::string> h;
    if (!cookie.empty()) h.push_back(cookie);
    EXPECT_EQ(get("/api/pairing/cam/status", h).status, 401);
    EXPECT_EQ(post("/api/pairing/cam/reset", std::nullopt, h).status, 401);
  }
  // Access and claim do not care for the cookie.
  EXPECT_EQ(get("/api/pairing/cam/access", {owner(phone), admin}).status, 204);
  // Being the administrator does not let a claim take over an owned device; the owner has to be
  // reset first.
  EXPECT_EQ(post("/api/pairing/cam/claim", std::nullopt, {owner(other), admin}).status, 403);

  auto paired = get("/api/pairing/cam-screen/status", {admin});
  EXPECT_EQ(paired.status, 200);
  EXPECT_EQ(paired.headers["content-type"], "application/json");
  EXPECT_EQ(paired.body, R"({"paired":true})");
  EXPECT_EQ(get("/api/pairing/cam2/status", {admin}).body, R"({"paired":false})");

  // Reset through the avatar source frees the base device, which the status of cam and the empty
  // registry then confirm.
  EXPECT_EQ(post("/api/pairing/cam-avatar/reset", std::nullopt, {admin}).status, 204);
  EXPECT_EQ(get("/api/pairing/cam/status", {admin}).body, R"({"paired":false})");
  EXPECT_TRUE(stored_owners().empty());
  EXPECT_EQ(post("/api/pairing/cam/reset", std::nullopt, {admin}).status, 204) << "no owner is fine";
  EXPECT_EQ(post("/api/pairing/cam/claim", std::nullopt, {owner(other)}).status, 204) << "free again";
}

// Eight threads claim the same device with different credentials. Checking and storing an owner
// must be one step, or two racers could both find the device free and both get 204.
TEST_F(PairingEndpoints, RacingClaimsHaveOneWinner) {
  start();
  constexpr int racers = 8;
  // Sized beforehand, so that each thread writes its own element without a lock; the results are
  // read only after the joins.
  std::vector<long> statuses(racers);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < racers; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // The credential carries the racer's number as a letter: racer 0 sends 40 times 'a', racer 2
      // sends 40 times 'c'. The stored digest can thus be matched to the thread that got 204.
      statuses[i] = post("/api/pairing/shared-screen/claim", std::nullopt,
                         {owner(std::string(40, static_cast<char>('a' + i)))})
                        .status;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Fatal on purpose: without a 204 the search below would return the end, and the index of the
  // winner would be meaningless.
  ASSERT_EQ(std::count(statuses.begin(), statuses.end(), 204), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), racers - 1);
  int winner = static_cast<int>(std::find(statuses.begin(), statuses.end(), 204) - statuses.begin());
  EXPECT_EQ(stored_owners(), (std::map<std::string, std::string>{
                                 {"shared", auth::owner_token_digest(std::string(40, static_cast<char>('a' + winner)))}}));
}

TEST_F(PairingEndpoints, OwnedDevicesAreBounded) {
  // Fills the registry to its limit directly and before start(), since going through the claim
  // route would meet the pace for made-up ids long before the limit could matter.
  ASSERT_TRUE(config::update_settings(config_, [](records::AppConfig& c) {
    for (std::size_t i = 0; i < max_owned_devices; ++i) c.device_owners["dev" + std::to_string(i)] = auth::owner_token_digest(phone);
    return config::Change::save;
  }));
  start();
  auto before = settings_text();
  // The credential already owns every device here, which does not help: the limit counts devices,
  // and the new id would be one more.
  auto full = post("/api/pairing/newcomer/claim", std::nullopt, {owner(phone)});
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, "");
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(post("/api/pairing/dev7/claim", std::nullopt, {owner(phone)}).status, 204) << "owners keep working";
  EXPECT_EQ(get("/api/pairing/dev7-screen/access", {owner(phone)}).status, 204);
  EXPECT_EQ(post("/api/pairing/dev7/claim", std::nullopt, {owner(other)}).status, 403);
  std::string admin = set_up_admin();
  // One reset makes room for exactly one device, so the newcomer refused with 409 above is now
  // accepted.
  ASSERT_EQ(post("/api/pairing/dev7/reset", std::nullopt, {admin}).status, 204);
  EXPECT_EQ(post("/api/pairing/newcomer/claim", std::nullopt, {owner(phone)}).status, 204);
}

// Each claim of a made-up id rewrites settings.json: one exact address gets
// a burst, then 429 with Retry-After and nothing written; what needs no
// write is not counted, and other addresses keep their own burst, also a
// neighbour in the same IPv6 /64.
TEST_F(PairingEndpoints, ClaimsOfMadeUpIdsArePacedPerExactAddress) {
  // The pace's clock stands still: the burst's writes may take any time.
  const auto now = std::chrono::steady_clock::now();
  // Replaced before start(), so the server's pace reads the frozen time and no slot comes back
  // while the burst is being written.
  clock_ = [now] { return now; };
  // When the first address cannot be added the second is not tried, and the IPv6 half of the test
  // is left out.
  const bool neighbours = add_lo_address("fd00:77::2/128") && add_lo_address("fd00:77::3/128");
  start();
  // Sends a raw request from a chosen local address, because the pace depends on the sender's
  // address. A colon marks IPv6 and selects ::1 as the destination, since both ends must be of the
  // same family.
  auto claim_from = [&](const std::string& local, const std::string& device, const std::string& credential) {
    const bool v6 = local.find(':') != std::string::npos;
    return exchange_from(local, v6 ? "::1" : "127.0.0.1", plain_->port(),
                         "POST /api/pairing/" + device + "/claim HTTP/1.1\r\nHost: x\r\nX-Velto-Owner: " + credential +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  // This claim stores a new made-up id and so takes the first slot of the burst; the loop that
  // uses up the rest therefore starts at 1.
  ASSERT_EQ(claim_from("127.0.0.2", "kept", phone).status, 204);
  // Ten refusals in all, five for the wrong owner and five for a credential of 8 bytes. If they
  // were counted, the burst below would end early and its assertion would fail.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(claim_from("127.0.0.2", "kept", other).status, 403) << "refused claims are not counted";
    EXPECT_EQ(claim_from("127.0.0.2", "kept", std::string(8, 'x')).status, 403);
  }
  for (std::size_t i = 1; i < claim_burst; ++i) {
    ASSERT_EQ(claim_from("127.0.0.2", "made-up-" + std::to_string(i), phone).status, 204) << i;
  }
  auto before = settings_text();
  auto paced = claim_from("127.0.0.2", "one-more", phone);
  EXPECT_EQ(paced.status, 429);
  EXPECT_NE(paced.head.find("\r\nretry-after: 1\r\n"), std::string::npos) << paced.head;
  EXPECT_EQ(paced.body, "");
  EXPECT_EQ(settings_text(), before) << "nothing written";

  // The burst is used up at this point, so 204 can only mean that a repeated claim is answered
  // without asking the pace.
  EXPECT_EQ(claim_from("127.0.0.2", "kept", phone).status, 204) << "the owner's claim again writes nothing";
  EXPECT_EQ(claim_from("127.0.0.3", "one-more", phone).status, 204) << "another address";
  EXPECT_EQ(post("/api/pairing/pc-own/claim", std::nullopt, {owner(phone)}).status, 204);

  // Skips only here, after the IPv4 checks have run.
  if (!neighbours) GTEST_SKIP() << "cannot add IPv6 addresses to lo";
  // Starts at 0, unlike the IPv4 loop, because this address has not claimed anything yet.
  for (std::size_t i = 0; i < claim_burst; ++i) {
    ASSERT_EQ(claim_from("fd00:77::2", "v6-made-up-" + std::to_string(i), phone).status, 204) << i;
  }
  EXPECT_EQ(claim_from("fd00:77::2", "v6-one-more", phone).status, 429);
  EXPECT_EQ(claim_from("fd00:77::3", "v6-one-more", phone).status, 204) << "a neighbour in the same /64";
}

// A source a profile names is never paced: a neighbour's flood of made-up
// ids cannot delay the phone of a camera the PC asks for.
TEST_F(PairingEndpoints, ClaimsOfConfiguredIdsAreNeverPaced) {
  // The pace's clock stands still: the burst's writes may take any time.
  const auto now = std::chrono::steady_clock::now();
  clock_ = [now] { return now; };
  // The camera must be in the profile before the claims come, since its id being named there is
  // what exempts desk-phone from the pace.
  ASSERT_TRUE(profile::save_camera(profiles_, "default", [] {
                auto camera = profile::default_camera();
                camera.id = camera.name = "desk-phone";
                return camera;
              }()).value());
  start();
  auto claim_from = [&](const std::string& local, const std::string& device, const std::string& credential) {
    return exchange_from(local, "127.0.0.1", plain_->port(),
                         "POST /api/pairing/" + device + "/claim HTTP/1.1\r\nHost: x\r\nX-Velto-Owner: " + credential +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  // Uses up the burst of the very address that claims desk-phone afterwards. From a fresh address
  // that claim would pass anyway and prove nothing.
  for (std::size_t i = 0; i < claim_burst; ++i) {
    ASSERT_EQ(claim_from("127.0.0.2", "flood-" + std::to_string(i), other).status, 204) << i;
  }
  ASSERT_EQ(claim_from("127.0.0.2", "flood-more", other).status, 429);
  EXPECT_EQ(claim_from("127.0.0.2", "desk-phone", phone).status, 204);
  EXPECT_EQ(claim_from("127.0.0.2", "default-screen", phone).status, 204) << "the source of the routes without an id";
  // The claim for default-screen is stored under "default", so the exemption applies to the base
  // id as well.
  EXPECT_EQ(stored_owners().at("desk-phone"), auth::owner_token_digest(phone));
  EXPECT_EQ(stored_owners().at("default"), auth::owner_token_digest(phone));
}

// The gate answers on the worker whatever needs no write, and paces made-up
// ids by exact address.
TEST_F(PairingEndpoints, TheGateAnswersWhatNeedsNoWriteAndPacesMadeUpIdsByExactAddress) {
  start();
  // The pace reads this variable by reference, so adding to it moves the time forward without
  // sleeping.
  auto now = std::chrono::steady_clock::now();
  // Separate from the pace inside the running server: claims sent over HTTP in this test do not
  // use up slots here.
  ClaimPacing pacing([&] { return now; });
  http::Headers headers;
  headers.add("x-velto-owner", phone);
  // An empty result lets the claim go on to its write, while a response is the final answer. The
  // gate itself stores nothing, so the made-up ids stay free however often they are asked for.
  auto gate = [&](const std::string& address, const std::string& device) {
    return pairing_claim_gate(*state_, pacing, headers, http::PeerAddress(boost::asio::ip::make_address(address), 1),
                              device);
  };
  for (std::size_t i = 0; i < claim_burst; ++i) EXPECT_EQ(gate("fd00::2", "made-up-" + std::to_string(i)), std::nullopt);
  auto paced = gate("fd00::2", "made-up-more");
  ASSERT_TRUE(paced);
  EXPECT_EQ(paced->status, 429u);
  EXPECT_EQ(paced->headers.find("retry-after"), "1");
  EXPECT_EQ(gate("fd00::2", "default"), std::nullopt) << "a configured id passes";
  EXPECT_EQ(gate("fd00::3", "made-up-more"), std::nullopt) << "a neighbour in the same /64";
  // One interval gives back a single slot, which the next call takes at once. The address has none
  // left for the checks that follow.
  now += claim_interval;
  EXPECT_EQ(gate("fd00::2", "made-up-more"), std::nullopt) << "one more a second";

  // Claimed over HTTP to put a real owner in the registry. The gate then answers the repeat with
  // 204 although fd00::2 has no slot left.
  ASSERT_EQ(post("/api/pairing/kept/claim", std::nullopt, {owner(phone)}).status, 204);
  auto repeated = gate("fd00::2", "kept");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->status, 204u);
  http::Headers stranger;
  stranger.add("x-velto-owner", other);
  // Comes from an address with an unused burst, so the refusal rests on the other credential
  // alone.
  auto taken = pairing_claim_gate(*state_, pacing, stranger,
                                  http::PeerAddress(boost::asio::ip::make_address("fd00::9"), 1), "kept");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 403u);
}

// A host that takes a fresh address whenever one is paced meets the pace
// of every stranger address together; a configured id and the PC still
// pass, and the address refused there keeps its own burst.
TEST_F(PairingEndpoints, MadeUpIdsArePacedForEveryAddressTogether) {
  start();
  auto now = std::chrono::steady_clock::now();
  ClaimPacing pacing([&] { return now; });
  http::Headers headers;
  headers.add("x-velto-owner", phone);
  auto gate = [&](const std::string& address, const std::string& device) {
    return pairing_claim_gate(*state_, pacing, headers, http::PeerAddress(boost::asio::ip::make_address(address), 1),
                              device);
  };
  // Gives each number its own address: 1234 becomes fd00:6::1:234. The decimal digits are read as
  // hexadecimal groups, which changes their value but keeps them distinct.
  auto address = [](std::size_t i) { return "fd00:6::" + std::to_string(i / 1000) + ":" + std::to_string(i % 1000); };
  // One claim for each address leaves every single burst almost untouched, so only the shared pace
  // can be what refuses the next one.
  for (std::size_t i = 0; i < claim_burst_together; ++i) {
    ASSERT_EQ(gate(address(i), "made-up-" + std::to_string(i)), std::nullopt) << i;
  }
  auto paced = gate("fd00:7::1", "one-more");
  ASSERT_TRUE(paced);
  EXPECT_EQ(paced->status, 429u);
  EXPECT_EQ(paced->headers.find("retry-after"), "1");
  EXPECT_EQ(gate("fd00:7::2", "default"), std::nullopt) << "a configured id is never paced";
  // The standing passed along with this address is what takes the claim out of the strangers'
  // pace, which is still used up at this moment.
  const auto pc = http::PeerAddress(boost::asio::ip::make_address("127.0.0.1"), 1);
  EXPECT_EQ(pairing_claim_gate(*state_, pacing, headers, pc, "the-pcs-own", admission::Standing::pc), std::nullopt)
      << "strangers never pace the PC";
  now += claim_interval_together;
  EXPECT_EQ(gate("fd00:7::1", "one-more"), std::nullopt) << "the next one for all of them";
  EXPECT_TRUE(gate("fd00:7::3", "and-another")) << "and only one";
  // Moves on far enough for the shared pace to admit claim_burst more claims. The loop below needs
  // one fewer, so only the address's own pace could stop it.
  now += claim_interval_together * static_cast<long>(claim_burst);
  // Starts at 1 because "one-more" has already been admitted from this address. Had the refusal
  // before that been counted too, the last round would fail.
  for (std::size_t i = 1; i < claim_burst; ++i) {
    EXPECT_EQ(gate("fd00:7::1", "its-own-" + std::to_string(i)), std::nullopt) << "its own burst, " << i;
  }
}

// Made-up claims waiting for their write hold no lane thread: one job takes
// every claim waiting and stores them with one write, and a PC job queued
// after them is served first. Past the bound of waiting claims: 503.
TEST_F(PairingEndpoints, OneWriteStoresEveryMadeUpClaimWaitingAndHoldsNoThread) {
  start();
  using admission::Lane;
  // With a single thread the jobs run one after the other, so the recorded order is the order in
  // which the lane chose them.
  Lane lane(admission::LaneLimits{.threads = 1, .max_jobs = 64});
  auto writer = std::make_shared<ClaimWriter>(state_);
  const auto pc = admission::Holder::of(boost::asio::ip::make_address("127.0.0.1"));
  std::promise<void> release;
  // Occupies the only thread so that everything after it has to queue. The wait ends after 20
  // seconds at the latest, so a failed assertion further down cannot block the lane forever. A
  // shared future keeps the job copyable.
  ASSERT_EQ(lane.post(pc, [held = release.get_future().share()] {
              held.wait_for(std::chrono::seconds(20));
              return Lane::Then{};
            }),
            Lane::Admission::taken);
  while (lane.queued() != 0) std::this_thread::yield();  // it runs
  // Guards order and answers: the refused claim is noted on this thread while submitting, the
  // others on the lane's thread.
  std::mutex mutex;
  std::vector<std::string> order;
  std::map<std::string, unsigned> answers;
  std::promise<void> all_answered;
  // One claim more than may wait, so exactly the last one submitted is refused.
  const std::size_t claims = made_up_claims_waiting + 1;
  auto note = [&](const std::string& what, unsigned status) {
    std::lock_guard lock(mutex);
    order.push_back(what);
    answers[what] = status;
    // Counts different devices, so the promise is fulfilled once, when the last claim has its
    // answer. The PC job writes to order only and does not count here.
    if (answers.size() == claims) all_answered.set_value();
  };
  for (std::size_t i = 0; i < claims; ++i) {
    const std::string device = "made-up-" + std::to_string(i);
    // The device is captured by copy, because the answer may come after this round of the loop has
    // ended.
    writer->submit(lane, device, phone, [&, device](http::Response r) { note(device, r.status); });
  }
  EXPECT_EQ(lane.queued(), 1u) << "one write job for all of them";
  // Queued behind the shared write job, yet expected to run before it: the lane picks by class and
  // not by arrival.
  ASSERT_EQ(lane.post(pc,
                      [&] {
                        std::lock_guard lock(mutex);
                        order.push_back("pc");
                        return Lane::Then{};
                      }),
            Lane::Admission::taken);
  const std::string beyond = "made-up-" + std::to_string(claims - 1);
  {
    // The lock is held for this block only; keeping it while waiting below would stop the lane's
    // thread from noting its answers.
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers[beyond], 503u) << "past the waiting bound, at once";
  }
  release.set_value();
  ASSERT_EQ(all_answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // After the join no other thread touches order and answers, so the checks below read them
  // without the lock.
  lane.join();
  // Entry 0 is the claim refused with 503 during submission. Entry 1 must be the PC job, ahead of
  // every claim stored by the write.
  EXPECT_EQ(order[1], "pc") << "after the refused one, before the write";
  auto stored = stored_owners();
  // Stops one short of the total to leave out the refused claim, which must not appear in the file
  // either.
  for (std::size_t i = 0; i + 1 < claims; ++i) {
    const std::string device = "made-up-" + std::to_string(i);
    EXPECT_EQ(answers[device], 204u) << device;
    EXPECT_TRUE(stored.contains(device)) << device;
  }
  EXPECT_FALSE(stored.contains(beyond));
}

// A made-up id claimed by the PC or a known client is a job at its own
// class's turn: it never waits for the strangers' shared write.
TEST_F(PairingEndpoints, MadeUpClaimsOfThePcOrAKnownClientAreNotQueuedBehindStrangers) {
  start();
  using admission::Lane;
  http::RouteHandlers handlers;
  bind_pairing_routes(handlers, state_);
  // Takes the handler from the bound routes instead of using a ClaimWriter directly, since the
  // handler's choice between the shared write and a job of its own is what is tested.
  const http::LaterHandler* claim = handlers.find_later("post_pairing_claim");
  ASSERT_NE(claim, nullptr);
  Lane lane(admission::LaneLimits{.threads = 1, .max_jobs = 64});
  std::promise<void> release;
  // Holds the only thread until all three claims are queued; otherwise the first one could finish
  // before the others arrive and the order would say nothing.
  ASSERT_EQ(lane.post(admission::Holder::of(boost::asio::ip::make_address("127.0.0.1")),
                      [held = release.get_future().share()] {
                        held.wait_for(std::chrono::seconds(20));
                        return Lane::Then{};
                      }),
            Lane::Admission::taken);
  while (lane.queued() != 0) std::this_thread::yield();  // it runs

  std::mutex mutex;
  std::vector<std::string> order;
  std::map<std::string, unsigned> answers;
  struct Claimant {
    std::string device;
    std::string address;
    admission::Standing standing;
    std::string identity;
  };
  // The stranger is submitted first and expected last, so serving the claims simply by arrival
  // would fail the test.
  const Claimant claimants[] = {
      {"made-up-stranger", "192.168.1.50", admission::Standing::stranger, ""},
      {"made-up-pc", "127.0.0.1", admission::Standing::pc, ""},
      {"made-up-known", "192.168.1.51", admission::Standing::known, "session:known"},
  };
  for (const auto& c : claimants) {
    http::Request request;
    request.method = "POST";
    request.target = "/api/pairing/" + c.device + "/claim";
    request.headers.add("x-velto-owner", c.device + std::string(40, 'c'));
    request.peer = {boost::asio::ip::make_address(c.address), 50000};
    // No connection exists here, so the standing and the identity are set by hand; together with
    // the peer address they decide whose turn the claim waits for.
    request.standing = c.standing;
    request.identity = c.identity;
    (*claim)(request, {}, lane, [&, device = c.device](http::Response r) {
      std::lock_guard lock(mutex);
      order.push_back(device);
      answers[device] = r.status;
    });
  }
  release.set_value();
  // The full order is compared right afterwards, so the join has to return only once the queued
  // claims have been answered.
  lane.join();
  EXPECT_EQ(order, (std::vector<std::string>{"made-up-pc", "made-up-known", "made-up-stranger"}));
  auto stored = stored_owners();
  for (const auto& c : claimants) {
    EXPECT_EQ(answers[c.device], 204u) << c.device;
    EXPECT_TRUE(stored.contains(c.device)) << c.device;
  }
}

// Makes saving impossible while the server runs and checks that a failed claim or reset leaves
// both the owners in memory and the old file as they were.
TEST_F(PairingEndpoints, FailedSavesChangeNothing) {
  start();
  std::string admin = set_up_admin();
  ASSERT_EQ(post("/api/pairing/kept/claim", std::nullopt, {owner(phone)}).status, 204);
  auto saved = settings_text();
  // A directory in the file's place makes the write fail for root too, which taking away
  // permissions would not. The real file is set aside for the comparison at the end.
  std::filesystem::rename(dir_ / "settings.json", dir_ / "saved.json");
  std::filesystem::create_directory(dir_ / "settings.json");
  // Starts capturing after the successful claim, so the messages counted below belong to the two
  // failed saves.
  http::test::LogCapture log;
  EXPECT_EQ(post("/api/pairing/fresh/claim", std::nullopt, {owner(phone)}).status, 500);
  EXPECT_EQ(post("/api/pairing/kept/reset", std::nullopt, {admin}).status, 500);
  // The record names the step; `error` the file that failed, `cause` the
  // system's reason.
  for (const char* message : {"failed to save device owner", "failed to reset device owner"}) {
    auto events = log.with_message(message);
    ASSERT_EQ(events.size(), 1u) << message;
    EXPECT_EQ(log.field(events[0], "error"), "failed to write " + state_->config.path.string()) << message;
    EXPECT_EQ(log.field(events[0], "cause"), "Is a directory") << message;
  }
  // Memory kept what the file held.
  EXPECT_EQ(get("/api/pairing/kept/access", {owner(phone)}).status, 204);
  // The failed claim must not leave an owner in memory either, or the phone would have access
  // until a restart and then lose it.
  EXPECT_EQ(get("/api/pairing/fresh/status", {admin}).body, R"({"paired":false})");
  // Removing works only on an empty directory, so this also fails if a save left something inside.
  std::filesystem::remove(dir_ / "settings.json");
  std::filesystem::rename(dir_ / "saved.json", dir_ / "settings.json");
  EXPECT_EQ(settings_text(), saved);
}

TEST_F(PairingEndpoints, HostileIds) {
  start();
  std::string admin = set_up_admin();
  struct Case {
    std::string id;
    int claim;
  };
  // The ids are cleaned before they become keys, and the length limit is met exactly once at the
  // bound and once a byte beyond it. Both kinds of refusal differ: 400 comes before the claim
  // handler, 403 from the claim itself.
  for (const auto& c : std::vector<Case>{{"%FF", 400},              // not UTF-8: the route layer refuses
                                         {"a%2Fb", 204},            // "a/b" is cleaned to "a-b"
                                         {"%C3%A9t%C3%A9", 204},    // "été" -> "-t-" -> "t"
                                         {std::string(auth::max_claimed_id_bytes, 'x'), 204},
                                         // every claim rewrites the registry: no ids of any length
                                         {std::string(auth::max_claimed_id_bytes + 1, 'x'), 403},
                                         // longer than any route takes: refused before the handler
                                         {std::string(4000, 'x'), 400}}) {
    auto r = post("/api/pairing/" + c.id + "/claim", std::nullopt, {owner(phone)});
    EXPECT_EQ(r.status, c.claim) << c.id.substr(0, 20);
  }
  auto owners = stored_owners();
  EXPECT_TRUE(owners.count("a-b"));
  EXPECT_TRUE(owners.count("t"));
  EXPECT_TRUE(owners.count(std::string(auth::max_claimed_id_bytes, 'x')));
  // Three of the six ids were accepted, so a fourth entry would mean that a refused id was stored
  // after all.
  EXPECT_EQ(owners.size(), 3u);
}

}  // namespace
}  // namespace velto::api::testing
