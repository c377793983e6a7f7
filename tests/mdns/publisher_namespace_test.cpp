// The advertisement through a real avahi-daemon on a private system bus,
// inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/simple-watch.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "mdns/publisher.hpp"
#include "support/log_capture.hpp"
#include "support/mdns_browse.hpp"
#include "support/namespace_harness.hpp"

namespace velto::mdns {
namespace {

using velto::test::LogCapture;
using namespace std::chrono_literals;

network::AdapterCandidate candidate(std::string id, network::Ipv4Address ip) {
  network::AdapterCandidate c;
  c.id = c.name = c.network_id = id;
  c.ip = ip;
  c.netmask = {255, 255, 255, 0};
  return c;
}

network::LocalNetwork studio_pc() {
  network::LocalNetwork n;
  n.hostname = "Studio-PC";
  n.mdns_hostname = "Studio-PC.local";
  n.adapters = {candidate("br0", {192, 168, 77, 1}), candidate("lan9", {10, 0, 0, 5})};
  for (const auto& c : n.adapters) n.ipv4_addresses.push_back(c.ip);
  return n;
}

using Browsed = testing::BrowsedService;

// Every message the capture holds, one per line: what a failed wait shows.
std::string said(const LogCapture& capture) {
  std::string out;
  for (const auto& m : capture.messages()) out += m + "\n";
  return out;
}

std::vector<Browsed> browse(const std::string& interface = "br0") {
  return testing::browse_resolved("_https._tcp", interface);
}

bool listed(const std::string& interface = "br0") { return testing::browse_lists("_https._tcp", interface, "Velto"); }

std::optional<Browsed> browse_until_found(const std::string& interface = "br0", std::chrono::milliseconds limit = 15s) {
  std::optional<Browsed> hit;
  testing::wait_until([&] {
    for (auto& b : browse(interface))
      if (b.instance == "Velto") hit = b;
    return hit.has_value();
  }, limit);
  return hit;
}

// The A records the daemon finds for `name`: all it has once it has answered.
std::set<std::string> a_records(const std::string& name, std::size_t expected) {
  struct Found {
    std::set<std::string> addresses;
    bool failed = false;
    bool all_for_now = false;
  } found;
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  int error = 0;
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0),
                                         [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
  if (client) {
    auto on_record = [](AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                        const char*, uint16_t, uint16_t, const void* rdata, size_t size,
                        AvahiLookupResultFlags, void* userdata) {
      auto* f = static_cast<Found*>(userdata);
      if (event == AVAHI_BROWSER_NEW && size == 4) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, rdata, text, sizeof text);
        f->addresses.insert(text);
      }
      if (event == AVAHI_BROWSER_FAILURE) f->failed = true;
      if (event == AVAHI_BROWSER_ALL_FOR_NOW) f->all_for_now = true;
    };
    AvahiRecordBrowser* browser =
        avahi_record_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name.c_str(),
                                 AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A, AvahiLookupFlags(0), on_record, &found);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (browser && !found.failed && found.addresses.size() < expected &&
           !(found.all_for_now && !found.addresses.empty()) &&
           std::chrono::steady_clock::now() < deadline)
      avahi_simple_poll_iterate(poll, 100);
    if (browser) avahi_record_browser_free(browser);
    avahi_client_free(client);
  }
  avahi_simple_poll_free(poll);
  return found.addresses;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::size_t thread_count() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

class MdnsInNamespace : public ::testing::Test {
 protected:
  // Two LAN interfaces, as studio_pc() describes them.
  void SetUp() override {
    if (!testing::namespaces_ready()) GTEST_SKIP() << "network namespaces are not permitted here";
    ASSERT_TRUE(testing::add_bridge("br0", "192.168.77.1/24"));
    ASSERT_TRUE(testing::add_bridge("lan9", "10.0.0.5/24"));
  }
  void TearDown() override {
    avahi_.reset();
    bus_.reset();
    if (!testing::namespaces_ready()) return;
    testing::remove_link("br0");
    testing::remove_link("lan9");
  }
  void start_bus() {
    bus_.emplace();
    ASSERT_TRUE(bus_->ready());
  }
  void start_avahi() {
    start_bus();
    avahi_.emplace();
    ASSERT_TRUE(avahi_->ready());
  }

