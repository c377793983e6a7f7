// Random input on the request path, bounded and seeded: mutated HTTP/1.1
// requests and random HTTP/2 frames over real connections from several
// threads at once. The server must answer sanely or close, and keep serving.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "stand_ins.hpp"
#include "support.hpp"
#include "support/h2_frames.hpp"

namespace velto::http::test {
namespace {

namespace h2 = velto::test::h2;

using namespace std::chrono_literals;

const std::vector<std::string> seeds = {
    "GET /cert HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /?lang=ja&embed=1 HTTP/1.1\r\nHost: x\r\nCookie: velto_admin=abc\r\n\r\n",
    "HEAD /vendor/mediapipe/vision_bundle.mjs HTTP/1.1\r\nHost: x\r\n\r\n",
    "POST /api/admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n"
    "{\"password\":\"a\"}",
    "POST /api/phone/d%C3%A9/offer/obs HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"pa\r\nc\r\nssword\":\"b\"}\r\n0\r\n\r\n",
    "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\nGET /qr?value=1 HTTP/1.1\r\nHost: x\r\n\r\n",
    "DELETE /api/profiles/p1 HTTP/1.0\r\n\r\n",
};

std::string mutate(std::string s, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng) : 0; };
  int edits = 1 + static_cast<int>(pick(4));
  for (int e = 0; e < edits && !s.empty(); ++e) {
    std::size_t at = pick(s.size());
    switch (pick(7)) {
      case 0: s[at] = static_cast<char>(pick(256)); break;
      case 1: s.insert(at, 1, static_cast<char>(pick(256))); break;
      case 2: s.erase(at, pick(8) + 1); break;
      case 3: s.insert(at, s.substr(at, pick(32) + 1)); break;
      case 4: s.resize(at); break;
      case 5: s.insert(at, "\r\n"); break;
      case 6: s.insert(at, std::to_string(rng())); break;
    }
  }
  return s;
}

std::string random_h2(std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::string out = h2::preface();
  // A valid request first, sometimes, so the random frames meet open streams.
  if (pick(2)) {
    std::string block = std::string("\x82\x86\x84", 3) + std::string("\x41\x01x", 3);
    out += h2::frame(1, pick(2) ? 0x5 : 0x4, 1, block);
  }
  int frames = 1 + static_cast<int>(pick(6));
  for (int i = 0; i < frames; ++i) {
    std::string payload(pick(48), '\0');
    for (char& c : payload) c = static_cast<char>(pick(256));
    const std::uint32_t streams[] = {0, 1, 3, static_cast<std::uint32_t>(rng() & 0x7fffffff)};
    out += h2::frame(static_cast<std::uint8_t>(pick(11)), static_cast<std::uint8_t>(pick(256)), streams[pick(4)],
                    payload);
  }
  return out;
}

TEST(Fuzz, RandomRequestsNeverStopTheServer) {
  ServerOptions options;
  options.idle_timeout = 500ms;
  TestServer server(stand_in_router(), false, options, 4);

  constexpr int threads = 8;
  constexpr int rounds = 60;  // per thread and kind
  std::atomic<int> bad_replies{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(1234u + static_cast<unsigned>(t));
      for (int i = 0; i < rounds; ++i) {
        {
          RawConnection c(t % 2 ? "::1" : "127.0.0.1", server.port());
          c.send(mutate(seeds[rng() % seeds.size()], rng));
          std::string reply = c.read_until_close(150ms);
          if (!reply.empty() && !reply.starts_with("HTTP/1.1 ")) ++bad_replies;
        }
        {
          RawConnection c("127.0.0.1", server.port());
          c.send(random_h2(rng));
          c.read_until_close(150ms);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(bad_replies.load(), 0);

  for (Transport t : {Transport::h1, Transport::h2c}) {
    Fetch f;
    f.transport = t;
    f.port = server.port();
    f.target = "/api/pairing/d1/status";
    Reply r = fetch(f);
    EXPECT_EQ(r.status, 200) << transport_name(t) << " " << r.error;
    EXPECT_EQ(r.body, "get_pairing_status cookies  device_id=d1");
  }
}

}  // namespace
}  // namespace velto::http::test
