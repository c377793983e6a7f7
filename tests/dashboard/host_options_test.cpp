// The host options of the dashboard: which ways of reaching the PC are
// offered for which switches, and their exact form in the page's script.
#include "dashboard/host_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace velto::dashboard {
namespace {

using pages::Language;

// Builds small made-up networks and switch settings, runs them through build_host_options, and
// checks which options come back, in what order and with what texts and addresses. The last test
// skips that step and gives hand-filled options to host_option_literals and host_options_script,
// to pin the script text they produce. Each test makes its own network and settings, so the tests
// share no changing state. Options are checked by position, so a change in their order fails here
// as surely as a missing one.
network::AdapterCandidate adapter(std::string id, network::Ipv4Address ip) {
  network::AdapterCandidate a;
  a.id = id;
  a.network_id = id;
  a.name = id;
  a.ip = ip;
  a.netmask = {255, 255, 255, 0};
  return a;
}

network::LocalNetwork lan(bool fqdn, bool mdns_name) {
  network::LocalNetwork n;
  n.hostname = "deskpc";
  if (fqdn) n.fqdn = "deskpc.corp.example";
  if (mdns_name) n.mdns_hostname = "deskpc.local";
  n.adapters = {adapter("eth0", {192, 168, 1, 20}), adapter("eth0", {192, 168, 7, 3}),
                adapter("wlan0", {10, 0, 0, 5})};
  return n;
}

std::vector<std::string> ids_of(const std::vector<DashboardHostOption>& options) {
  std::vector<std::string> ids;
  for (const auto& o : options) ids.push_back(o.id);
  return ids;
}

constexpr auto running = MdnsAdvertisement::running;
constexpr auto not_running = MdnsAdvertisement::not_running;

TEST(HostOptions, WhichOptionsForWhichSwitches) {
  struct Case {
    const char* name;
    // Rows fill these four by position, so two swapped switches still compile and quietly test
    // another case.
    bool fqdn, mdns_name, mdns_on, ipv4_on;
    MdnsAdvertisement mdns;
    // Empty means no filter: "everything" gets all three addresses, while {"usb9"} matches none
    // and leaves the fallback.
    std::vector<std::string> adapter_ids;
    // The id "mdns" stands for the advertised name and for the fallback alike; "mdns-off" is the
    // unadvertised name.
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"everything", true, true, true, true, running, {}, {"enterprise-dns", "mdns", "lan:eth0", "lan:eth0@192.168.7.3", "lan:wlan0"}},
      {"fqdn alone whatever the switches", true, true, false, false, running, {}, {"enterprise-dns"}},
      {"mdns on without a name", false, false, true, false, running, {}, {"mdns"}},  // the fallback
      {"chosen adapter only", false, true, false, true, running, {"wlan0"}, {"lan:wlan0"}},
      {"chosen adapter absent", false, true, false, true, running, {"usb9"}, {"mdns"}},
      {"mdns only", false, true, true, false, running, {}, {"mdns"}},
      // A name nothing advertises goes last, so the first option (the one
      // preselected and drawn into the page) is one that resolves.
      {"unadvertised after the lan", true, true, true, true, not_running, {"wlan0"}, {"enterprise-dns", "lan:wlan0", "mdns-off"}},
      {"unadvertised after the fallback", false, true, true, false, not_running, {}, {"mdns", "mdns-off"}},
      {"unadvertised without a name", false, false, true, true, not_running, {"wlan0"}, {"lan:wlan0"}},
      {"switched off is not marked", false, true, false, true, not_running, {"wlan0"}, {"lan:wlan0"}},
  };
  for (const auto& c : cases) {
    records::NetworkSettings s;
    s.mdns_enabled = c.mdns_on;
    s.ipv4_enabled = c.ipv4_on;
    s.adapter_ids = c.adapter_ids;
    EXPECT_EQ(ids_of(build_host_options(lan(c.fqdn, c.mdns_name), s, {8080, 8443}, Language::english, c.mdns)),
              c.expected)
        << c.name;
  }
}

TEST(HostOptions, AnUnadvertisedNameSaysSoInThePageLanguage) {
  records::NetworkSettings s;
  // With no FQDN and no IPv4, nothing that resolves is left, so the fallback takes index 0 and the
  // unadvertised name index 1. This relies on mdns_enabled being on by default.
  s.ipv4_enabled = false;
  for (auto [language, label, note_start] :
       {std::tuple{Language::english, "PC name .local (deskpc.local) - mDNS not running", "mDNS is not running"},
        std::tuple{Language::japanese, "PC name .local (deskpc.local) - mDNS停止中", "このPCではmDNSが動作していない"}}) {
    auto options = build_host_options(lan(false, true), s, {8080, 8443}, language, not_running);
    // Must stop the test on a mismatch, since the lines below index options[1].
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[1].label, label);
    EXPECT_TRUE(options[1].note.starts_with(note_start)) << options[1].note;
    EXPECT_EQ(options[1].connect_base, "https://deskpc.local:8443");
  }
}