  std::optional<testing::SystemBus> bus_;
  std::optional<testing::AvahiDaemon> avahi_;
};

TEST_F(MdnsInNamespace, AdvertisesTheChosenAddressesAndTheBoundPort) {
  start_avahi();
  LogCapture capture;
  std::size_t threads_before = thread_count();
  auto publisher = register_mdns_service({}, studio_pc(), 50443);
  ASSERT_TRUE(publisher);
  EXPECT_EQ(publisher->fullname, "Velto._https._tcp.local.");
  auto registered = capture.with_message("mDNS service registered");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].level, log::Level::info);
  EXPECT_EQ(LogCapture::field(registered[0], "service"), "Velto._https._tcp.local.");
  EXPECT_GT(thread_count(), threads_before);  // the responder's own thread

  auto seen = browse_until_found();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->type, "_https._tcp");
  EXPECT_EQ(seen->domain, "local");
  EXPECT_EQ(seen->host, "Studio-PC.local");
  EXPECT_EQ(seen->port, "50443");
  EXPECT_NE(seen->txt.find("\"path=/\""), std::string::npos) << seen->txt;
  EXPECT_NE(seen->txt.find("\"app=Velto\""), std::string::npos) << seen->txt;
  EXPECT_EQ(a_records("Studio-PC.local", 2), (std::set<std::string>{"10.0.0.5", "192.168.77.1"}));

  EXPECT_TRUE(listed());
  drop_mdns_publisher(std::move(*publisher));
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_TRUE(testing::wait_until([] { return !listed(); }, 20s));
}

// A phone on an adapter that was not chosen finds no service, and one on
// the chosen adapter resolves that adapter's address only: for a host name
// of Velto's own and for the daemon's own host name alike.
TEST_F(MdnsInNamespace, OnlyTheChosenAdaptersAreAdvertised) {
  start_avahi();
  records::NetworkSettings settings;
  settings.adapter_ids = {"lan9"};
  for (const char* host : {"Studio-PC.local", "velto-test.local" /* what avahi-daemon itself publishes here */}) {
    SCOPED_TRACE(host);
    auto n = studio_pc();
    n.mdns_hostname = host;
    auto publisher = register_mdns_service(settings, n, 46393);
    ASSERT_TRUE(publisher);
    auto seen = browse_until_found("lan9");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->host, host);
    EXPECT_EQ(seen->address, "10.0.0.5");
    EXPECT_FALSE(listed("br0"));
    if (std::string(host) == "Studio-PC.local") {
      EXPECT_EQ(a_records(host, 2), std::set<std::string>{"10.0.0.5"});
    }
    drop_mdns_publisher(std::move(*publisher));
    ASSERT_TRUE(testing::wait_until([] { return !listed("lan9"); }, 20s));
  }
}

TEST_F(MdnsInNamespace, TheDaemonsOwnHostNameKeepsItsOwnAddresses) {
  start_avahi();
  auto n = studio_pc();
  n.mdns_hostname = "velto-test.local";
  auto publisher = register_mdns_service({}, n, 46393);
  ASSERT_TRUE(publisher);
  // Each interface answers with its own address.
  for (auto [interface, address] : {std::pair{"br0", "192.168.77.1"}, std::pair{"lan9", "10.0.0.5"}}) {
    auto seen = browse_until_found(interface);
    ASSERT_TRUE(seen) << interface;
    EXPECT_EQ(seen->host, "velto-test.local");
    EXPECT_EQ(seen->address, address) << interface;
  }
}

TEST_F(MdnsInNamespace, AdaptersGoneSinceStartUpAreLeftOut) {
  start_avahi();
  auto n = studio_pc();
  n.adapters.push_back(candidate("gone0", {10, 9, 9, 9}));
  records::NetworkSettings settings;
  settings.adapter_ids = {"gone0", "lan9"};
  auto publisher = register_mdns_service(settings, n, 46393);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(browse_until_found("lan9"));

  LogCapture capture;
  settings.adapter_ids = {"gone0"};
  EXPECT_FALSE(register_mdns_service(settings, n, 46394));
  auto events = capture.with_message("mDNS service registration failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(LogCapture::field(events[0], "error"), "no such interface: gone0");
}

TEST_F(MdnsInNamespace, WithoutAHostNameTheFallbackIsAdvertised) {
  start_avahi();
  auto n = studio_pc();
  n.mdns_hostname.reset();
  auto publisher = register_mdns_service({}, n, 46393);
  ASSERT_TRUE(publisher);
  auto seen = browse_until_found();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->host, "velto.local");
}

