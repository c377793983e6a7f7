// Does a flood of wrong-password sign-ins starve cheap requests? The real
// router over a real state in a temporary folder, on 127.0.0.1 only:
// `flooders` connections keep a wrong-password POST /api/admin/login in
// flight each, while one prober sends GET /api/pairing/x/status (refused
// with 401, answered on the I/O worker) one after the other and records
// each latency. A baseline run without the flood comes first.
//
//   signin_flood_bench [flooders=64] [seconds=5] [workers=0]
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
  explicit Client(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  double at(double q) const {
    if (ms.empty()) return 0;
    auto i = static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1));
    return ms[i];
  }
};

Latencies probe(std::uint16_t port, std::chrono::seconds length) {
  const std::string request = "GET /api/pairing/x/status HTTP/1.1\r\nHost: bench\r\n\r\n";
  Client client(port);
  Latencies out;
  auto until = Clock::now() + length;
  while (Clock::now() < until) {
    auto start = Clock::now();
    int status = client.exchange(request);
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (status != 401) {
      std::cerr << "unexpected probe status " << status << "\n";
      std::exit(1);
    }
    out.ms.push_back(took);
  }
  std::sort(out.ms.begin(), out.ms.end());
  return out;
}

void report(const char* name, const Latencies& l, double seconds) {
  std::printf("%-22s probes %7zu  (%6.0f/s)  p50 %7.3f ms  p99 %7.3f ms  p99.9 %7.3f ms  max %7.3f ms\n", name,
              l.ms.size(), static_cast<double>(l.ms.size()) / seconds, l.at(0.5), l.at(0.99), l.at(0.999),
              l.ms.empty() ? 0.0 : l.ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velto;
  const int flooders = argc > 1 ? std::atoi(argv[1]) : 64;
  const auto seconds = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 5);
  const unsigned workers = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;

  char pattern[] = "/tmp/velto-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  auto settings = config::load_settings_from(dir / "settings.json", {});
  auto profiles = profile::load_profile_store(dir / "profiles.json");
  if (!settings || !profiles) return 1;
  auto state = state::build_app_state({}, cert::CertificateBundle{dir, "ca", "cert", "key"}, *profiles,
                                      settings->store, 0, 0);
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
  std::printf("workers %u, flooders %d, %lld s per phase\n", runtime.workers(), flooders,
              static_cast<long long>(seconds.count()));

  report("baseline", probe(port, seconds), static_cast<double>(seconds.count()));

  const std::string body = R"({"password":"not the password"})";
  const std::string login = "POST /api/admin/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0}, failed{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < flooders; ++i) {
    flood.emplace_back([&] {
      Client client(port);
      while (!stop) {
        int status = client.exchange(login);
        (status == 401 ? refused : failed)++;
        if (status != 401) return;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every flooder has a sign-in in flight
  long before = refused;
  auto flooded = probe(port, seconds);
  long during = refused - before;
  stop = true;
  for (auto& t : flood) t.join();
  report("during sign-in flood", flooded, static_cast<double>(seconds.count()));
  std::printf("sign-ins refused during the probe: %ld (%.1f/s), failed connections: %ld\n", during,
              static_cast<double>(during) / static_cast<double>(seconds.count()), failed.load());

  task.abort();
  std::filesystem::remove_all(dir);
  return 0;
}
