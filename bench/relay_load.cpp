// Simulated pages against velto_relay_bench_server, at the rates the pages
// poll: per phone about 2 + 2R requests a second (the receiver list, its
// settings, and each receiver's answer and candidates), per receiver about 3
// (its offer, the phone's candidates, the status). Every page keeps one
// HTTP/1.1 connection and spreads its requests over the second. Reports
// throughput, latency percentiles and the server's CPU and memory. The pages
// connect from loopback addresses 127.0.0.1, 127.0.0.2, ..., at most
// `pages_per_address` each, as phones on a LAN come from addresses of their
// own (the server caps the connections of one address).
//
//   velto_relay_load <port> <server-pid> <phones> <receivers-per-phone> <seconds> <key> [threads]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

struct Request {
  std::string target;
  std::string header_name;
  std::string header_value;
};

// The cycle must not be empty, since the sending interval is one second divided by its length. A
// phone with one receiver has 4 requests, so it sends one every 250 ms.
struct Page {
  std::vector<Request> cycle;  // sent once a second, evenly spread
};

// Shared without a lock by the pages of one io_context, which a single thread runs; main reads it
// only after joining that thread.
struct Stats {
  std::vector<std::uint32_t> micros;
  std::uint64_t failed = 0;
  std::uint64_t late = 0;  // requests sent behind schedule
};

// Must build the same text as the function of this name in the bench server, which stores the
// digest of it as the owner of "dev-N".
std::string credential(int device) { return "bench-owner-credential-" + std::to_string(device) + "-0123456789abcdef"; }
std::string receiver_id(int r) { return r == 0 ? "obs" : "viewer-" + std::to_string(r); }

constexpr std::size_t pages_per_address = 200;

// Runs one page until its schedule reaches `end`, one request in flight at a time. A failed
// connect, write or read throws out of the coroutine and ends this page alone; the completion
// handler given to co_spawn counts it.
awaitable<void> run_page(asio::ip::tcp::endpoint at, asio::ip::address_v4 source, Page page, Clock::time_point start, Clock::time_point measure,
                         Clock::time_point end, Stats& stats) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  socket.open(asio::ip::tcp::v4());
  // Port 0 leaves the choice of source port to the kernel; only the address is fixed.
  socket.bind({source, 0});
  co_await socket.async_connect(at, use_awaitable);
  socket.set_option(asio::ip::tcp::no_delay(true));
  asio::steady_timer timer(executor);
  // Lives outside the loop because a read may leave bytes beyond the current response in it, and
  // they belong to the next one.
  beast::flat_buffer buffer;
  auto interval = std::chrono::microseconds(1'000'000 / page.cycle.size());
  Clock::time_point due = start;
  for (std::size_t n = 0;; ++n) {
    if (due >= end) break;
    timer.expires_at(due);
    co_await timer.async_wait(use_awaitable);
    const Request& r = page.cycle[n % page.cycle.size()];
    http::request<http::empty_body> req{http::verb::get, r.target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!r.header_name.empty()) req.set(r.header_name, r.header_value);
    auto sent = Clock::now();
    // Decided at sending, so a request sent during warm-up stays out of the figures even if its
    // answer arrives after `measure`.
    bool counted = sent >= measure;
    if (counted && sent - due > std::chrono::milliseconds(5)) ++stats.late;
    co_await http::async_write(socket, req, use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(socket, buffer, res, use_awaitable);
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
    if (counted) {
      // Latency runs from just before the write to the whole response read, and answers other than
      // 200 are included in it.
      stats.micros.push_back(static_cast<std::uint32_t>(took));
      if (res.result_int() != 200) ++stats.failed;
    }
    due += interval;
    // A page that fell behind goes on from now instead of sending the missed requests in a burst.
    // With a 250 ms interval and an answer after 400 ms, the next request is due at once and the
    // lost 150 ms are not made up. Slow answers therefore lower the request rate, and `late` shows
    // mostly delayed wake-ups of this program.
    if (due < Clock::now()) due = Clock::now();
  }
}