TEST_F(MdnsInNamespace, ReRegisteringLeavesOneServiceAndOneResponder) {
  start_avahi();
  std::size_t threads_before = thread_count();
  std::optional<MdnsPublisher> slot = register_mdns_service({}, studio_pc(), 46393);
  ASSERT_TRUE(slot);
  std::size_t threads_with_one = thread_count();
  for (std::uint16_t port : {46394, 46395}) {
    slot.reset();  // the old service goes before the new one comes
    slot = register_mdns_service({}, studio_pc(), port);
    ASSERT_TRUE(slot);
    EXPECT_EQ(thread_count(), threads_with_one);
  }
  ASSERT_TRUE(testing::wait_until([] {
    auto seen = browse();
    return seen.size() == 1 && seen[0].port == "46395";
  }, 15s));

  // Assigning over a publisher withdraws it as well.
  MdnsPublisher moved = std::move(*slot);
  EXPECT_EQ(thread_count(), threads_with_one);
  moved = std::move(*slot);  // slot's publisher was moved from: nothing is left
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_TRUE(testing::wait_until([] { return !listed(); }, 20s));
}

TEST_F(MdnsInNamespace, NamesTheDaemonRefusesAreAnInfoCreationFailure) {
  start_avahi();
  LogCapture capture;
  std::size_t threads_before = thread_count();
  auto n = studio_pc();
  n.mdns_hostname = "bad..name.local";
  EXPECT_FALSE(register_mdns_service({}, n, 46393));
  auto events = capture.with_message("mDNS service info creation failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::warn);
  EXPECT_TRUE(LogCapture::field(events[0], "error"));
  EXPECT_EQ(thread_count(), threads_before);  // the responder was stopped
}

TEST_F(MdnsInNamespace, WithoutTheDaemonInitializationFails) {
  for (bool with_bus : {false, true}) {
    SCOPED_TRACE(with_bus ? "bus without avahi-daemon" : "no system bus at all");
    if (with_bus) start_bus();
    LogCapture capture;
    EXPECT_FALSE(register_mdns_service({}, studio_pc(), 46393));
    auto events = capture.with_message("mDNS daemon initialization failed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::warn);
    EXPECT_TRUE(LogCapture::field(events[0], "error"));
    EXPECT_EQ(capture.events().size(), 1u);
  }
}

// avahi-browse -p writes a space and a "#" in a name as "\032" and "\035".
const std::string second_name = "Velto\\032\\0352";

// A name another program on this computer holds already (an avahi client of
// its own, or a second Velto) is refused by the daemon at once: the service
// is registered under the alternative, and the host name stays held.
TEST_F(MdnsInNamespace, ANameHeldOnThisHostMovesTheServiceToTheAlternative) {
  start_avahi();
  for (bool own_client : {false, true}) {
    SCOPED_TRACE(own_client ? "a second Velto" : "avahi-publish");
    std::optional<testing::Process> other_program;
    std::optional<MdnsPublisher> first;
    if (own_client) {
      first = register_mdns_service({}, studio_pc(), 46393);
      ASSERT_TRUE(first);
    } else {
      other_program.emplace(std::vector<std::string>{"avahi-publish", "-s", "Velto", "_https._tcp", "1234"});
    }
    ASSERT_TRUE(testing::wait_until([] { return listed(); }, 15s)) << "the first holder never showed";

    LogCapture capture;
    auto publisher = register_mdns_service({}, studio_pc(), 46394);
    ASSERT_TRUE(publisher);
    EXPECT_EQ(publisher->fullname, "Velto #2._https._tcp.local.");
    auto collisions = capture.with_message("mDNS service name collision");
    ASSERT_EQ(collisions.size(), 1u);
    EXPECT_EQ(collisions[0].level, log::Level::warn);
    EXPECT_EQ(LogCapture::field(collisions[0], "service"), "Velto._https._tcp.local.");
    EXPECT_EQ(LogCapture::field(collisions[0], "error"), "Local name collision");
    auto registered = capture.with_message("mDNS service registered");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(LogCapture::field(registered[0], "service"), "Velto #2._https._tcp.local.");
    EXPECT_TRUE(capture.with_message("mDNS service registration failed").empty());

    EXPECT_EQ(publisher->advertisement->wait_settled(15s), Advertisement::Phase::established);
    EXPECT_EQ(publisher->advertisement->service(), "Velto #2._https._tcp.local.");
    std::optional<Browsed> seen;
    std::string names;
    ASSERT_TRUE(testing::wait_until([&] {
      names.clear();
      for (auto& b : browse()) {
        names += b.instance + " ";
        if (b.instance == second_name) seen = b;
      }
      return seen.has_value();
    }, 15s)) << names;
    EXPECT_EQ(seen->port, "46394");
    EXPECT_EQ(seen->host, "Studio-PC.local");

    drop_mdns_publisher(std::move(*publisher));
    ASSERT_TRUE(testing::wait_until([] { return !testing::browse_lists("_https._tcp", "br0", second_name); }, 20s));
    first.reset();
    other_program.reset();
    ASSERT_TRUE(testing::wait_until([] { return !listed(); }, 20s));
  }
}

// Another responder on a link of its own, a veth pair into a second network
// namespace, that already holds "Velto._https._tcp.local." as a static
// service of an avahi-daemon without D-Bus.
class RivalResponder {
 public:
  explicit RivalResponder(const std::string& host_name = "rival", const std::vector<std::string>& names = {"Velto"}) {
    namespace fs = std::filesystem;
    fs::create_directories(folder + "/services");
    write(folder + "/avahi-daemon.conf",
          "[server]\nhost-name=" + host_name + "\nuse-ipv6=no\nallow-interfaces=veth1\nenable-dbus=no\n"
          "[wide-area]\nenable-wide-area=no\n[publish]\npublish-workstation=no\npublish-hinfo=no\n");
    for (std::size_t i = 0; i < names.size(); ++i)
      write(folder + "/services/velto" + std::to_string(i) + ".service",
            "<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
            "<service-group><name>" + names[i] + "</name><service><type>_https._tcp</type><port>443</port></service>"
            "</service-group>\n");
    ready_ = testing::run({"ip", "netns", "add", "rival"}) == 0 &&
             testing::run({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", "rival"}) == 0 &&
             testing::run({"ip", "addr", "add", "192.168.88.1/24", "dev", "veth0"}) == 0 &&
             testing::run({"ip", "link", "set", "veth0", "up", "multicast", "on"}) == 0;
    if (!ready_) return;
    // The daemon's own run folder and services folder, seen only in its namespace.
    daemon_.emplace(std::vector<std::string>{
        "ip", "netns", "exec", "rival", "sh", "-c",
        "ip link set lo up && ip addr add 192.168.88.2/24 dev veth1 && ip link set veth1 up multicast on && "
        "mount -t tmpfs none /run/avahi-daemon && mount --bind " + folder + "/services /etc/avahi/services && "
        "exec avahi-daemon --no-chroot --no-drop-root --no-rlimits -f " + folder + "/avahi-daemon.conf 2> " +
        folder + "/daemon.log"});
    ready_ = daemon_->running();
  }
  // Its host name and services probed and announced: it holds them now.
  bool established() const { return log().find("Server startup complete") != std::string::npos; }
  std::string log() const {
    std::ifstream in(folder + "/daemon.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  ~RivalResponder() {
    daemon_.reset();
    testing::run({"ip", "netns", "delete", "rival"});  // takes the veth pair with it
    std::filesystem::remove_all(folder);
  }
  bool ready() const { return ready_; }

  const std::string folder = "/run/velto-rival";

 private:
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  std::optional<testing::Process> daemon_;
  bool ready_ = false;
};

network::LocalNetwork with_rival_link(std::string host) {
  auto n = studio_pc();
  n.mdns_hostname = std::move(host);
  n.adapters.push_back(candidate("veth0", {192, 168, 88, 1}));
  return n;
}

// A second PC on the link holds "Velto" already: probing finds it, and the
// service goes on as "Velto #2", for a host name of Velto's own and for the
// daemon's own host name alike; the host name stays held.
TEST_F(MdnsInNamespace, ANameHeldOnTheLinkMovesTheServiceToTheAlternative) {
  start_avahi();
  RivalResponder rival;
  ASSERT_TRUE(rival.ready());
  ASSERT_TRUE(testing::wait_until([] { return listed("veth0"); }, 20s)) << "the rival's service never showed";
  records::NetworkSettings settings;
  settings.adapter_ids = {"veth0"};

  for (const char* host : {"Studio-PC.local", "velto-test.local"}) {
    SCOPED_TRACE(host);
    LogCapture capture;
    auto publisher = register_mdns_service(settings, with_rival_link(host), 46393);
    ASSERT_TRUE(publisher) << "the daemon takes the registration and probes the name afterwards";
    EXPECT_EQ(publisher->fullname, "Velto._https._tcp.local.");
    ASSERT_TRUE(testing::wait_until([&] { return !capture.with_message("mDNS service renamed").empty(); }, 15s))
        << said(capture) << "\n" << rival.log();
    EXPECT_EQ(publisher->advertisement->wait_settled(15s), Advertisement::Phase::established);
    EXPECT_TRUE(publisher->advertisement->advertised());
    EXPECT_EQ(publisher->advertisement->service(), "Velto #2._https._tcp.local.");

    auto collisions = capture.with_message("mDNS service name collision");
    ASSERT_EQ(collisions.size(), 1u);
    EXPECT_EQ(collisions[0].level, log::Level::warn);
    EXPECT_EQ(collisions[0].target, log::mdns);
    EXPECT_EQ(LogCapture::field(collisions[0], "service"), "Velto._https._tcp.local.");
    EXPECT_TRUE(LogCapture::field(collisions[0], "error"));
    auto renamed = capture.with_message("mDNS service renamed");
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].level, log::Level::info);
    EXPECT_EQ(LogCapture::field(renamed[0], "service"), "Velto #2._https._tcp.local.");
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"mDNS service registered", "mDNS service name collision", "mDNS service renamed"}));

    // A phone on that link finds both PCs, ours under the new name.
    std::optional<Browsed> seen;
    ASSERT_TRUE(testing::wait_until([&] {
      for (auto& b : browse("veth0"))
        if (b.instance == second_name) seen = b;
      return seen.has_value();
    }, 15s));
    EXPECT_EQ(seen->host, host);
    // The daemon's own host name also carries its link-local IPv6 address,
    // and the resolver takes whichever answer comes first; the IPv4 record
    // is the one Velto adds.
    EXPECT_TRUE(seen->address == "192.168.88.1" || seen->address.starts_with("fe80:")) << seen->address;
    EXPECT_TRUE(a_records(host, 1).contains("192.168.88.1"));
    EXPECT_TRUE(listed("veth0")) << "the rival keeps its own";
    drop_mdns_publisher(std::move(*publisher));
    ASSERT_TRUE(testing::wait_until([] { return !testing::browse_lists("_https._tcp", "veth0", second_name); }, 20s));
  }
}

