/*
 * Checks the detection rules without touching the machine, by handing detect_network a set of
 * callbacks that return prepared answers. Each test fills a FakeSystem, runs detection through it
 * and compares the resulting candidates. Where an address is turned away, the reason is read from
 * the captured log, since the result holds accepted addresses only. A capture therefore has to be
 * alive before detection runs. The last tests call the host name and adapter name helpers
 * directly, as their edge cases need no system around them.
 */
#include "network/detection.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/log_capture.hpp"

namespace velto::network {
namespace {

using platform::DadState;
using platform::InterfaceType;
using velto::test::LogCapture;

// The defaults describe an address that passes, so a case spells out only the part it is testing.
platform::InterfaceAddress addr(Ipv4Address ip, unsigned prefix = 24,
                                DadState state = DadState::preferred) {
  return {ip, prefix, state};
}

// The default row is an Ethernet card without traffic; std::nullopt stands for an interface whose
// row could not be read. The up and running flags keep their own defaults, and most tests count on
// those meaning a live interface.
platform::SystemAdapter adapter(std::string name, std::vector<platform::InterfaceAddress> addresses,
                                std::optional<platform::InterfaceRow> row =
                                    platform::InterfaceRow{InterfaceType::ethernet, 0, 0}) {
  return {std::move(name), row, std::move(addresses)};
}

// A system with the given host names and adapters and no NetworkManager.
struct FakeSystem {
  // Holds either a name or an error, so a test can make just this step fail.
  Result<std::string> host = std::string("Studio-PC");
  // Empty means the lookup found no full name.
  std::optional<std::string> full_name;
  // Empty means no NetworkManager answered, which differs from a list with no connections in it.
  std::optional<std::vector<platform::ActiveConnection>> connections;
  Result<std::vector<platform::SystemAdapter>> adapters = std::vector<platform::SystemAdapter>{};

