#include "auth/device_owners.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"

namespace velto::auth {
namespace {

class DeviceOwnersTest : public ::testing::Test {
 protected:
  DeviceOwnersTest() : owners{config::load_settings({}).value().store} {}

  bool claim(std::string_view device, std::string_view credential) {
    return claim_device_owner(owners, device, credential).value();
  }
  bool verify(std::string_view device, std::string_view credential) {
    return verify_device_owner(owners, device, credential).value();
  }
  std::optional<std::string> stored(std::string_view device) {
    return device_owner_hash(owners, device).value();
  }
  const std::filesystem::path& file() const { return owners.config.path; }

  testing::TempFolder temp;
  DeviceOwners owners;
  const std::string alice = std::string(32, 'a');
  const std::string bob = std::string(72, 'b');
};

TEST_F(DeviceOwnersTest, AClaimNeedsThirtyTwoBytesAndStoresOnlyTheDigest) {
  EXPECT_FALSE(claim("desk", std::string(31, 'a')));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(stored("desk"), std::nullopt);

  EXPECT_TRUE(claim("desk", alice));
  EXPECT_EQ(stored("desk"), owner_token_digest(alice));
  EXPECT_EQ(owner_token_digest(alice).size(), 64u);
  EXPECT_EQ(owner_token_digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string text = testing::read_file(file());
  EXPECT_NE(text.find("\"desk\": \"" + owner_token_digest(alice) + "\""), std::string::npos)
      << text;
  EXPECT_EQ(text.find(alice), std::string::npos);
  EXPECT_EQ(testing::permissions_of(file()), 0600u);
}

TEST_F(DeviceOwnersTest, AnOwnedDeviceIsNeverTakenOver) {
  ASSERT_TRUE(claim("desk", alice));
  std::filesystem::remove(file());
  EXPECT_TRUE(claim("desk", alice));  // the owner again: true, nothing written
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(claim("desk", bob));
  EXPECT_FALSE(claim("desk", ""));
  EXPECT_EQ(stored("desk"), owner_token_digest(alice));
  EXPECT_TRUE(verify("desk", alice));
  EXPECT_FALSE(verify("desk", bob));
  EXPECT_FALSE(verify("desk", ""));
  EXPECT_FALSE(verify("Desk", alice));  // ids differ in case: another device
  EXPECT_TRUE(claim("Desk", bob));
  EXPECT_TRUE(verify("Desk", bob));
}

TEST_F(DeviceOwnersTest, ResetAlwaysSavesAndFreesTheDevice) {
  EXPECT_TRUE(reset_device_owner(owners, "desk"));
  EXPECT_TRUE(std::filesystem::exists(file()));
  ASSERT_TRUE(claim("desk", alice));
  ASSERT_TRUE(claim("tv", alice));
  EXPECT_TRUE(reset_device_owner(owners, "desk"));
  EXPECT_EQ(stored("desk"), std::nullopt);
  EXPECT_EQ(stored("tv"), owner_token_digest(alice));
  EXPECT_TRUE(claim("desk", bob));
}

TEST_F(DeviceOwnersTest, AFailedSaveChangesNothingAndNamesItsCause) {
  ASSERT_TRUE(claim("desk", alice));
  std::filesystem::remove(file());
  std::filesystem::create_directories(file());
  auto claimed = claim_device_owner(owners, "tv", bob);
  ASSERT_FALSE(claimed);
  // The settings store's error as it is: the file, then the system's reason.
  EXPECT_EQ(claimed.error().message(), "failed to write " + file().string());
  EXPECT_EQ(claimed.error().root_cause(), "Is a directory");
  EXPECT_EQ(stored("tv"), std::nullopt);
  auto reset = reset_device_owner(owners, "desk");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "failed to write " + file().string());
  EXPECT_TRUE(verify("desk", alice));
}

TEST_F(DeviceOwnersTest, OfRacingClaimsOfOneDeviceExactlyOneWins) {
  constexpr int racers = 8;
  std::vector<int> won(racers, 0);
  std::vector<std::thread> pool;
  for (int i = 0; i < racers; ++i) {
    pool.emplace_back([&, i] {
      won[i] = claim("desk", std::string(40, static_cast<char>('a' + i)));
      // Claims of other devices at the same moment are not lost either.
      ASSERT_TRUE(claim("dev" + std::to_string(i), alice));
    });
  }
  for (auto& th : pool) th.join();
  int winners = 0;
  for (int i = 0; i < racers; ++i) {
    if (!won[i]) continue;
    ++winners;
    EXPECT_TRUE(verify("desk", std::string(40, static_cast<char>('a' + i))));
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(config::settings_snapshot(owners.config).value().device_owners.size(), racers + 1u);
}

// A registry of three places: "a", "b" and "c" are claimed in that order,
// then each case does its own steps before "new" claims.
TEST_F(DeviceOwnersTest, AFullRegistryReplacesTheOldestClaimOfADeviceNoReceiverAnswered) {
  constexpr std::size_t places = 3;
  auto connect = [this](std::string_view device) { ASSERT_TRUE(mark_device_connected(owners, device).value()); };
  struct Case {
    const char* name;
    std::function<void()> steps;
    ClaimOutcome outcome;
    std::vector<std::string> owned_after;
  } cases[] = {
      {"none answered: the oldest claim goes", [] {}, ClaimOutcome::owned, {"b", "c", "new"}},
      {"an answered device keeps its owner", [&] { connect("a"); }, ClaimOutcome::owned, {"a", "c", "new"}},
      {"a later answer does not reorder the others", [&] { connect("b"); }, ClaimOutcome::owned, {"b", "c", "new"}},
      {"every device answered: full", [&] { connect("a"); connect("b"); connect("c"); }, ClaimOutcome::full,
       {"a", "b", "c"}},
      {"a reset frees a place: nothing is replaced",
       [&] { ASSERT_TRUE(reset_device_owner(owners, "b")); }, ClaimOutcome::owned, {"a", "c", "new"}},
      {"a claim again by its owner does not make it newer",
       [&] { ASSERT_EQ(claim_device(owners, "a", alice, places).value(), ClaimOutcome::owned); },
       ClaimOutcome::owned, {"b", "c", "new"}},
      {"owners stored without the list (an older version) stay",
       [&] {
         ASSERT_TRUE(config::update_settings(owners.config, [](records::AppConfig& c) {
           c.unconnected_device_owners = {"c"};
           return config::Change::save;
         }));
       },
       ClaimOutcome::owned, {"a", "b", "new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config::update_settings(owners.config, [](records::AppConfig& s) {
      s.device_owners.clear();
      s.unconnected_device_owners.clear();
      return config::Change::save;
    }));
    for (const char* device : {"a", "b", "c"}) {
      ASSERT_EQ(claim_device(owners, device, alice, places).value(), ClaimOutcome::owned);
    }
    c.steps();
    EXPECT_EQ(claim_device(owners, "new", bob, places).value(), c.outcome);
    auto settings = config::settings_snapshot(owners.config).value();
    std::vector<std::string> owned;
    for (const auto& [id, digest] : settings.device_owners) owned.push_back(id);
    EXPECT_EQ(owned, c.owned_after);
    // The file says the same after a restart.
    auto reloaded = config::load_settings({}).value().store;
    EXPECT_EQ(config::settings_snapshot(reloaded).value(), settings);
  }
}

TEST_F(DeviceOwnersTest, AFloodOfMadeUpClaimsLeavesUsedDevicesAndAPlaceForANewPhone) {
  constexpr std::size_t places = 16;
  ASSERT_TRUE(claim("desk", alice));
  ASSERT_TRUE(mark_device_connected(owners, "desk").value());
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(claim_device(owners, "made-up-" + std::to_string(i), std::string(40, 'z'), places).value(),
              ClaimOutcome::owned);
  }
  EXPECT_EQ(claim_device(owners, "phone", bob, places).value(), ClaimOutcome::owned);
  EXPECT_TRUE(verify("phone", bob));
  EXPECT_TRUE(verify("desk", alice));
  auto settings = config::settings_snapshot(owners.config).value();
  EXPECT_EQ(settings.device_owners.size(), places);
  EXPECT_EQ(settings.unconnected_device_owners.size(), places - 1);
  EXPECT_EQ(settings.unconnected_device_owners.back(), "phone");
}

// Two places for made-up ids; "cam" and "desk" are named by a profile.
// Each case claims in order; the owned ids afterwards.
TEST_F(DeviceOwnersTest, ConfiguredIdsAlwaysFindAPlaceAndMadeUpOnesNeverTakeTheirs) {
  constexpr std::size_t places = 2;
  const ConfiguredIds configured = [](std::string_view id) { return id == "cam" || id == "desk"; };
  auto connect = [this](std::string_view device) { ASSERT_TRUE(mark_device_connected(owners, device).value()); };
  struct Case {
    const char* name;
    std::function<void()> before;  // after "x" and "y" are claimed
    std::string device;
    ClaimOutcome outcome;
    std::set<std::string> owned_after;
  } cases[] = {
      {"a configured id past a full made-up share", [] {}, "cam", ClaimOutcome::owned, {"x", "y", "cam"}},
      {"it needs no free place, even when every made-up id is used",
       [&] { connect("x"); connect("y"); }, "cam", ClaimOutcome::owned, {"x", "y", "cam"}},
      {"a made-up claim replaces a made-up one, never the older configured one",
       [&] {
         ASSERT_TRUE(reset_device_owner(owners, "x"));
         ASSERT_TRUE(reset_device_owner(owners, "y"));
         for (const char* device : {"desk", "x", "y"}) {
           ASSERT_EQ(claim_device(owners, device, alice, places, configured).value(), ClaimOutcome::owned);
         }
       },
       "z", ClaimOutcome::owned, {"desk", "y", "z"}},
      {"configured ids take none of the made-up places",
       [&] { ASSERT_EQ(claim_device(owners, "desk", alice, places, configured).value(), ClaimOutcome::owned);
             connect("x"); },
       "z", ClaimOutcome::owned, {"desk", "x", "z"}},
      {"every made-up id used: full, whatever is configured",
       [&] { connect("x"); connect("y"); }, "z", ClaimOutcome::full, {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config::update_settings(owners.config, [](records::AppConfig& s) {
      s.device_owners.clear();
      s.unconnected_device_owners.clear();
      return config::Change::save;
    }));
    for (const char* device : {"x", "y"}) {
      ASSERT_EQ(claim_device(owners, device, alice, places, configured).value(), ClaimOutcome::owned);
    }
    c.before();
    EXPECT_EQ(claim_device(owners, c.device, bob, places, configured).value(), c.outcome);
    std::set<std::string> owned;
    const auto settings = config::settings_snapshot(owners.config).value();
    for (const auto& [id, digest] : settings.device_owners) owned.insert(id);
    EXPECT_EQ(owned, c.owned_after);
  }
}

TEST_F(DeviceOwnersTest, MarkingAUsedDeviceWritesOnlyTheFirstTime) {
  EXPECT_FALSE(mark_device_connected(owners, "desk").value()) << "no owner";
  EXPECT_FALSE(std::filesystem::exists(file()));
  ASSERT_TRUE(claim("desk", alice));
  ASSERT_TRUE(mark_device_connected(owners, "desk").value());
  EXPECT_TRUE(config::settings_snapshot(owners.config).value().unconnected_device_owners.empty());
  std::filesystem::remove(file());
  EXPECT_TRUE(mark_device_connected(owners, "desk").value());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(DeviceOwnersTest, IdsLongerThanTheBoundAreNotClaimed) {
  std::string longest(max_claimed_id_bytes, 'd');
  EXPECT_EQ(claim_device(owners, longest, alice, 8).value(), ClaimOutcome::owned);
  EXPECT_EQ(claim_device(owners, longest + "d", alice, 8).value(), ClaimOutcome::id_too_long);
  EXPECT_EQ(stored(longest + "d"), std::nullopt);
}

TEST(OwnerCredential, AnyByteOutsideTheHeaderRangeEmptiesIt) {
  EXPECT_EQ(owner_credential(std::nullopt), "");
  EXPECT_EQ(owner_credential("abc\tdef ~"), "abc\tdef ~");
  EXPECT_EQ(owner_credential("abc\x7f"), "");
  EXPECT_EQ(owner_credential("caf\xc3\xa9"), "");
  EXPECT_EQ(owner_credential(std::string_view("a\0b", 3)), "");
}

}  // namespace
}  // namespace velto::auth
