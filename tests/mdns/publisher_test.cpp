// The parts of the advertisement decided before any responder is involved.
#include "mdns/publisher.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace velto::mdns {
namespace {

using velto::test::LogCapture;

// The adapter has an address, so a registration refused on this network was refused because of the
// settings.
network::LocalNetwork one_adapter() {
  network::LocalNetwork n;
  n.mdns_hostname = "Studio-PC.local";
  network::AdapterCandidate c;
  c.id = c.name = c.network_id = "wlan0";
  c.ip = {192, 168, 1, 20};
  n.adapters = {c};
  n.ipv4_addresses = {c.ip};
  return n;
}

// However many dots end the input, one ends the result. The suffix is added unless the name
// already ends in exactly ".local", so the bare word "local" gets it. Without a hostname the name
// falls back to "velto".
TEST(MdnsHost, EndsInDotLocalWithOneFinalDot) {
  EXPECT_EQ(mdns_service_host("Studio-PC.local"), "Studio-PC.local.");
  EXPECT_EQ(mdns_service_host("Studio-PC.local.."), "Studio-PC.local.");
  EXPECT_EQ(mdns_service_host(std::nullopt), "velto.local.");
  EXPECT_EQ(mdns_service_host("Studio-PC.LOCAL"), "Studio-PC.LOCAL.local.");  // case counts here
  EXPECT_EQ(mdns_service_host("pc"), "pc.local.");
  EXPECT_EQ(mdns_service_host(".local"), ".local.");
  EXPECT_EQ(mdns_service_host("local"), "local.local.");
}

// lost and withdrawn both stop the advertising, but only lost is final: after withdrawn, a report
// of probing makes the name advertised again.
TEST(MdnsAdvertisement, ProbingEndsOnceAndALossIsFinal) {
  using Phase = Advertisement::Phase;
  struct Case {
    const char* name;
    std::vector<Phase> reports;
    Phase after;
    bool advertised;
  } cases[] = {
      {"no word from the daemon yet", {}, Phase::probing, true},
      {"the name is ours", {Phase::established}, Phase::established, true},
      {"given up after it was held", {Phase::established, Phase::lost}, Phase::lost, false},
      {"nothing brings a lost name back", {Phase::lost, Phase::established, Phase::probing}, Phase::lost, false},
      {"the daemon gone", {Phase::established, Phase::withdrawn}, Phase::withdrawn, false},
      {"the daemon back, probing again", {Phase::withdrawn, Phase::probing}, Phase::probing, true},
  };
  // Each case needs its own Advertisement, since one that has reached lost would ignore the
  // reports of the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Advertisement advertisement;
    for (Phase p : c.reports) advertisement.set(p);
    EXPECT_EQ(advertisement.phase(), c.after);
    EXPECT_EQ(advertisement.advertised(), c.advertised);
    // In the two cases that end in probing nothing settles, so the wait has to run out and return
    // the phase as it stands.
    EXPECT_EQ(advertisement.wait_settled(std::chrono::milliseconds(1)), c.after);
  }
  // A waiter wakes with the daemon's report.
  Advertisement advertisement;
  // The report may land before or after the wait begins, and both orders must give lost. The
  // thread refers to the local object, so it is joined before that goes out of scope.
  std::thread daemon([&] { advertisement.set(Phase::lost); });
  EXPECT_EQ(advertisement.wait_settled(std::chrono::seconds(30)), Phase::lost);
  daemon.join();
}

// What a stranger who takes every name we move to gets: a few renames at
// once (a second PC, a program started twice), then longer and longer
// waits up to the longest, and at that pace for as long as it goes on:
// the name is never given up to it.
TEST(MdnsRenamePace, AFewRenamesAtOnceThenGrowingWaitsUpToTheLongest) {
  // The second pace gives 0, 20, 40 and 80 ms for renames 1 to 4, and 80 from then on.
  const RenamePace paces[] = {
      {},
      {.at_once = 1, .first_wait = std::chrono::milliseconds(20), .longest_wait = std::chrono::milliseconds(80)},
      // A ceiling below the first wait: the first wait is the pace.
      {.at_once = 2, .first_wait = std::chrono::milliseconds(50), .longest_wait = std::chrono::milliseconds(10)},
  };
  for (const RenamePace& pace : paces) {
    const auto ceiling = std::max(pace.longest_wait, pace.first_wait);
    std::chrono::milliseconds before{0};
    for (int rename = 1; rename <= pace.at_once + 40; ++rename) {
      SCOPED_TRACE(rename);
      auto wait = rename_wait(pace, rename);
      if (rename <= pace.at_once) {
        EXPECT_EQ(wait.count(), 0);
      } else {
        EXPECT_GE(wait, pace.first_wait);
        EXPECT_LE(wait, ceiling);
        EXPECT_EQ(wait, std::min(2 * before, ceiling)) << "doubles until the ceiling";
        if (rename == pace.at_once + 1) {
          EXPECT_EQ(wait, std::min(pace.first_wait, ceiling));
        }
      }
      // The last immediate rename waits 0, which would double to 0. Half the first wait is stored
      // instead, so the doubling check expects the first wait next: 20 / 2 = 10, then 2 * 10 = 20.
      // This needs at_once to be at least 1 and a first wait that halves evenly.
      before = rename == pace.at_once ? pace.first_wait / 2 : wait;
    }
    // Counts this high would overflow a plain doubling, yet the wait must stay at the ceiling.
    EXPECT_EQ(rename_wait(pace, 1'000'000), ceiling);
    EXPECT_EQ(rename_wait(pace, std::numeric_limits<int>::max()), ceiling);
  }
  EXPECT_GT(RenamePace{}.at_once, 0);
}

TEST(MdnsRegistration, SwitchedOffOrWithoutAddressesNothingIsStarted) {
  struct Case {
    const char* what;
    records::NetworkSettings settings;
    network::LocalNetwork network;
    log::Level level;
    const char* message;
  };
  records::NetworkSettings off;
  off.mdns_enabled = false;
  off.ipv4_enabled = false;
  // Ids are compared by exact case, so "WLAN0" selects nothing and the address of wlan0 does not
  // count as detected.
  records::NetworkSettings other_case;
  other_case.adapter_ids = {"WLAN0"};
  records::NetworkSettings chosen;
  chosen.adapter_ids = {"wlan0"};
  const Case cases[] = {
      {"switched off", off, one_adapter(), log::Level::info, "mDNS was disabled in connection settings"},
      {"adapter id in other case", other_case, one_adapter(), log::Level::warn,
       "mDNS was skipped because no LAN IPv4 address was detected"},
      {"no adapters at all", chosen, network::LocalNetwork{}, log::Level::warn,
       "mDNS was skipped because no LAN IPv4 address was detected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, in place before the call, keeps the count of one event exact.
    LogCapture capture;
    EXPECT_FALSE(register_mdns_service(c.settings, c.network, 46393));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "velto::mdns");
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_TRUE(events[0].fields.empty());
  }
}

}  // namespace
}  // namespace velto::mdns