// A second PC with the same host name (and a Velto of its own): nobody
// would resolve the name to us, so the service is withdrawn and comes back
// under the host's alternative, as avahi-daemon itself does with its own.
TEST_F(MdnsInNamespace, AHostNameHeldOnTheLinkMovesToTheAlternative) {
  start_avahi();
  RivalResponder rival("Studio-PC");
  ASSERT_TRUE(rival.ready());
  ASSERT_TRUE(testing::wait_until([] { return listed("veth0"); }, 20s)) << "the rival's service never showed";
  records::NetworkSettings settings;
  settings.adapter_ids = {"veth0"};
  LogCapture capture;
  auto publisher = register_mdns_service(settings, with_rival_link("Studio-PC.local"), 46393);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(testing::wait_until([&] { return publisher->advertisement->host() == "Studio-PC-2.local."; }, 15s));
  EXPECT_EQ(publisher->advertisement->wait_settled(15s), Advertisement::Phase::established);
  EXPECT_TRUE(publisher->advertisement->advertised());

  auto lost = capture.with_message("mDNS host name collision");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, log::Level::warn);
  EXPECT_TRUE(lost[0].limited);
  EXPECT_EQ(LogCapture::field(lost[0], "host"), "Studio-PC.local.");
  EXPECT_TRUE(LogCapture::field(lost[0], "error"));
  auto renamed = capture.with_message("mDNS host renamed");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(LogCapture::field(renamed[0], "host"), "Studio-PC-2.local.");

  // Phones on the link find the service on the new name, which resolves to us.
  std::optional<Browsed> seen;
  std::string hosts;
  ASSERT_TRUE(testing::wait_until([&] {
    hosts.clear();
    for (auto& b : browse("veth0")) {
      hosts += b.instance + "@" + b.host + " ";
      if (b.instance == second_name && b.host == "Studio-PC-2.local") seen = b;
    }
    return seen.has_value();
  }, 15s)) << hosts;
  EXPECT_EQ(seen->address, "192.168.88.1");
  EXPECT_EQ(seen->port, "46393");
  EXPECT_EQ(a_records("Studio-PC-2.local", 1), std::set<std::string>{"192.168.88.1"});
}

