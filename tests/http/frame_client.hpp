// A client connection that speaks HTTP/2 frames by hand, over plain TCP or
// TLS (ALPN h2), for tests that watch what a server sends frame by frame.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/h2_frames.hpp"

namespace velto::http::test {

class FrameClient {
 public:
  // A `receive_buffer` (bytes) keeps the socket's buffer that small, so a
  // server's writes back up as soon as the client stops reading.
  FrameClient(std::uint16_t port, bool tls, int receive_buffer = 0);
  ~FrameClient();
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  void send(std::string_view bytes);

  // Frames until `enough` holds for what came, the peer closes, or `limit` passes.
  template <class Enough>
  std::vector<velto::test::h2::Frame> read_frames(Enough enough,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<velto::test::h2::Frame> frames;
    while (!enough(frames) && !closed_) {
      while (parse_one(frames)) {
      }
      if (enough(frames)) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0) || !read_some(left)) break;
    }
    while (parse_one(frames)) {
    }
    return frames;
  }

  bool closed() const { return closed_; }
  SSL* ssl() { return ssl_; }  // null over plain TCP

 private:
  bool parse_one(std::vector<velto::test::h2::Frame>& frames);
  bool read_some(std::chrono::milliseconds limit);  // false when nothing came in time

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace velto::http::test