TEST(HostOptions, AddressesLabelsAndNotes) {
  records::NetworkSettings s;
  // Default settings give all five: FQDN, .local name, eth0, the second eth0 address, wlan0, at
  // indexes 0 to 4.
  auto options = build_host_options(lan(true, true), s, {8080, 8443}, Language::english, running);
  ASSERT_EQ(options.size(), 5u);
  EXPECT_EQ(options[0], (DashboardHostOption{
                            "enterprise-dns",
                            "Enterprise DNS / FQDN (deskpc.corp.example)",
                            "Use the computer FQDN registered in the organization DNS domain.",
                            "https://deskpc.corp.example:8443",
                            "http://deskpc.corp.example:8080/viewer",
                            "https://deskpc.corp.example:8443/viewer",
                            "http://deskpc.corp.example:8080/obs",
                            "https://deskpc.corp.example:8443/obs",
                            "http://deskpc.corp.example:8080/",
                            "https://deskpc.corp.example:8443/",
                            "http://deskpc.corp.example:8080/cert",
                        }));
  EXPECT_EQ(options[1].label, "PC name .local (deskpc.local)");
  EXPECT_EQ(options[1].connect_base, "https://deskpc.local:8443");
  EXPECT_EQ(options[3].label, "IPv4 / eth0 (192.168.7.3)");
  EXPECT_EQ(options[3].cert_url, "http://192.168.7.3:8080/cert");
  // The first eth0 address and wlan0: the note does not depend on the adapter.
  EXPECT_EQ(options[2].note, options[4].note);

  // The fallback uses the bare host name, without ".local".
  s.mdns_enabled = false;
  // With both switches off and no FQDN, only the fallback remains, although the network has
  // adapters and a .local name.
  s.ipv4_enabled = false;
  auto fallback = build_host_options(lan(false, true), s, {1, 65535}, Language::japanese, running);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].label, "PC name .local");
  EXPECT_EQ(fallback[0].dashboard_https_url, "https://deskpc:65535/");
  EXPECT_EQ(fallback[0].viewer_base, "http://deskpc:1/viewer");
  EXPECT_EQ(fallback[0].note, "LANのIPv4アドレスを検出できませんでした。同じLANからPC名で接続してください。");
}

// One value for each of the eleven fields, so a single string exercises them all.
DashboardHostOption filled(std::string value) {
  return {value, value, value, value, value, value, value, value, value, value, value};
}

TEST(HostOptionLiterals, LayoutAndEscaping) {
  EXPECT_TRUE(host_option_literals({}).empty());
  EXPECT_EQ(host_options_script({}), "[]");

  const std::vector<DashboardHostOption> options = {filled(""), filled("a\"b\\c\r\nd</script>'")};
  const auto literals = host_option_literals(options);
  ASSERT_EQ(literals.size(), 2u);
  EXPECT_EQ(literals[0],
            "{ id: \"\", label: \"\", note: \"\", connectBase: \"\", viewerBase: \"\", viewerHttpsBase: \"\", "
            "obsBase: \"\", obsHttpsBase: \"\", dashboardUrl: \"\", dashboardHttpsUrl: \"\", certUrl: \"\" }");
  // The length of the fixed text alone, which the size check below builds on: 170 + 11 * 27 = 467.
  EXPECT_EQ(literals[0].size(), 170u);
  // "<" must be escaped, or "</script>" in a value would end the page's script element; the single
  // quote stays, as values are in double quotes.
  const std::string escaped = R"(a\"b\\c\r\nd\u003c/script>')";
  EXPECT_EQ(literals[1].size(), 170u + 11 * escaped.size());
  EXPECT_EQ(literals[1].find('\n'), std::string::npos);
  // certUrl is the last field, so this also shows that the literal closes properly after an
  // escaped value.
  EXPECT_NE(literals[1].find("certUrl: \"" + escaped + "\" }"), std::string::npos);

  // Non-ASCII and punctuation pass byte for byte.
  const std::string ja = "接続先, {x}: [y]";
  // Position 2 because "{ " comes first.
  EXPECT_EQ(host_option_literals(std::vector{filled(ja)})[0].find("id: \"" + ja + "\", label"), 2u);
  EXPECT_EQ(host_options_script(std::vector{filled(""), filled("")}), "[" + literals[0] + ", " + literals[0] + "]");
}

}  // namespace
}  // namespace velto::dashboard