// Two PCs of one name: the other one was there first, so this PC's avahi
// runs as "velto-test-2" while the computer name still gives
// "velto-test.local". The alternative is avahi's own name, which it
// answers for itself.
TEST_F(MdnsInNamespace, AHostNameMovedToTheDaemonsOwnIsLeftToTheDaemon) {
  start_bus();
  RivalResponder rival("velto-test");
  ASSERT_TRUE(rival.ready());
  ASSERT_TRUE(testing::wait_until([&] { return rival.established(); }, 30s)) << "the rival never held its name";
  avahi_.emplace();
  ASSERT_TRUE(avahi_->ready());
  // Our daemon probed "velto-test" on the link and took the alternative.
  ASSERT_TRUE(testing::wait_until([] {
    std::string out;
    testing::run({"avahi-resolve", "-4", "-n", "velto-test-2.local"}, &out);
    return out.find("velto-test-2.local") != std::string::npos;
  }, 20s));
  records::NetworkSettings settings;
  settings.adapter_ids = {"veth0"};
  LogCapture capture;
  auto publisher = register_mdns_service(settings, with_rival_link("velto-test.local"), 46393);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(testing::wait_until([&] { return publisher->advertisement->host() == "velto-test-2.local."; }, 15s));
  EXPECT_EQ(publisher->advertisement->wait_settled(15s), Advertisement::Phase::established);
  EXPECT_EQ(capture.with_message("mDNS host name collision").size(), 1u);
  std::optional<Browsed> seen;
  ASSERT_TRUE(testing::wait_until([&] {
    for (auto& b : browse("veth0"))
      if (b.host == "velto-test-2.local") seen = b;
    return seen.has_value();
  }, 15s));
  EXPECT_EQ(seen->address, "192.168.88.1");
  EXPECT_TRUE(capture.with_message("mDNS service failed").empty());
}

