// Random input on the request path, bounded and seeded: mutated HTTP/1.1
// requests, random bytes, random HTTP/2 frames and mutated ClientHellos over
// real connections from several threads at once. The server must answer
// sanely or close, keep serving, and let go of every socket whose client
// has left.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <filesystem>
#include <cstring>
#include <functional>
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

std::string random_bytes(std::mt19937& rng) {
  std::string out(1 + rng() % 200, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A ClientHello as OpenSSL sends it, offering h2 and http/1.1.
std::string client_hello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  static const unsigned char alpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);
  SSL* ssl = SSL_new(ctx);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_connect(ssl);  // stops waiting for the server: the hello is in `out`
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

int open_sockets() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// How a client leaves once it has sent its bytes.
enum class Leave { at_once, half_close_then_read, read_then_close };

// One client connection: TCP, or TLS with one ALPN protocol (the handshake
// done before the bytes go out). Drains what comes, without decrypting it.
void send_and_leave(std::uint16_t port, const char* alpn, const std::string& bytes, Leave leave) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  if (alpn) {
    ctx = SSL_CTX_new(TLS_client_method());
    std::string protos = std::string(1, static_cast<char>(std::strlen(alpn))) + alpn;
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(protos.data()),
                            static_cast<unsigned>(protos.size()));
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    EXPECT_EQ(SSL_connect(ssl), 1);
    SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
  } else {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  if (leave == Leave::half_close_then_read) {
    if (ssl) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
  }
  if (leave != Leave::at_once) {
    char buf[16384];
    for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 100) > 0 && recv(fd, buf, sizeof buf, 0) > 0;) {
    }
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  close(fd);
}

// Whatever state a broken connection left the server in, the server closes
// its socket once the client has closed its own: none waits for the idle
// limit or the handshake limit, both an hour off, far past the wait below.
TEST(Fuzz, EverySocketIsReleasedSoonAfterItsClientLeaves) {
  ServerOptions options;
  options.idle_timeout = std::chrono::hours(1);
  options.tls_handshake_timeout = std::chrono::hours(1);
  TestServer plain(stand_in_router(), false, options, 4);
  TestServer tls(stand_in_router(), true, options, 4);
  const std::string hello = client_hello();
  ASSERT_GT(hello.size(), 100u);

  struct Kind {
    const char* what;
    const TestServer& server;
    const char* alpn;  // nullptr: the bytes go straight over TCP
    std::function<std::string(std::mt19937&)> input;
  };
  const Kind kinds[] = {
      {"mutated HTTP/1.1", plain, nullptr, [](std::mt19937& rng) { return mutate(seeds[rng() % seeds.size()], rng); }},
      {"random bytes", plain, nullptr, random_bytes},
      {"random HTTP/2 frames over h2c", plain, nullptr, random_h2},
      {"mutated HTTP/1.1 over TLS", tls, "http/1.1",
       [](std::mt19937& rng) { return mutate(seeds[rng() % seeds.size()], rng); }},
      {"random HTTP/2 frames over TLS", tls, "h2", random_h2},
      {"mutated ClientHello", tls, nullptr, [&hello](std::mt19937& rng) { return mutate(hello, rng); }},
      {"random bytes to the TLS port", tls, nullptr, random_bytes},
  };
  constexpr int threads = 6;
  constexpr int rounds = 40;  // per thread and kind
  for (const auto& kind : kinds) {
    // Sockets that an earlier kind left open may close meanwhile.
    const int before = open_sockets();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::mt19937 rng(99u + static_cast<unsigned>(t));
        for (int i = 0; i < rounds; ++i) {
          auto leave = static_cast<Leave>(rng() % 3);
          send_and_leave(kind.server.port(), kind.alpn, kind.input(rng), leave);
        }
      });
    }
    for (auto& w : workers) w.join();
    int left = 0;
    EXPECT_TRUE(eventually([&] { return (left = open_sockets() - before) <= 0; }, 120s))
        << kind.what << ": " << left << " sockets still open two minutes after their clients left";
  }
}

}  // namespace
}  // namespace velto::http::test
