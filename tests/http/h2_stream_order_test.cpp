// A client must open its HTTP/2 streams in increasing order: a HEADERS frame
// that opens a stream below one the client already used ends the
// connection with GOAWAY PROTOCOL_ERROR, over h2c and over TLS alike.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "frame_client.hpp"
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
