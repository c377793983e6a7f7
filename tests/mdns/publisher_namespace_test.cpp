// The advertisement through a real avahi-daemon on a private system bus,
// inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/simple-watch.h>
#include <gtest/gtest.h>

#include <filesystem>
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

std::vector<Browsed> browse() { return testing::browse_resolved("_https._tcp", "br0"); }

bool listed() { return testing::browse_lists("_https._tcp", "br0", "Velto"); }

std::optional<Browsed> browse_until_found(std::chrono::milliseconds limit = 15s) {
  std::optional<Browsed> hit;
  testing::wait_until([&] {
    for (auto& b : browse())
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

std::size_t thread_count() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

class MdnsInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::namespaces_ready()) GTEST_SKIP() << "network namespaces are not permitted here";
    ASSERT_TRUE(testing::add_bridge("br0", "192.168.77.1/24"));
  }
  void TearDown() override {
    avahi_.reset();
    bus_.reset();
    if (testing::namespaces_ready()) testing::remove_link("br0");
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

TEST_F(MdnsInNamespace, OnlyTheChosenAdaptersAreAdvertised) {
  start_avahi();
  records::NetworkSettings settings;
  settings.adapter_ids = {"lan9"};
  auto publisher = register_mdns_service(settings, studio_pc(), 46393);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(browse_until_found());
  EXPECT_EQ(a_records("Studio-PC.local", 2), std::set<std::string>{"10.0.0.5"});
}

TEST_F(MdnsInNamespace, TheDaemonsOwnHostNameKeepsItsOwnAddresses) {
  start_avahi();
  auto n = studio_pc();
  n.mdns_hostname = "velto-test.local";  // what avahi-daemon itself publishes here
  auto publisher = register_mdns_service({}, n, 46393);
  ASSERT_TRUE(publisher);
  auto seen = browse_until_found();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->host, "velto-test.local");
  EXPECT_EQ(seen->address, "192.168.77.1");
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

TEST_F(MdnsInNamespace, TakenServiceNameIsARegistrationFailure) {
  start_avahi();
  LogCapture capture;
  auto first = register_mdns_service({}, studio_pc(), 46393);
  ASSERT_TRUE(first);
  // A second publisher for the same host name collides with the first one's records.
  EXPECT_FALSE(register_mdns_service({}, studio_pc(), 46394));
  auto events = capture.with_message("mDNS service registration failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::warn);
  EXPECT_TRUE(LogCapture::field(events[0], "error"));
}

TEST_F(MdnsInNamespace, DaemonGoneBeforeTheReleaseIsNoFault) {
  start_avahi();
  auto publisher = register_mdns_service({}, studio_pc(), 46393);
  ASSERT_TRUE(publisher);
  std::size_t threads = thread_count();
  avahi_.reset();
  drop_mdns_publisher(std::move(*publisher));
  EXPECT_LT(thread_count(), threads);
}

}  // namespace
}  // namespace velto::mdns

int main(int argc, char** argv) { return velto::testing::namespace_main(argc, argv); }
