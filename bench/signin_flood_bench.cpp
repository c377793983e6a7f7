// Does a flood of wrong-password sign-ins delay a phone? The real router
// over a real state in a temporary folder, on loopback only: `flooders`
// connections, spread over `addresses` source addresses (127.0.0.2 and up,
// each request naming a LAN address as its host, so that they count as
// strangers), each keep a wrong-password POST /api/admin/login in flight, while a phone
// on 127.0.0.1 goes through its signaling one step after the other (claim,
// offer, the receiver reading the offer and answering, the phone reading the
// answer; a new device id every fortieth round, so claims write too, within
// the pace of claims of new ids from one address) and the
// administrator signs in from 127.0.0.1 once a second. Every latency is
// recorded; a baseline without the flood comes first.
//
//   signin_flood_bench [flooders=48] [seconds=10] [addresses=1] [workers=0]
//
// Bounded: every phase ends after `seconds`; nothing leaves loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "auth/admin_sessions.hpp"
#include "config/settings_store.hpp"
#include "http/server.hpp"
#include "main/routes.hpp"
#include "profile/profile_store.hpp"
#include "state/app_state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One keep-alive HTTP/1.1 connection to 127.0.0.1.
class Client {
 public:
  explicit Client(std::uint16_t port, const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  // The status of one exchange, 0 when the connection failed.
  int exchange(const std::string& request) {
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return 0;
    for (;;) {
      auto end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        auto at = in_.find("\r\ncontent-length: ");
        if (at == std::string::npos) at = in_.find("\r\nContent-Length: ");
        if (at != std::string::npos && at < end) length = std::strtoul(in_.c_str() + at + 18, nullptr, 10);
        if (in_.size() >= end + 4 + length) {
          int status = std::atoi(in_.substr(9, 3).c_str());
          in_.erase(0, end + 4 + length);
          return status;
        }
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string in_;
};

struct Latencies {
  std::vector<double> ms;
  void sort() { std::sort(ms.begin(), ms.end()); }
  double at(double q) const {
    if (ms.empty()) return 0;
    auto i = static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1));
    return ms[i];
  }
};

std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body = {}, const std::string& host = "localhost") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
  if (!body.empty() || method == "POST") {
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

struct PhoneRun {
  Latencies claim, offer, answer, admin;
  int rounds = 0;
  int admin_refused = 0;
};

// The phone's steps, timed one by one; any unexpected status ends the bench.
PhoneRun phone(std::uint16_t port, const std::string& key, const std::string& phase, std::chrono::seconds length) {
  const std::string owner = "X-Velto-Owner: " + std::string(48, 'p') + "\r\n";
  const std::string receiver = "X-Velto-Receiver: " + key + "\r\n";
  const std::string password = R"({"password":"the right password"})";
  Client client(port);
  PhoneRun run;
  auto timed = [&](Client& c, Latencies& into, const std::string& req, int expected) {
    auto start = Clock::now();
    int status = c.exchange(req);
    into.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (status != expected) {
      std::cerr << "unexpected status " << status << " for " << req.substr(0, req.find('\r')) << "\n";
      std::exit(1);
    }
  };
  Latencies reads;
  auto until = Clock::now() + length;
  // The administrator on a connection and a thread of its own.
  std::thread administrator([&] {
    Client admin(port);
    for (auto next = Clock::now(); next < until; next += std::chrono::seconds(1)) {
      std::this_thread::sleep_until(next);
      // A full lane may turn it away (503): counted, not fatal.
      auto start = Clock::now();
      int status = admin.exchange(request("POST", "/api/admin/login", "", password));
      run.admin.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (status != 204) ++run.admin_refused;
    }
  });
  while (Clock::now() < until) {
    const std::string device = "phone-" + phase + "-" + std::to_string(run.rounds / 40);
    const std::string sdp = R"({"type":"offer","sdp":"v=0 round )" + std::to_string(run.rounds) + "\"}";
    timed(client, run.claim, request("POST", "/api/pairing/" + device + "/claim", owner), 204);
    timed(client, run.offer, request("POST", "/api/phone/" + device + "/offer/obs", owner, sdp), 204);
    timed(client, reads, request("GET", "/api/receiver/" + device + "/obs/offer", receiver), 200);
    timed(client, run.answer,
          request("POST", "/api/receiver/" + device + "/obs/answer", receiver, R"({"type":"answer","sdp":"v=0"})"),
          204);
    timed(client, reads, request("GET", "/api/phone/" + device + "/answer/obs", owner), 200);
    ++run.rounds;
    // A phone polls about once a second; this one is a hundred times busier.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  administrator.join();
  for (auto* l : {&run.claim, &run.offer, &run.answer, &run.admin}) l->sort();
  return run;
}

void report(const char* name, const Latencies& l) {
  std::printf("  %-18s %6zu  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", name, l.ms.size(), l.at(0.5), l.at(0.99),
              l.ms.empty() ? 0.0 : l.ms.back());
}

void report(const char* phase, const PhoneRun& run) {
  std::printf("%s: %d phone rounds\n", phase, run.rounds);
  report("claim", run.claim);
  report("offer", run.offer);
  report("answer", run.answer);
  report("admin sign-in", run.admin);
  if (run.admin_refused) std::printf("  admin sign-ins refused: %d\n", run.admin_refused);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velto;
  const int flooders = argc > 1 ? std::atoi(argv[1]) : 48;
  const auto seconds = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 10);
  const int addresses = std::clamp(argc > 3 ? std::atoi(argv[3]) : 1, 1, 200);
  const unsigned workers = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 0;

  char pattern[] = "/tmp/velto-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  auto settings = config::load_settings_from(dir / "settings.json", {});
  auto profiles = profile::load_profile_store(dir / "profiles.json");
  if (!settings || !profiles) return 1;
  const std::string key(43, 'k');
  auto state = state::build_app_state({}, cert::CertificateBundle{dir, "ca", "cert", "key"}, *profiles,
                                      settings->store, 0, 0, key);
  if (!auth::set_admin_password(state->admin, "the right password").value_or(false)) return 1;

  http::Runtime runtime(workers);
  namespace asio = boost::asio;
  http::Listener listener(runtime.io());
  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  listener.open(at.protocol());
  listener.bind(at);
  listener.listen(1024);
  const auto port = listener.local_endpoint().port();
  auto task = http::serve_http(runtime, std::move(listener), std::make_shared<const http::Router>(main::build_router(state)));
  std::printf("workers %u, flooders %d from %d address(es), %lld s per phase\n", runtime.workers(), flooders,
              addresses, static_cast<long long>(seconds.count()));

  report("baseline", phone(port, key, "a", seconds));

  // Sent to the PC's LAN name, as a stranger on the LAN would: the PC's own
  // sign-ins name localhost and count apart.
  const std::string login =
      request("POST", "/api/admin/login", "", R"({"password":"not the password"})", "192.168.1.10:46392");
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0}, throttled{0}, busy{0}, failed{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < flooders; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % addresses);
    flood.emplace_back([&, from] {
      Client client(port, from.c_str());
      while (!stop) {
        int status = client.exchange(login);
        if (status == 401) {
          ++refused;
        } else if (status == 429) {
          ++throttled;
        } else if (status == 503) {
          ++busy;
        } else {
          ++failed;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every flooder has a sign-in in flight
  long hashed_before = refused;
  auto flooded = phone(port, key, "b", seconds);
  long hashed = refused - hashed_before;
  stop = true;
  for (auto& t : flood) t.join();
  report("during sign-in flood", flooded);
  std::printf("flood answers: 401 (hashed) %ld (%.1f/s during the phone's run), 429 %ld, 503 %ld, failed connections %ld\n",
              refused.load(), static_cast<double>(hashed) / static_cast<double>(seconds.count()), throttled.load(),
              busy.load(), failed.load());

  task.abort();
  std::filesystem::remove_all(dir);
  return 0;
}