// A stranger on the link that answers for name after name we move to: the
// first renames come at once, the next ones wait, no longer than the longest
// wait, and the service is never given up: it holds the first name the
// stranger does not. Every record the stranger can cause over and over is
// limited.
TEST_F(MdnsInNamespace, RenamesForcedOverAndOverBackOffButNeverEnd) {
  start_avahi();
  std::vector<std::string> every_name = {"Velto"};
  for (int n = 2; n <= 8; ++n) every_name.push_back("Velto #" + std::to_string(n));
  RivalResponder rival("rival", every_name);
  ASSERT_TRUE(rival.ready());
  ASSERT_TRUE(testing::wait_until([] { return testing::browse_lists("_https._tcp", "veth0", "Velto\\032\\0358"); }, 20s))
      << "the rival's services never showed";
  records::NetworkSettings settings;
  settings.adapter_ids = {"veth0"};
  LogCapture capture;
  const RenamePace pace{.at_once = 2, .first_wait = std::chrono::milliseconds(20),
                        .longest_wait = std::chrono::milliseconds(40)};
  auto publisher = register_mdns_service(settings, with_rival_link("Studio-PC.local"), 46393, pace);
  ASSERT_TRUE(publisher);
  const int taken = static_cast<int>(every_name.size());
  ASSERT_TRUE(testing::wait_until([&] {
    return publisher->advertisement->service() == "Velto #9._https._tcp.local." &&
           publisher->advertisement->phase() == Advertisement::Phase::established;
  }, 90s)) << joined(capture.messages());
  EXPECT_TRUE(publisher->advertisement->advertised());

  std::map<std::string, int> counts;
  for (const auto& e : capture.events()) {
    ++counts[e.message];
    if (e.message == "mDNS rename deferred") {
      EXPECT_EQ(LogCapture::field(e, "wait_s"), "1") << "waits stay at the longest";
    }
    if (e.message != "mDNS service registered") {
      EXPECT_TRUE(e.limited) << e.message;
    }
  }
  EXPECT_EQ(counts["mDNS service name collision"], taken);
  EXPECT_EQ(counts["mDNS service renamed"], taken);
  EXPECT_EQ(counts["mDNS rename deferred"], taken - pace.at_once);
  EXPECT_EQ(counts["mDNS advertisement given up"], 0);
  // The name it holds is on the link.
  EXPECT_TRUE(testing::wait_until([] {
    for (auto& b : browse("veth0"))
      if (b.address == "192.168.88.1" && b.instance == "Velto\\032\\0359") return true;
    return false;
  }, 20s));
}