// utime + stime of a process, in seconds.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The process name, field 2, stands in parentheses and may itself contain spaces or ")", so the
  // split starts after the last ")". Skipping two characters lands on field 3; the loop drops
  // fields 3 to 13, leaving utime and stime, fields 14 and 15, in clock ticks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  unsigned long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The conversion skips the padding before the number and stops at the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: velto_relay_load <port> <server-pid> <phones> <receivers> <seconds> <key> [threads]\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const int server_pid = std::stoi(argv[2]);
  const int phones = std::stoi(argv[3]);
  const int receivers = std::stoi(argv[4]);
  const int seconds = std::stoi(argv[5]);
  const std::string key = argv[6];
  const int threads = argc > 7 ? std::stoi(argv[7]) : 2;

  std::vector<Page> pages;
  // Each phone adds its own page and one per receiver. With 100 phones and 2 receivers that is 300
  // pages and 100 * 6 + 200 * 3 = 1200 requests a second.
  for (int p = 0; p < phones; ++p) {
    std::string dev = "dev-" + std::to_string(p);
    Page phone;
    phone.cycle.push_back({"/api/receivers/" + dev, "", ""});
    phone.cycle.push_back({"/api/device/" + dev + "/settings", "X-Velto-Owner", credential(p)});
    for (int r = 0; r < receivers; ++r) {
      phone.cycle.push_back({"/api/phone/" + dev + "/answer/" + receiver_id(r), "X-Velto-Owner", credential(p)});
      phone.cycle.push_back({"/api/phone/" + dev + "/ice/" + receiver_id(r), "X-Velto-Owner", credential(p)});
    }
    pages.push_back(std::move(phone));
    for (int r = 0; r < receivers; ++r) {
      Page page;
      std::string base = "/api/receiver/" + dev + "/" + receiver_id(r);
      page.cycle = {{base + "/offer", "X-Velto-Receiver", key},
                    {base + "/ice", "X-Velto-Receiver", key},
                    {"/api/status/" + dev, "", ""}};
      pages.push_back(std::move(page));
    }
  }

  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Stats> stats(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));

  // Pages start spread over the first second; one second of warm-up is not counted.
  auto start = Clock::now() + std::chrono::milliseconds(500);
  // The first second covers the random start offsets, all below one second; the second one is the
  // warm-up.
  auto measure = start + std::chrono::seconds(1) + std::chrono::seconds(1);
  auto end = measure + std::chrono::seconds(seconds);
  // The fixed seed gives the pages the same offsets on every run, so runs stay comparable.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase(0, 999'999);
  std::atomic<int> broken{0};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Contexts and stats are equally many and picked by the same index, which ties each Stats to
    // one thread.
    auto& ctx = *contexts[i % contexts.size()];
    auto& s = stats[i % stats.size()];
    auto first = start + std::chrono::microseconds(phase(random));
    asio::ip::address_v4 source(asio::ip::address_v4::loopback().to_uint() + static_cast<std::uint32_t>(i / pages_per_address));
    asio::co_spawn(ctx, run_page(at, source, pages[i], first, measure, end, s), [&broken](std::exception_ptr e) {
      if (e) ++broken;
    });
  }

  std::thread sampler([&] {
    std::this_thread::sleep_until(measure);
    double cpu0 = cpu_seconds(server_pid);
    auto t0 = Clock::now();
    std::this_thread::sleep_until(end);
    double cpu1 = cpu_seconds(server_pid);
    // Uses the time really elapsed, since the sleep may overshoot `end`. The result can pass 100%:
    // four busy cores give about 400%.
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("server_cpu %.1f%% of one core\nserver_rss_kib %ld\n", 100.0 * (cpu1 - cpu0) / wall,
                rss_kib(server_pid));
  });
  std::vector<std::thread> runners;
  // Started only after the pages are spawned, because run() returns as soon as its context has no
  // work left. It ends by itself once the last page has finished.
  for (auto& ctx : contexts) runners.emplace_back([&ctx] { ctx->run(); });
  for (auto& t : runners) t.join();
  sampler.join();

  std::vector<std::uint32_t> all;
  std::uint64_t failed = 0, late = 0;
  for (auto& s : stats) {
    all.insert(all.end(), s.micros.begin(), s.micros.end());
    failed += s.failed;
    late += s.late;
  }
  std::sort(all.begin(), all.end());
  // Index q * size into the sorted samples, capped at the last one, and microseconds turned into
  // milliseconds. With 1000 samples p50 reads all[500].
  auto pct = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(q * all.size()))] / 1000.0; };
  // The address count rounds up: 450 pages need (450 + 199) / 200 = 3.
  std::printf("pages %zu (phones %d, receivers %d each), connections %zu from %zu loopback addresses\n", pages.size(),
              phones, receivers, pages.size(), (pages.size() + pages_per_address - 1) / pages_per_address);
  std::printf("requests %zu in %d s: %.0f req/s, non-200 %llu, sent late %llu, broken pages %d\n", all.size(), seconds,
              static_cast<double>(all.size()) / seconds, static_cast<unsigned long long>(failed),
              static_cast<unsigned long long>(late), broken.load());
  std::printf("latency ms: p50 %.3f p90 %.3f p99 %.3f p99.9 %.3f max %.3f\n", pct(0.50), pct(0.90), pct(0.99),
              pct(0.999), all.empty() ? 0.0 : all.back() / 1000.0);
  return 0;
}
