/*
 * Checks that a successful connection is counted for the network the client came through, and that
 * the count reaches settings.json. The fixture gives each test its own folder, a store loaded from
 * it and three adapters. record_successful_connection picks the adapter by the client's address
 * and raises the count in memory, and the file follows later. Tests therefore read memory through
 * history() and the disk through file_history(), after a flush or while polling with eventually().
 */
#include "network/connection_history.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "support/log_capture.hpp"

namespace velto::network {
namespace {

namespace fs = std::filesystem;
using velto::test::LogCapture;

// network_id is given apart from the id so that two adapters can belong to one network.
AdapterCandidate candidate(std::string id, std::string network_id, Ipv4Address ip, Ipv4Address mask) {
  AdapterCandidate c;
  c.id = c.name = std::move(id);
  c.network_id = std::move(network_id);
  c.ip = ip;
  c.netmask = mask;
  return c;
}

sockaddr_in v4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(51234);
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

sockaddr_in6 v6(const char* text) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(51234);
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

// The result points at the argument. A temporary such as v4(...) lives until the end of the full
// expression, long enough for the call it is passed to, but the pointer must not be kept.
template <class A>
const sockaddr* as_sockaddr(const A& a) {
  return reinterpret_cast<const sockaddr*>(&a);
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart, and leftovers under the same name are
    // removed before the store loads.
    dir_ = fs::temp_directory_path() / ("velto-history-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto loaded = config::load_settings_from(dir_ / "settings.json", {});
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    store_ = loaded->store;
    network_.adapters = {candidate("eth0", "net-a", {10, 0, 0, 5}, {255, 0, 0, 0}),
                         candidate("wlan0", "net-b", {192, 168, 1, 20}, {255, 255, 255, 0}),
                         candidate("wlan1", "net-b", {192, 168, 2, 20}, {255, 255, 255, 0})};
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<records::NetworkHistory> history() {
    return config::settings_snapshot(store_).value().network.connection_history;
  }
  // What settings.json holds, read back through a fresh store.
  std::vector<records::NetworkHistory> file_history() {
    return config::load_settings_from(dir_ / "settings.json", {}).value().effective.network.connection_history;
  }
  // Reads the first entry only, enough where all clients come through one network. An empty
  // history gives 0, so this can be polled before the first write.
  std::uint64_t file_count() {
    auto h = file_history();
    return h.empty() ? 0 : h[0].successful_connections;
  }
  // The file once every waiting count is written.
  std::vector<records::NetworkHistory> saved_history() {
    EXPECT_TRUE(config::flush_settings(store_));
    return file_history();
  }
  void record(int times) {
    for (int i = 0; i < times; ++i) record_successful_connection(network_, store_, as_sockaddr(v4("10.1.2.3")));
  }
  template <class F>
  static bool eventually(F&& done) {
    // The condition is tried before the deadline is looked at, so it runs at least once, and one
    // that stays false fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  fs::path dir_;
  config::ConfigStore store_;
  LocalNetwork network_;
};

TEST_F(History, CountsForTheFirstCandidateWhoseSubnetHoldsTheClient) {
  std::uint64_t before = unix_now();
  record_successful_connection(network_, store_, as_sockaddr(v4("192.168.1.77")));
  auto saved = saved_history();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].network_id, "net-b");
  EXPECT_EQ(saved[0].successful_connections, 1u);
  ASSERT_TRUE(saved[0].last_connected_at);
  EXPECT_GE(*saved[0].last_connected_at, before);
  EXPECT_LE(*saved[0].last_connected_at, unix_now());
  EXPECT_EQ(history(), saved);

  // Another adapter of the same network shares the entry.
  for (int i = 0; i < 9; ++i) record_successful_connection(network_, store_, as_sockaddr(v4("192.168.2.9")));
  saved = saved_history();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].successful_connections, 10u);
}

TEST_F(History, ClientsOutsideEverySubnetAndIpv6ClientsCountNothing) {
  record_successful_connection(network_, store_, as_sockaddr(v4("172.20.0.9")));
  // The mapped address holds an IPv4 one that would fit wlan0, but the socket address is IPv6 and
  // is not counted.
  record_successful_connection(network_, store_, as_sockaddr(v6("::ffff:192.168.1.77")));
  record_successful_connection(network_, store_, as_sockaddr(v6("fe80::1")));
  record_successful_connection(network_, store_, nullptr);
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));  // nothing was saved
}

TEST_F(History, PrefixZeroHoldsEveryClient) {
  network_.adapters.insert(network_.adapters.begin(),
                           candidate("wg0", "net-any", {10, 8, 0, 2}, {0, 0, 0, 0}));
  record_successful_connection(network_, store_, as_sockaddr(v4("192.168.1.77")));
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].network_id, "net-any");
}