// avahi-daemon restarted (an update, a crash): the service comes back with
// it, without a new registration of ours, and again after a second restart.
TEST_F(MdnsInNamespace, ADaemonThatComesBackHasTheServiceAgain) {
  start_avahi();
  auto publisher = register_mdns_service({}, studio_pc(), 46393);
  ASSERT_TRUE(publisher);
  ASSERT_EQ(publisher->advertisement->wait_settled(15s), Advertisement::Phase::established);
  ASSERT_TRUE(browse_until_found());
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    LogCapture capture;
    avahi_.reset();
    ASSERT_TRUE(testing::wait_until([&] { return !publisher->advertisement->advertised(); }, 10s));
    EXPECT_EQ(publisher->advertisement->phase(), Advertisement::Phase::withdrawn);
    EXPECT_EQ(capture.with_message("mDNS service failed").size(), 1u);

    avahi_.emplace();
    ASSERT_TRUE(avahi_->ready());
    ASSERT_TRUE(testing::wait_until([&] {
      return publisher->advertisement->phase() == Advertisement::Phase::established;
    }, 20s)) << joined(capture.messages());
    auto again = capture.with_message("mDNS service registered again");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(LogCapture::field(again[0], "service"), "Velto._https._tcp.local.");
    auto seen = browse_until_found("br0", 20s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->host, "Studio-PC.local");
    EXPECT_EQ(seen->port, "46393");
    EXPECT_EQ(a_records("Studio-PC.local", 2), (std::set<std::string>{"10.0.0.5", "192.168.77.1"}));
  }
  std::size_t threads = thread_count();
  drop_mdns_publisher(std::move(*publisher));
  EXPECT_LT(thread_count(), threads);
  EXPECT_TRUE(testing::wait_until([] { return !listed(); }, 20s));
}

TEST_F(MdnsInNamespace, DaemonGoneBeforeTheReleaseIsNoFault) {
  start_avahi();
  auto publisher = register_mdns_service({}, studio_pc(), 46393);
  ASSERT_TRUE(publisher);
  EXPECT_EQ(publisher->advertisement->wait_settled(15s), Advertisement::Phase::established);
  std::size_t threads = thread_count();
  LogCapture capture;
  avahi_.reset();
  ASSERT_TRUE(testing::wait_until([&] { return !publisher->advertisement->advertised(); }, 10s))
      << "a stopped daemon answers for nothing";
  auto failed = capture.with_message("mDNS service failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(LogCapture::field(failed[0], "error"));
  drop_mdns_publisher(std::move(*publisher));
  EXPECT_LT(thread_count(), threads);
}

}  // namespace
}  // namespace velto::mdns

int main(int argc, char** argv) { return velto::testing::namespace_main(argc, argv); }
