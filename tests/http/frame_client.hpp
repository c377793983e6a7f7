// A client connection that speaks HTTP/2 frames by hand, over plain TCP or
// TLS (ALPN h2), for tests that watch what a server sends frame by frame.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support.hpp"
#include "support/h2_frames.hpp"

struct nghttp2_hd_inflater;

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

// Requests one after another on one HTTP/2 connection, each body sent only
// as far as the server's windows allow, so an upload larger than the windows
// completes only if the server hands them back. For h2c, where libcurl
// cannot reuse a prior-knowledge connection.
class SerialH2Client {
 public:
  SerialH2Client(std::uint16_t port, bool tls);
  ~SerialH2Client();
  SerialH2Client(const SerialH2Client&) = delete;
  SerialH2Client& operator=(const SerialH2Client&) = delete;

  // Sets `error` when the server closed, sent GOAWAY or fell silent.
  Reply request(std::string_view method, std::string_view path,
                const std::vector<std::pair<std::string, std::string>>& fields, std::string_view body);

  // Whether the connection is still usable: no GOAWAY, not closed.
  bool open() const { return !goaway_ && !client_.closed(); }

 private:
  struct Answer {
    Reply reply;
    bool ended = false;
  };
  // False when nothing came within a few seconds.
  bool take_some();
  void apply(const velto::test::h2::Frame& f);

  FrameClient client_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::int64_t connection_window_ = 65535;
  std::int64_t initial_window_ = 65535;
  std::uint32_t max_frame_ = 16384;
  std::uint32_t table_size_ = 4096;  // of the server's decoder, which our heads fill
  bool table_update_due_ = false;    // a smaller one acknowledged: the next head says so first
  std::map<std::uint32_t, std::int64_t> stream_windows_;
  std::map<std::uint32_t, Answer> answers_;
  std::uint32_t next_stream_ = 1;
  bool goaway_ = false;
};

}  // namespace velto::http::test