TEST(CountConnection, AppendsCountsUpAndSaturates) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Only the first "a" goes up, from 3 to 4. "b" is at the maximum and one more would wrap to 0,
  // so its count stays while its time moves to 101.
  std::vector<records::NetworkHistory> h = {{"a", 3, std::nullopt}, {"b", max, 5}, {"a", 7, 1}};
  count_connection(h, "a", 100);
  count_connection(h, "b", 101);
  count_connection(h, "c", std::nullopt);
  EXPECT_EQ(h, (std::vector<records::NetworkHistory>{
                   {"a", 4, 100}, {"b", max, 101}, {"a", 7, 1}, {"c", 1, std::nullopt}}));
}

TEST_F(History, ConcurrentSuccessesAreAllCounted) {
  std::vector<std::thread> phones;
  // Four threads of ten counts must give 40; an update lost between threads would leave fewer.
  for (int t = 0; t < 4; ++t)
    phones.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        record_successful_connection(network_, store_, as_sockaddr(v4("10.1.2.3")));
    });
  for (auto& p : phones) p.join();
  ASSERT_EQ(saved_history().size(), 1u);
  EXPECT_EQ(saved_history()[0].successful_connections, 40u);
}

// An offer does not wait for the disk: the count is in memory at once and
// in the file within a second, many counts in one write.
TEST_F(History, CountsReachTheFileWithinASecondManyInOneWrite) {
  record(1);
  EXPECT_EQ(history()[0].successful_connections, 1u);
  ASSERT_TRUE(eventually([&] { return file_count() == 1; })) << "the first count goes out at once";
  record(50);
  EXPECT_EQ(history()[0].successful_connections, 51u);
  EXPECT_EQ(file_count(), 1u) << "within a second of a write, counts wait";
  ASSERT_TRUE(eventually([&] { return file_count() == 51; })) << "and then go out without another offer";

  // A flush (a clean exit) and the release of the store write what waits.
  record(7);
  ASSERT_TRUE(config::flush_settings(store_));
  EXPECT_EQ(file_count(), 58u);
  record(3);
  // Dropping the store writes the last 3 before the assignment returns, so the file can be read at
  // once: 58 + 3 = 61.
  store_ = {};
  EXPECT_EQ(file_count(), 61u);
}

TEST_F(History, AnotherSaveTakesTheWaitingCountsAlong) {
  record(1);
  // With the first write over, the next four counts are still waiting when the language is saved,
  // and that save carries 1 + 4 = 5.
  ASSERT_TRUE(eventually([&] { return file_count() == 1; }));
  record(4);
  ASSERT_TRUE(config::update_settings(store_, [](records::AppConfig& c) {
    c.language = "ja";
    return config::Change::save;
  }));
  auto saved = config::load_settings_from(dir_ / "settings.json", {}).value().effective;
  EXPECT_EQ(saved.language, "ja");
  EXPECT_EQ(saved.network.connection_history.at(0).successful_connections, 5u);
}

TEST_F(History, AFailedWriteIsAWarningAndTheCountsFollowOnceTheFileCanBeWritten) {
  record(1);
  ASSERT_TRUE(config::flush_settings(store_));
  fs::remove_all(dir_);
  // A plain file at this path makes creating the folder fail, whatever rights the user running the
  // test has.
  std::ofstream(dir_) << "a file where the settings folder was";
  LogCapture capture;
  record(2);
  ASSERT_TRUE(eventually([&] { return !capture.with_message("failed to record successful network connection").empty(); }));
  auto warnings = capture.with_message("failed to record successful network connection");
  EXPECT_EQ(warnings.size(), 1u) << "one write tried for both counts";
  EXPECT_EQ(warnings[0].level, log::Level::warn);
  EXPECT_EQ(warnings[0].target, "velto::web");
  // The step in `error`, naming the folder that failed; the system's reason in `cause`.
  EXPECT_EQ(LogCapture::field(warnings[0], "error"), "failed to create " + dir_.string());
  EXPECT_EQ(LogCapture::field(warnings[0], "cause"), "Not a directory");
  EXPECT_EQ(history()[0].successful_connections, 3u) << "memory keeps the counts";
  EXPECT_FALSE(config::flush_settings(store_));

  // With the plain file gone the folder can be made again, and the next count brings the earlier
  // ones along: 1 + 2 + 1 = 4.
  fs::remove(dir_);
  record(1);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "settings.json") && file_count() == 4; }));
}

}  // namespace
}  // namespace velto::network
