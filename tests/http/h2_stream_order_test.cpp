// A client must open its HTTP/2 streams in increasing order: a HEADERS frame
// that opens a stream below one the client already used ends the
// connection with GOAWAY PROTOCOL_ERROR, over h2c and over TLS alike.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "stand_ins.hpp"
#include "support.hpp"
#include "support/h2_frames.hpp"

namespace velto::http::test {
namespace {

namespace h2 = velto::test::h2;

using namespace std::chrono_literals;

using h2::Frame;
using h2::frame;
using h2::literal;
constexpr std::uint8_t headers_frame = h2::headers, settings_frame = h2::settings, goaway_frame = h2::goaway;
using h2::end_headers;
using h2::end_stream;

std::string request_block() {
  return literal(":method", "GET") + literal(":scheme", "https") + literal(":path", "/cert") +
         literal(":authority", "localhost");
}

std::uint32_t be32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// One client connection speaking raw frames, plain or TLS (ALPN h2).
class FrameClient {
 public:
  FrameClient(std::uint16_t port, bool tls) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("connect failed");
    if (!tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    static const unsigned char alpn[] = "\x02h2";
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
  }
  ~FrameClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  void send(std::string_view bytes) {
    if (ssl_) {
      ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    } else {
      ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
  }

  // Frames until `enough` holds for what came, the peer closes, or `limit` passes.
  template <class Enough>
  std::vector<Frame> read_frames(Enough enough, std::chrono::milliseconds limit = 3s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<Frame> frames;
    while (!enough(frames) && !closed_) {
      while (parse_one(frames)) {
      }
      if (enough(frames)) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      if (!(ssl_ && SSL_pending(ssl_) > 0)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      }
      char buf[16384];
      int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) {
        closed_ = true;
      } else {
        pending_.append(buf, static_cast<std::size_t>(n));
      }
    }
    while (parse_one(frames)) {
    }
    return frames;
  }

  bool closed() const { return closed_; }

 private:
  bool parse_one(std::vector<Frame>& frames) {
    auto f = h2::take_frame(pending_);
    if (f) frames.push_back(std::move(*f));
    return f.has_value();
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
  bool closed_ = false;
};

// What the server did with one connection's frames.
struct Outcome {
  std::set<std::uint32_t> answered;  // streams that got a response HEADERS
  bool goaway = false;
  std::uint32_t goaway_last_stream = 0;
  std::uint32_t goaway_code = 0;
  bool closed = false;
};

Outcome run(std::uint16_t port, bool tls, const std::vector<std::string>& steps, std::size_t expect_answers) {
  FrameClient c(port, tls);
  c.send(h2::preface());
  Outcome out;
  auto note = [&](const std::vector<Frame>& frames) {
    for (const auto& f : frames) {
      if (f.type == headers_frame) out.answered.insert(f.stream);
      if (f.type == goaway_frame && f.payload.size() >= 8) {
        out.goaway = true;
        out.goaway_last_stream = be32(f.payload, 0) & 0x7fffffffu;
        out.goaway_code = be32(f.payload, 4);
      }
    }
  };
  for (const auto& step : steps) {
    c.send(step);
    // Each step's answer before the next, so the order on the wire is ours.
    note(c.read_frames([&](const std::vector<Frame>& got) {
      for (const auto& f : got) {
        if (f.type == goaway_frame || (f.type == headers_frame && !out.answered.contains(f.stream))) return true;
      }
      return false;
    }, 1s));
    if (out.goaway) break;
  }
  if (out.goaway || out.answered.size() < expect_answers) {
    note(c.read_frames([](const std::vector<Frame>&) { return false; }, 2s));
  }
  out.closed = c.closed();
  return out;
}

std::string get(std::uint32_t stream) { return frame(headers_frame, end_stream | end_headers, stream, request_block()); }

class StreamOrder : public ::testing::TestWithParam<bool> {};

TEST_P(StreamOrder, AStreamOpenedBelowAUsedIdEndsTheConnectionWithProtocolError) {
  const bool tls = GetParam();
  TestServer server(stand_in_router(), tls);
  const std::string open_one = frame(headers_frame, end_headers, 1, request_block());  // body to follow
  const std::string trailers_one = frame(headers_frame, end_stream | end_headers, 1, literal("x-trailer", "1"));
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::set<std::uint32_t> answered;
    bool goaway;
    std::uint32_t last_stream;
  };
  const Case cases[] = {
      {"increasing ids", {get(1), get(3), get(7)}, {1, 3, 7}, false, 0},
      {"a lower id after a higher one", {get(3), get(1)}, {3}, true, 3},
      {"an id skipped over earlier", {get(1), get(5), get(3)}, {1, 5}, true, 5},
      {"an id used again after its stream ended", {get(1), get(3), get(3)}, {1, 3}, true, 3},
      // A HEADERS frame on a stream that is still open is its trailers.
      {"trailers of an open lower stream", {open_one, get(3), trailers_one}, {1, 3}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(server.port(), tls, c.steps, c.answered.size());
    EXPECT_EQ(o.answered, c.answered);
    EXPECT_EQ(o.goaway, c.goaway);
    if (c.goaway) {
      EXPECT_EQ(o.goaway_code, 1u) << "PROTOCOL_ERROR";
      EXPECT_EQ(o.goaway_last_stream, c.last_stream);
      EXPECT_TRUE(o.closed);
    } else {
      EXPECT_FALSE(o.closed);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(H2cAndTls, StreamOrder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "h2c"; });

}  // namespace
}  // namespace velto::http::test