  // The callbacks hold a pointer to this object and read its fields when called. The FakeSystem
  // has to outlive the view, and a field changed after view() still takes effect.
  SystemView view() const {
    return SystemView{
        .host_name = [this] { return host; },
        .fully_qualified_name = [this](const std::string&) { return full_name; },
        .active_connections = [this] { return connections; },
        .adapters = [this] { return adapters; },
    };
  }
  LocalNetwork detect() const {
    auto result = detect_network(view());
    // A failure is recorded but does not stop the caller, which goes on with an empty
    // LocalNetwork. Tests that expect an error call detect_network themselves.
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return result.value_or(LocalNetwork{});
  }
};

TEST(AddressEvaluation, OnlyPreferredPrivateAddressesBecomeCandidates) {
  struct Case {
    Ipv4Address ip;
    DadState state;
    const char* reason;
  };
  const Case cases[] = {
      {{192, 168, 1, 20}, DadState::preferred, "accepted"},
      {{169, 254, 3, 4}, DadState::preferred, "ipv4-link-local"},
      {{192, 168, 1, 21}, DadState::tentative, "dad-state-not-preferred"},
      {{10, 0, 0, 1}, DadState::duplicate, "dad-state-not-preferred"},
      {{10, 0, 0, 2}, DadState::deprecated, "dad-state-not-preferred"},
      {{169, 254, 1, 1}, DadState::tentative, "dad-state-not-preferred"},
      {{172, 15, 0, 1}, DadState::preferred, "ipv4-not-private-lan"},
      {{172, 32, 0, 1}, DadState::preferred, "ipv4-not-private-lan"},
      {{172, 16, 0, 1}, DadState::preferred, "accepted"},
      {{172, 31, 255, 254}, DadState::preferred, "accepted"},
      {{100, 64, 0, 1}, DadState::preferred, "ipv4-not-private-lan"},
      {{127, 0, 0, 1}, DadState::preferred, "ipv4-not-private-lan"},
      {{8, 8, 8, 8}, DadState::preferred, "ipv4-not-private-lan"},
      {{192, 169, 0, 1}, DadState::preferred, "ipv4-not-private-lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format_ipv4(c.ip));
    // Created anew for each case, so the single event expected below cannot come from an earlier
    // one.
    LogCapture capture;
    FakeSystem system;
    system.adapters = std::vector{adapter("eth0", {addr(c.ip, 16, c.state)})};
    LocalNetwork network = system.detect();

    bool accepted = std::string_view(c.reason) == "accepted";
    EXPECT_EQ(network.adapters.size(), accepted ? 1u : 0u);
    auto events = capture.with_message("network IPv4 evaluated");
    // Accepted or not, an address yields exactly one event. ASSERT guards the indexing that
    // follows.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "velto::network");
    EXPECT_EQ(events[0].level, log::Level::info);
    EXPECT_EQ(LogCapture::field(events[0], "reason"), c.reason);
    EXPECT_EQ(LogCapture::field(events[0], "candidate"), accepted ? "true" : "false");
    EXPECT_EQ(LogCapture::field(events[0], "ip"), format_ipv4(c.ip));
    // The log carries the numeric value of the state, so renumbering the enum would change the log
    // output.
    EXPECT_EQ(LogCapture::field(events[0], "dad_state"),
              std::to_string(static_cast<int>(c.state)));
  }
}

TEST(AddressEvaluation, InterfacesThatAreDownOfferNoAddress) {
  struct Case {
    bool up, running;
    DadState state;
    const char* reason;
  };
  // The order of judgement is down, then not running, then the address itself. With both flags
  // false the reason is "interface-down", and a tentative address does not change that.
  const Case cases[] = {
      {true, true, DadState::preferred, "accepted"},
      {false, true, DadState::preferred, "interface-down"},
      {true, false, DadState::preferred, "interface-not-running"},
      {false, false, DadState::preferred, "interface-down"},
      {false, false, DadState::tentative, "interface-down"},  // the interface is judged first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason + std::string(c.up ? " up" : " down") + (c.running ? " running" : ""));
    LogCapture capture;
    FakeSystem system;
    // eth0 sorts first, so while it is live its address is the first option's.
    auto eth0 = adapter("eth0", {addr({192, 168, 1, 20}, 24, c.state), addr({10, 0, 0, 7})});
    // The flags are set before eth0 is copied into the vector; a later change would not reach
    // detection.
    eth0.up = c.up;
    eth0.running = c.running;
    system.adapters = std::vector{eth0, adapter("wlan0", {addr({192, 168, 1, 30})})};
    LocalNetwork network = system.detect();

    std::vector<std::string> got;
    for (const auto& candidate : network.adapters) got.push_back(candidate.id + " " + format_ipv4(candidate.ip));
    const bool live = std::string_view(c.reason) == "accepted";
    const std::vector<std::string> want =
        live ? std::vector<std::string>{"eth0 10.0.0.7", "eth0 192.168.1.20", "wlan0 192.168.1.30"}
             : std::vector<std::string>{"wlan0 192.168.1.30"};
    EXPECT_EQ(got, want);
    auto events = capture.with_message("network IPv4 evaluated");
    // Events follow the order the addresses were given in, not the sorted result: two for eth0,
    // then one for wlan0.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(LogCapture::field(events[0], "reason"), c.reason);
    EXPECT_EQ(LogCapture::field(events[0], "candidate"), live ? "true" : "false");
    // The second eth0 address is preferred in every case, so only the state of its interface can
    // reject it.
    EXPECT_EQ(LogCapture::field(events[1], "reason"), live ? "accepted" : c.reason);
    EXPECT_EQ(LogCapture::field(events[2], "reason"), "accepted");
  }
}

TEST(AddressEvaluation, LogsEveryAddressWithItsAdapterAndPrefix) {
  LogCapture capture;
  FakeSystem system;
  // The two addresses differ in prefix, which shows that the logged prefix belongs to the address
  // and not to the adapter.
  system.adapters =
      std::vector{adapter("wlan0", {addr({192, 168, 1, 20}, 24), addr({169, 254, 3, 4}, 16)})};
  LocalNetwork network = system.detect();

  ASSERT_EQ(network.adapters.size(), 1u);
  // A prefix of 24 sets the upper 24 bits, which is three full bytes.
  EXPECT_EQ(network.adapters[0].netmask, (Ipv4Address{255, 255, 255, 0}));
  auto events = capture.with_message("network IPv4 evaluated");
  // The rejected address comes second because it was listed second; the checks below read that
  // event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(LogCapture::field(events[1], "adapter"), "wlan0");
  EXPECT_EQ(LogCapture::field(events[1], "adapter_id"), "wlan0");
  EXPECT_EQ(LogCapture::field(events[1], "ip"), "169.254.3.4");
  EXPECT_EQ(LogCapture::field(events[1], "prefix"), "16");
  EXPECT_EQ(LogCapture::field(events[1], "candidate"), "false");
  EXPECT_EQ(LogCapture::field(events[1], "reason"), "ipv4-link-local");
}

TEST(Candidates, NetmaskFollowsThePrefixLength) {
  // A prefix of 20 fills two bytes and the upper four bits of the third, 11110000 or 240. The ends
  // need care: shifting a 32-bit value by 32 is undefined in C++, so prefix 0 cannot come from a
  // plain shift, and 33 has to be held at 32.
  const std::pair<unsigned, Ipv4Address> cases[] = {
      {0, {0, 0, 0, 0}},          {1, {128, 0, 0, 0}},         {8, {255, 0, 0, 0}},
      {20, {255, 255, 240, 0}},   {31, {255, 255, 255, 254}},  {32, {255, 255, 255, 255}},
      {33, {255, 255, 255, 255}},
  };
  for (const auto& [prefix, mask] : cases) {
    FakeSystem system;
    system.adapters = std::vector{adapter("eth0", {addr({10, 1, 2, 3}, prefix)})};
    LocalNetwork network = system.detect();
    ASSERT_EQ(network.adapters.size(), 1u);
    EXPECT_EQ(network.adapters[0].netmask, mask) << "prefix " << prefix;
  }
}

TEST(Candidates, SortByNameThenAddressAndDropRepeatsOfOneAdapter) {
  FakeSystem system;
  system.adapters = std::vector{
      adapter("eth1", {addr({192, 168, 5, 5})}),
      adapter("eth0", {addr({10, 0, 0, 10}), addr({10, 0, 0, 9}), addr({10, 0, 0, 10})}),
      adapter("eth", {addr({192, 168, 5, 5})}),
  };
  LocalNetwork network = system.detect();

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : network.adapters) got.emplace_back(c.name, format_ipv4(c.ip));
  std::vector<std::pair<std::string, std::string>> want = {
      {"eth", "192.168.5.5"}, {"eth0", "10.0.0.9"}, {"eth0", "10.0.0.10"}, {"eth1", "192.168.5.5"}};
  EXPECT_EQ(got, want);
  // The address shared by two adapters is listed twice.
  EXPECT_EQ(network.ipv4_addresses,
            (std::vector<Ipv4Address>{{192, 168, 5, 5}, {10, 0, 0, 9}, {10, 0, 0, 10}, {192, 168, 5, 5}}));
}

TEST(Candidates, KindComesFromTheInterfaceTypeBeforeTheName) {
  struct Case {
    const char* name;
    std::optional<platform::InterfaceRow> row;
    AdapterKind kind;
  };
  // A definite type wins over the name: "vpn-wifi" is physical because it is wireless, and
  // "vEthernet0" because it is Ethernet. The name is consulted only for type other or a missing
  // row, and a name that matches nothing, such as "br-lan", counts as physical.
  const Case cases[] = {
      {"vpn-wifi", platform::InterfaceRow{InterfaceType::wireless, 1, 2}, AdapterKind::physical},
      {"vEthernet0", platform::InterfaceRow{InterfaceType::ethernet, 1, 2}, AdapterKind::physical},
      {"ppp0", platform::InterfaceRow{InterfaceType::ppp, 1, 2}, AdapterKind::vpn},
      {"wg0", platform::InterfaceRow{InterfaceType::tunnel, 1, 2}, AdapterKind::vpn},
      {"MyTailScale", platform::InterfaceRow{InterfaceType::other, 1, 2}, AdapterKind::vpn},
      {"docker0", platform::InterfaceRow{InterfaceType::other, 1, 2}, AdapterKind::internal},
      {"br-lan", platform::InterfaceRow{InterfaceType::other, 1, 2}, AdapterKind::physical},
      {"Wi-Fi", std::nullopt, AdapterKind::physical},
      {"tun0", std::nullopt, AdapterKind::vpn},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.adapters = std::vector{adapter(c.name, {addr({10, 0, 0, 1})}, c.row)};
    LocalNetwork network = system.detect();
    ASSERT_EQ(network.adapters.size(), 1u);
    EXPECT_EQ(network.adapters[0].kind, c.kind) << c.name;
    // Traffic is the sum of the row's two counters, here 1 + 2. Without a row it is 0 and the
    // adapter is still offered.
    EXPECT_EQ(network.adapters[0].traffic_bytes, c.row ? 3u : 0u) << c.name;
  }
}

TEST(Candidates, TrafficSaturates) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  FakeSystem system;
  system.adapters = std::vector{
      adapter("eth0", {addr({10, 0, 0, 1})}, platform::InterfaceRow{InterfaceType::ethernet, max - 1, 5})};
  // Unsigned addition would wrap max - 1 + 5 round to 3 and make the busiest adapter look idle, so
  // the sum stops at the maximum.
  EXPECT_EQ(system.detect().adapters.at(0).traffic_bytes, max);
}

TEST(Candidates, NetworkManagerGivesNetworkIdsAndSharing) {
  FakeSystem system;
  // One connection may span several devices. ap1 has no adapter in this system and must not
  // produce a candidate.
  system.connections = std::vector<platform::ActiveConnection>{
      {"5f1e0c2a-8a7b-4c55-9d0e-1b2c3d4e5f60", {"wlan0"}, false},
      {"0b9c8d7e-6f5a-4b3c-2d1e-0f9e8d7c6b5a", {"ap0", "ap1"}, true},
  };
  system.adapters = std::vector{adapter("wlan0", {addr({192, 168, 1, 20})}),
                                adapter("ap0", {addr({10, 42, 0, 1})}),
                                adapter("eth0", {addr({10, 0, 0, 5})})};
  LocalNetwork network = system.detect();
  ASSERT_EQ(network.adapters.size(), 3u);
  // The indices follow the sorted names ap0, eth0, wlan0, not the order of the list above.
  EXPECT_EQ(network.adapters[0].id, "ap0");
  EXPECT_EQ(network.adapters[0].network_id, "0b9c8d7e-6f5a-4b3c-2d1e-0f9e8d7c6b5a");
  EXPECT_TRUE(network.adapters[0].wifi_sharing);
  EXPECT_EQ(network.adapters[1].id, "eth0");
  EXPECT_EQ(network.adapters[1].network_id, "eth0");  // no active connection
  EXPECT_FALSE(network.adapters[1].wifi_sharing);
  EXPECT_EQ(network.adapters[2].network_id, "5f1e0c2a-8a7b-4c55-9d0e-1b2c3d4e5f60");
  EXPECT_FALSE(network.adapters[2].wifi_sharing);
}

TEST(Candidates, WithoutNetworkManagerTheNetworkIdIsTheAdapterId) {
  FakeSystem system;
  system.adapters = std::vector{adapter("enp3s0", {addr({192, 168, 0, 7})})};
  LocalNetwork network = system.detect();
  ASSERT_EQ(network.adapters.size(), 1u);
  // The adapter id stands in, so a network id is present even where nobody manages the
  // connections.
  EXPECT_EQ(network.adapters[0].network_id, "enp3s0");
  EXPECT_FALSE(network.adapters[0].wifi_sharing);
}

TEST(Candidates, AdapterNamesAreMadeValidUtf8) {
  FakeSystem system;
  // 0xff never occurs in UTF-8, and 0xc3 opens a two-byte character that the end of the name cuts
  // short. Each bad byte becomes its own U+FFFD, which is EF BF BD in UTF-8.
  system.adapters = std::vector{adapter("eth\xff\xc3", {addr({10, 0, 0, 1})})};
  LocalNetwork network = system.detect();
  ASSERT_EQ(network.adapters.size(), 1u);
  EXPECT_EQ(network.adapters[0].id, "eth\xEF\xBF\xBD\xEF\xBF\xBD");
  // Both fields carry the repaired text, so an id still matches the name shown beside it.
  EXPECT_EQ(network.adapters[0].name, network.adapters[0].id);
}

TEST(Detection, FailuresNameTheirStep) {
  FakeSystem no_host;
  no_host.host = fail("Operation not permitted");
  auto result = detect_network(no_host.view());
  ASSERT_FALSE(result);
  // The outer message names the step, and the cause below it keeps the system's own words.
  EXPECT_EQ(result.error().message(), "hostname lookup failed");
  EXPECT_EQ(result.error().root_cause(), "Operation not permitted");

  FakeSystem no_list;
  no_list.adapters = fail("getifaddrs failed: Too many open files");
  result = detect_network(no_list.view());
  ASSERT_FALSE(result);
  // This error already names its step, so it passes through with nothing added.
  EXPECT_EQ(result.error().to_string(), "getifaddrs failed: Too many open files");

  // Having no adapters is a valid result with empty lists, not an error.
  FakeSystem nothing;
  LocalNetwork network = nothing.detect();
  EXPECT_TRUE(network.adapters.empty());
  EXPECT_TRUE(network.ipv4_addresses.empty());
}

TEST(HostNames, HostNameIsTrimmedAndGivesTheMdnsName) {
  FakeSystem system;
  // The first three bytes are U+3000, the ideographic space, so trimming has to know more than the
  // ASCII blanks.
  system.host = std::string("\xE3\x80\x80 Studio-PC\t\n");
  LocalNetwork network = system.detect();
  EXPECT_EQ(network.hostname, "Studio-PC");
  EXPECT_EQ(network.mdns_hostname, "Studio-PC.local");
}

TEST(HostNames, MdnsHostName) {
  // Trailing dots and ".local" endings come off repeatedly and in any letter case, then one
  // ".local" is added: "pc.local..local" shrinks to "pc" and becomes "pc.local". If nothing is
  // left there is no name. A bare "LOCAL" has no dot before it and so counts as a host name.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Studio-PC", "Studio-PC.local"},
      {"Studio-PC.LOCAL.", "Studio-PC.local"},
      {"pc.local.local", "pc.local"},
      {"pc.local..local", "pc.local"},
      {".local", std::nullopt},
      {"...", std::nullopt},
      {"", std::nullopt},
      {"LOCAL", "LOCAL.local"},
      {" box ", "box.local"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(mdns_hostname_for(host), want) << host;
}

TEST(HostNames, FullyQualifiedNameValidation) {
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(62, 'd');  // 254 bytes
  // Dropping one letter from the first label lands exactly on the limit, so the pair tests both
  // sides of it.
  const std::string just_fits = long_name.substr(1);                                  // 253 bytes
  struct Case {
    std::string fqdn;
    std::optional<std::string> want;
  };
  // Blanks and one final dot are removed before judging, so "studio-pc." is left with a single
  // label and is refused. Labels hold up to 63 characters, do not begin or end with a hyphen and
  // take no underscore or non-ASCII letter. Accepted names come back in lower case.
  const Case cases[] = {
      {"Studio-PC", std::nullopt},
      {"studio-pc.", std::nullopt},
      {" Studio-PC.Corp.Example. ", "studio-pc.corp.example"},
      {"studio_pc.corp.example", std::nullopt},
      {"studio-pc..example", std::nullopt},
      {"-studio.corp.example", std::nullopt},
      {"studio-.corp.example", std::nullopt},
      {"studio." + std::string(64, 'x'), std::nullopt},
      {"studio." + std::string(63, 'x'), "studio." + std::string(63, 'x')},
      {"stüdio.example", std::nullopt},
      {long_name, std::nullopt},
      {just_fits, just_fits},
      {"", std::nullopt},
  };
  // Several accepted names do not start with the host name passed here, so a match with it is not
  // required.
  for (const auto& c : cases) EXPECT_EQ(validated_fqdn(c.fqdn, "Studio-PC"), c.want) << c.fqdn;

  FakeSystem system;
  system.full_name = "Studio-PC.corp.example.";
  // The same clean-up applies on the way through detection: the capitals and the final dot are
  // gone.
  EXPECT_EQ(system.detect().fqdn, "studio-pc.corp.example");
}

TEST(HostNames, ClassifyAdapterName) {
  // The words are found in any letter case and inside longer names. A name with none of them
  // counts as physical.
  const std::pair<const char*, AdapterKind> cases[] = {
      {"OpenVPN Data Channel", AdapterKind::vpn}, {"WireGuard Tunnel", AdapterKind::vpn},
      {"TAP-Windows Adapter", AdapterKind::vpn},  {"tailscale0", AdapterKind::vpn},
      {"ZeroTier One", AdapterKind::vpn},         {"Tunnel", AdapterKind::vpn},
      {"vEthernet (WSL)", AdapterKind::internal}, {"Hyper-V Virtual", AdapterKind::internal},
      {"docker0", AdapterKind::internal},         {"Loopback Pseudo", AdapterKind::internal},
      {"Ethernet", AdapterKind::physical},        {"Wi-Fi", AdapterKind::physical},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(classify_adapter_name(name), kind) << name;
  // These texts are compared exactly, so rewording one is a visible change for whatever reads
  // them.
  EXPECT_EQ(adapter_kind_text(AdapterKind::physical), "physical");
  EXPECT_EQ(adapter_kind_text(AdapterKind::vpn), "vpn");
  EXPECT_EQ(adapter_kind_text(AdapterKind::internal), "internal");
}

}  // namespace
}  // namespace velto::network
