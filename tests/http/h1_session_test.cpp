// Large HTTP/1.1 answers, of embedded (read-only) bytes and of heap bytes,
// through a socket that takes them in many pieces: whole and in order, with
// HEAD, pipelining and a client that leaves mid-body handled as for any
// other answer.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/connection_count.hpp"
#include "large_answers.hpp"
#include "support.hpp"

namespace velto::http::test {
namespace {

using namespace std::chrono_literals;

std::string_view embedded() { return embedded_pattern(); }

struct Answer {
  std::string head;
  std::string body;
};

// A client whose socket, and the server's end of it, buffer only a few KiB,
// so that the server's writes are taken in many pieces.
class TightClient {
 public:
  explicit TightClient(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (connected_) connected_ = eventually([&] { return shrink_server_end(port); });
  }
  ~TightClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }

  bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }

  // Reads in small pieces with pauses, as a slow reader does.
  std::string read(std::size_t bytes) {
    std::string out;
    char piece[1500];
    while (out.size() < bytes) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = recv(fd_, piece, std::min(sizeof piece, bytes - out.size()), 0);
      if (n <= 0) break;
      out.append(piece, static_cast<std::size_t>(n));
      if (++reads_ % 16 == 0) std::this_thread::sleep_for(1ms);
    }
    return out;
  }

  // Reads `chunk` bytes (or what has come) every `pause` until the server
  // closes, or `most` reads have been made; all that came.
  struct Paced {
    std::string bytes;
    bool closed = false;
  };
  Paced read_at_pace(std::size_t chunk, std::chrono::milliseconds pause, std::size_t most) {
    Paced out;
    std::string buffer(chunk, '\0');
    for (std::size_t i = 0; i < most; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 30'000) <= 0) return out;
      ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        out.closed = true;
        return out;
      }
      out.bytes.append(buffer.data(), static_cast<std::size_t>(n));
      std::this_thread::sleep_for(pause);
    }
    return out;
  }

  // One answer: its head, then as many body bytes as Content-Length says.
  Answer answer(bool head_only = false) {
    Answer a;
    while (a.head.find("\r\n\r\n") == std::string::npos) {
      std::string c = read(1);
      if (c.empty()) return a;
      a.head += c;
    }
    auto at = a.head.find("Content-Length: ");
    if (head_only || at == std::string::npos) return a;
    a.body = read(std::stoul(a.head.substr(at + 16)));
    return a;
  }

  // Leaves at once: the server's next write meets a reset connection.
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }

 private:
  // The test server runs in this process: its end of the connection is one
  // of our descriptors, found by the two ports.
  bool shrink_server_end(std::uint16_t port) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &len);
    DIR* fds = opendir("/proc/self/fd");
    bool found = false;
    while (dirent* e = readdir(fds)) {
      int fd = atoi(e->d_name);
      if (fd == fd_ || fd <= 2) continue;
      sockaddr_in6 local{}, peer{};
      socklen_t l1 = sizeof local, l2 = sizeof peer;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0 ||
          getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0) {
        continue;
      }
      // The listener is dual-stack: the peer shows as an IPv4-mapped address.
      if (local.sin6_port != htons(port) || peer.sin6_port != mine.sin_port) continue;
      int small = 4096;
      found = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
    }
    closedir(fds);
    return found;
  }

  int fd_ = -1;
  bool connected_ = false;
  unsigned reads_ = 0;
};

std::string request(std::string_view path, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

class H1Write : public ::testing::Test {
 protected:
  TestServer server{large_answers_router(), false};
};

TEST_F(H1Write, SendsEveryFormOfBodyWholeThroughASocketThatTakesLittle) {
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {"/embedded", std::string(embedded())},
      {"/heap", heap_copy()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TightClient client(server.port());
    ASSERT_TRUE(client.connected());
    // Pipelined: the second answer follows the first's last byte.
    ASSERT_TRUE(client.send(request(c.path) + request("/small")));
    Answer first = client.answer();
    EXPECT_EQ(first.head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(first.head.find("Content-Length: " + std::to_string(c.expected.size()) + "\r\n"), std::string::npos);
    EXPECT_TRUE(first.body == c.expected) << "body of " << first.body.size() << " bytes differs";
    Answer second = client.answer();
    EXPECT_EQ(second.head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(second.body, "small answer");
  }
}

TEST_F(H1Write, AnswersHeadWithTheLengthAndNoBody) {
  TightClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(request("/embedded", "HEAD") + request("/heap", "HEAD") + request("/small")));
  for (std::size_t size : {embedded().size(), heap_copy().size()}) {
    Answer head = client.answer(true);
    EXPECT_NE(head.head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << head.head;
  }
  EXPECT_EQ(client.answer().body, "small answer");  // no body bytes came before it
}

TEST_F(H1Write, AClientThatLeavesMidBodyOnlyEndsItsConnection) {
  const std::size_t before = open_connections();
  for (const char* path : {"/embedded", "/heap"}) {
    SCOPED_TRACE(path);
    TightClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request(path)));
    EXPECT_EQ(client.read(20'000).size(), 20'000u);
    client.reset();
  }
  EXPECT_TRUE(eventually([&] { return open_connections() == before; }));
  TightClient next(server.port());
  ASSERT_TRUE(next.connected());
  ASSERT_TRUE(next.send(request("/embedded")));
  EXPECT_TRUE(next.answer().body == embedded());
}

// A writer is judged by its progress: a client that takes an answer more
// slowly than a few KiB per idle limit is ended, however long it keeps
// reading; one that reads steadily gets the whole answer, though it takes
// many idle limits.
TEST(H1WriteProgress, ASlowReaderIsEndedASteadyOneIsNot) {
  ServerOptions options;
  options.idle_timeout = 2s;
  TestServer server(large_answers_router(), false, options);
  const std::string ask = "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  {
    SCOPED_TRACE("slow: 1 KiB every half second");
    TightClient slow(server.port());
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.send(ask));
    auto got = slow.read_at_pace(1024, 500ms, 240);
    EXPECT_TRUE(got.closed) << got.bytes.size() << " bytes and still open";
    EXPECT_LT(got.bytes.size(), big_body().size());
  }
  {
    SCOPED_TRACE("steady: what has come, every 20 ms");
    TightClient steady(server.port());
    ASSERT_TRUE(steady.connected());
    ASSERT_TRUE(steady.send(ask));
    auto got = steady.read_at_pace(16 * 1024, 20ms, 100'000);
    EXPECT_TRUE(got.closed);
    ASSERT_GE(got.bytes.size(), big_body().size());
    EXPECT_TRUE(got.bytes.ends_with(big_body())) << "the whole answer, " << got.bytes.size() << " bytes";
  }
}

TEST(H1WriteTransports, EveryTransportSendsTheSameBytes) {
  TestServer plain(large_answers_router(), false);
  TestServer tls(large_answers_router(), true);
  for (Transport t : {Transport::h1, Transport::h2c, Transport::h1_tls, Transport::h2_tls}) {
    for (const char* path : {"/embedded", "/heap"}) {
      SCOPED_TRACE(transport_name(t) + " " + path);
      Fetch f;
      f.transport = t;
      f.port = is_tls(t) ? tls.port() : plain.port();
      f.target = path;
      Reply r = fetch(f);
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body == embedded());
    }
  }
}

}  // namespace
}  // namespace velto::http::test
