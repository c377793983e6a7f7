// Large answers over one HTTP/2 connection, plain and over TLS: every
// stream's body arrives whole and in order while several run at once, DATA
// stays within the windows the client hands back, a stream the client
// resets stops without harming the others, DATA on a stream the client has
// ended is refused, and a key update in the middle of the bodies leaves the
// TLS stream readable. A peer that keeps its socket full leaves the worker
// to the others; one that sends frames carrying nothing is ended.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admission/policy.hpp"
#include "http/turns.hpp"
#include "frame_client.hpp"
#include "large_answers.hpp"
#include "support.hpp"
#include "support/h2_frames.hpp"

namespace velto::http::test {
namespace {

namespace h2 = velto::test::h2;
using namespace std::chrono_literals;

std::string get(std::uint32_t stream, std::string_view path, std::string_view method = "GET") {
  return h2::request_head(stream, method, path);
}

constexpr std::uint32_t wide_window = (1u << 31) - 1;

// The opening of a client that takes whatever comes: the widest windows.
std::string wide_open() {
  return std::string(h2::client_magic) + h2::settings_frame({{h2::initial_window_size, wide_window}}) +
         h2::window_update_frame(0, wide_window - 65535);
}

// What one connection delivered, stream by stream.
struct Delivery {
  std::map<std::uint32_t, std::string> bodies;
  std::map<std::uint32_t, std::size_t> data_frames;
  std::set<std::uint32_t> answered;  // a response HEADERS came
  std::set<std::uint32_t> ended;     // END_STREAM came
  std::size_t largest_data = 0;
  bool data_before_headers = false;
  bool goaway = false;

  void note(const h2::Frame& f) {
    if (f.type == h2::headers) answered.insert(f.stream);
    if (f.type == h2::goaway) goaway = true;
    if (f.type == h2::data) {
      if (!answered.contains(f.stream)) data_before_headers = true;
      bodies[f.stream] += f.payload;
      ++data_frames[f.stream];
      largest_data = std::max(largest_data, f.payload.size());
    }
    if ((f.type == h2::headers || f.type == h2::data) && (f.flags & h2::end_stream)) ended.insert(f.stream);
  }
};

// Reads until every stream of `streams` has ended (or 20 s pass); `each`
// sees every frame as it comes.
template <class Each>
void read_until_ended(FrameClient& c, Delivery& d, const std::set<std::uint32_t>& streams, Each each) {
  auto all_ended = [&] {
    for (auto s : streams) {
      if (!d.ended.contains(s)) return false;
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!all_ended() && !d.goaway && !c.closed() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& f : c.read_frames([](const std::vector<h2::Frame>& got) { return !got.empty(); }, 1s)) {
      d.note(f);
      each(f);
    }
  }
}

void read_until_ended(FrameClient& c, Delivery& d, const std::set<std::uint32_t>& streams) {
  read_until_ended(c, d, streams, [](const h2::Frame&) {});
}

class H2Large : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  TestServer server{large_answers_router(), GetParam()};
};

TEST_P(H2Large, ManyStreamsAtOnceEachArriveWholeAndInOrder) {
  FrameClient c(server.port(), tls());
  c.send(wide_open() + get(1, "/big") + get(3, "/small") + get(5, "/embedded") + get(7, "/big") +
         get(9, "/big", "HEAD"));
  Delivery d;
  read_until_ended(c, d, {1, 3, 5, 7, 9});
  EXPECT_FALSE(d.goaway);
  EXPECT_FALSE(d.data_before_headers);
  for (std::uint32_t s : {1u, 7u}) EXPECT_TRUE(d.bodies[s] == big_body()) << "stream " << s << ": " << d.bodies[s].size();
  EXPECT_EQ(d.bodies[3], "small answer");
  EXPECT_TRUE(d.bodies[5] == embedded_pattern()) << d.bodies[5].size();
  EXPECT_FALSE(d.bodies.contains(9)) << "HEAD sent a body";
  EXPECT_TRUE(d.ended.contains(9));
  EXPECT_LE(d.largest_data, 16384u) << "beyond the client's frame size";
}

TEST_P(H2Large, StaysWithinSmallWindowsThatTheClientHandsBackAsItReads) {
  constexpr std::uint32_t stream_window = 5000;  // not a divisor of any frame or body size
  constexpr std::int64_t connection_window = 65535;
  FrameClient c(server.port(), tls());
  c.send(std::string(h2::client_magic) + h2::settings_frame({{h2::initial_window_size, stream_window}}) +
         get(1, "/big") + get(3, "/embedded") + get(5, "/small"));
  std::map<std::uint32_t, std::int64_t> stream_credit{{1, stream_window}, {3, stream_window}, {5, stream_window}};
  std::int64_t connection_credit = connection_window;
  bool overrun = false;
  Delivery d;
  read_until_ended(c, d, {1, 3, 5}, [&](const h2::Frame& f) {
    if (f.type != h2::data || f.payload.empty()) return;
    const auto n = static_cast<std::int64_t>(f.payload.size());
    stream_credit[f.stream] -= n;
    connection_credit -= n;
    if (stream_credit[f.stream] < 0 || connection_credit < 0) overrun = true;
    // Handed back at once, as a browser does once it has taken the bytes.
    c.send(h2::window_update_frame(f.stream, static_cast<std::uint32_t>(n)) +
           h2::window_update_frame(0, static_cast<std::uint32_t>(n)));
    stream_credit[f.stream] += n;
    connection_credit += n;
  });
  EXPECT_FALSE(overrun) << "DATA beyond a window";
  EXPECT_TRUE(d.bodies[1] == big_body()) << d.bodies[1].size();
  EXPECT_TRUE(d.bodies[3] == embedded_pattern()) << d.bodies[3].size();
  EXPECT_EQ(d.bodies[5], "small answer");
  EXPECT_GT(d.data_frames[1], big_body().size() / stream_window) << "frames no larger than the window";
}

TEST_P(H2Large, AStreamResetMidBodyStopsWhileTheOthersGoOn) {
  // Stream windows the client hands back as it reads, except stream 1's:
  // its body cannot have gone out whole before the reset arrives.
  constexpr std::uint32_t stream_window = 256 * 1024;
  FrameClient c(server.port(), tls());
  c.send(std::string(h2::client_magic) + h2::settings_frame({{h2::initial_window_size, stream_window}}) +
         h2::window_update_frame(0, wide_window - 65535) + get(1, "/big") + get(3, "/big") + get(5, "/embedded"));
  Delivery d;
  bool reset = false;
  read_until_ended(c, d, {3, 5}, [&](const h2::Frame& f) {
    if (f.type != h2::data || f.payload.empty()) return;
    if (f.stream != 1) {
      c.send(h2::window_update_frame(f.stream, static_cast<std::uint32_t>(f.payload.size())));
    } else if (!reset) {
      c.send(h2::rst(1));
      reset = true;
    }
  });
  ASSERT_TRUE(reset);
  EXPECT_FALSE(d.ended.contains(1));
  EXPECT_LE(d.bodies[1].size(), stream_window);
  EXPECT_TRUE(d.bodies[3] == big_body()) << d.bodies[3].size();
  EXPECT_TRUE(d.bodies[5] == embedded_pattern()) << d.bodies[5].size();
  // The connection goes on.
  c.send(get(7, "/small"));
  read_until_ended(c, d, {7});
  EXPECT_EQ(d.bodies[7], "small answer");
  EXPECT_FALSE(d.goaway);
}

// DATA on a stream the client can no longer send on is refused with
// STREAM_CLOSED (RFC 9113 5.1), as a stream or a connection error, whether
// the stream was still half-closed, already answered, or reset by the
// client; it is never dropped unseen.
TEST_P(H2Large, DataOnAStreamTheClientEndedIsRefusedAsStreamClosed) {
  constexpr std::uint32_t stream_closed = 0x5;
  const std::string late = h2::frame(h2::data, 0, 1, "late");
  struct Case {
    const char* what;
    std::string first;
    bool wait_for_answer;  // before `then` is sent
    std::string then;
  };
  const Case cases[] = {
      {"half-closed by END_STREAM", get(1, "/small") + late, false, ""},
      {"closed once answered", get(1, "/small"), true, late},
      {"reset by the client", h2::request_head(1, "POST", "/small", false) + h2::rst(1), false, late},
  };
  auto code_of = [](const h2::Frame& f) {
    std::string_view p = f.payload;
    if (f.type == h2::goaway) p.remove_prefix(std::min<std::size_t>(4, p.size()));
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < 4 && i < p.size(); ++i) code = (code << 8) | static_cast<unsigned char>(p[i]);
    return code;
  };
  auto refusal = [](const h2::Frame& f) {
    return (f.type == h2::rst_stream && f.stream == 1) || f.type == h2::goaway;
  };
  for (const auto& c : cases) {
    FrameClient client(server.port(), tls());
    client.send(h2::preface() + c.first);
    std::vector<h2::Frame> frames;
    if (c.wait_for_answer) {
      frames = client.read_frames([](const std::vector<h2::Frame>& got) {
        return std::any_of(got.begin(), got.end(),
                           [](const h2::Frame& f) { return f.stream == 1 && (f.flags & h2::end_stream); });
      });
    }
    if (!c.then.empty()) client.send(c.then);
    auto more = client.read_frames(
        [&](const std::vector<h2::Frame>& got) { return std::any_of(got.begin(), got.end(), refusal); }, 3s);
    frames.insert(frames.end(), more.begin(), more.end());
    auto it = std::find_if(frames.begin(), frames.end(), refusal);
    ASSERT_NE(it, frames.end()) << c.what << ": the DATA was dropped unseen";
    EXPECT_EQ(code_of(*it), stream_closed) << c.what << ": frame type " << int(it->type);
  }
}

// The server looks at each frame head before nghttp2 takes it: heads and
// bodies cut anywhere, down to single bytes, still make the same requests.
TEST_P(H2Large, FramesCutIntoSingleBytesAreReadWhole) {
  FrameClient c(server.port(), tls());
  const std::string bytes = h2::preface() + h2::request_head(1, "POST", "/small", false) +
                            h2::frame(h2::data, 0, 1, "part") + h2::frame(h2::data, h2::end_stream, 1, "") +
                            get(3, "/small");
  for (char b : bytes) {
    c.send(std::string_view(&b, 1));
    std::this_thread::sleep_for(1ms);
  }
  Delivery d;
  read_until_ended(c, d, {1, 3});
  EXPECT_FALSE(d.goaway);
  EXPECT_TRUE(d.ended.contains(1));
  EXPECT_EQ(d.bodies[3], "small answer");
}

// DATA the client sent before a reset of this side reached it is dropped,
// as RFC 9113 5.1 asks, and the connection goes on. The reset here is the
// refusal of a stream beyond the 16 whose request may be incomplete at once.
TEST_P(H2Large, DataOnAStreamThisSideResetIsDroppedAndTheConnectionGoesOn) {
  constexpr std::uint32_t refused_stream = 0x7;
  FrameClient c(server.port(), tls());
  std::string opening = h2::preface();
  for (std::uint32_t s = 1; s <= 33; s += 2) opening += h2::request_head(s, "POST", "/small", false);  // 17 streams
  c.send(opening);
  auto frames = c.read_frames([](const std::vector<h2::Frame>& got) {
    return std::any_of(got.begin(), got.end(), [](const h2::Frame& f) { return f.type == h2::rst_stream; });
  });
  auto reset = std::find_if(frames.begin(), frames.end(), [](const h2::Frame& f) { return f.type == h2::rst_stream; });
  ASSERT_NE(reset, frames.end());
  ASSERT_EQ(reset->stream, 33u);
  ASSERT_EQ(static_cast<unsigned char>(reset->payload[3]), refused_stream);

  c.send(h2::frame(h2::data, 0, 33, "in flight") + h2::frame(h2::data, h2::end_stream, 1, ""));
  Delivery d;
  read_until_ended(c, d, {1});
  EXPECT_FALSE(d.goaway);
  EXPECT_TRUE(d.ended.contains(1));
}

// A key update the client asks for, in the middle of the bodies and while
// the server's writes are backed up: the server's own key update has to
// reach the client in its place among the records, or those after it
// cannot be read.
TEST(H2LargeTls, AKeyUpdateAskedForMidBodyKeepsTheStreamReadable) {
  TestServer server(large_answers_router(), true);
  FrameClient c(server.port(), true, 64 * 1024);
  // More than the socket buffers hold between the two.
  std::string opening = wide_open();
  for (std::uint32_t s = 1; s <= 9; s += 2) opening += get(s, "/big");
  c.send(opening);
  Delivery d;
  auto first = c.read_frames([](const std::vector<h2::Frame>& got) {
    for (const auto& f : got) {
      if (f.type == h2::data) return true;
    }
    return false;
  });
  for (const auto& f : first) d.note(f);
  // The client stops reading for a moment, so the server's writes back up.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(SSL_key_update(c.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  c.send(h2::frame(h2::ping, 0, 0, "12345678"));  // carries the key update out
  std::this_thread::sleep_for(100ms);
  c.send(get(11, "/small"));
  bool pinged_back = false;
  read_until_ended(c, d, {1, 3, 5, 7, 9, 11}, [&](const h2::Frame& f) {
    if (f.type == h2::ping && (f.flags & 0x1) && f.payload == "12345678") pinged_back = true;
  });
  EXPECT_FALSE(c.closed());
  EXPECT_TRUE(pinged_back);
  for (std::uint32_t s = 1; s <= 9; s += 2) EXPECT_TRUE(d.bodies[s] == big_body()) << "stream " << s;
  EXPECT_EQ(d.bodies[11], "small answer");
}

// A peer that keeps the connection busy (PINGs) but never opens its window
// would hold the answer for ever; the idle limit runs from the last DATA
// frame that went out.
TEST_P(H2Large, AnAnswerBehindAWindowThatStaysClosedEndsTheConnection) {
  ServerOptions options;
  options.idle_timeout = 1s;
  TestServer short_limit(large_answers_router(), tls(), options);
  FrameClient c(short_limit.port(), tls());
  c.send(std::string(h2::client_magic) + h2::settings_frame({{h2::initial_window_size, 0}}) + get(1, "/heap"));
  Delivery d;
  const auto start = std::chrono::steady_clock::now();
  while (!c.closed() && !d.goaway && std::chrono::steady_clock::now() - start < 5s) {
    c.send(h2::frame(h2::ping, 0, 0, "12345678"));
    for (const auto& f : c.read_frames([](const std::vector<h2::Frame>&) { return false; }, 200ms)) d.note(f);
  }
  EXPECT_TRUE(d.answered.contains(1));
  EXPECT_FALSE(d.bodies.contains(1));
  EXPECT_TRUE(c.closed()) << "still open after 5 s of PINGs";
}

// The error code of the first GOAWAY among `frames`, if one came.
std::optional<std::uint32_t> goaway_code(const std::vector<h2::Frame>& frames) {
  for (const auto& f : frames) {
    if (f.type != h2::goaway || f.payload.size() < 8) continue;
    std::uint32_t code = 0;
    for (std::size_t i = 4; i < 8; ++i) code = (code << 8) | static_cast<unsigned char>(f.payload[i]);
    return code;
  }
  return std::nullopt;
}

bool ended(const std::vector<h2::Frame>& frames, std::uint32_t stream) {
  return std::any_of(frames.begin(), frames.end(),
                     [&](const h2::Frame& f) { return f.stream == stream && (f.flags & h2::end_stream); });
}

// Frames that carry no request and move none on, each kind on its own: as
// many as the bound and then a request, twice over, and every request is
// answered (a request starts the count again); one more than the bound
// ends the connection with GOAWAY(ENHANCE_YOUR_CALM).
TEST_P(H2Large, FramesThatCarryNothingAreBoundedBetweenRequests) {
  constexpr std::uint32_t enhance_your_calm = 0xb;
  constexpr std::size_t bound = admission::policy::h2_idle_frames;
  struct Case {
    const char* what;
    std::string opening;  // after the preface
    std::string frame;
    bool answer_first = false;  // the opening's answer comes before the frames
  };
  const Case cases[] = {
      {"unknown type", "", h2::frame(0xfa, 0, 0)},
      {"PING", "", h2::frame(h2::ping, 0, 0, "12345678")},
      {"PING ACK never asked for", "", h2::frame(h2::ping, 0x1, 0, "12345678")},
      {"SETTINGS again", "", h2::settings_frame({})},
      {"window nothing waits for", "", h2::window_update_frame(0, 1)},
      {"PRIORITY", "", h2::frame(0x2, 0, 999, h2::be32(0) + std::string(1, '\x10'))},
      {"PRIORITY_UPDATE", "", h2::frame(0x10, 0, 0, h2::be32(999) + "u=1")},
      {"RST_STREAM of a stream gone", get(1, "/small"), h2::rst(1), true},
      {"empty DATA", h2::request_head(1, "GET", "/small", false), h2::frame(h2::data, 0, 1)},
  };
  auto times = [](const std::string& frame, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += frame;
    return out;
  };
  for (const auto& c : cases) {
    auto open = [&] {
      auto client = std::make_unique<FrameClient>(server.port(), tls());
      client->send(h2::preface() + c.opening);
      if (c.answer_first) {
        EXPECT_TRUE(ended(client->read_frames([](const auto& got) { return ended(got, 1); }), 1)) << c.what;
      }
      return client;
    };
    auto kept = open();
    for (std::uint32_t id : {3u, 5u}) {
      kept->send(times(c.frame, bound) + get(id, "/small"));
      auto frames = kept->read_frames([&](const auto& got) { return ended(got, id) || goaway_code(got); });
      EXPECT_TRUE(ended(frames, id)) << c.what << ": stream " << id << " unanswered";
      EXPECT_EQ(goaway_code(frames), std::nullopt) << c.what;
    }

    auto ending = open();
    ending->send(times(c.frame, bound + 1));
    auto frames = ending->read_frames([](const std::vector<h2::Frame>&) { return false; }, 10s);
    EXPECT_EQ(goaway_code(frames), enhance_your_calm) << c.what;
    EXPECT_TRUE(ending->closed()) << c.what;
  }
}

// Far fewer such frames than the bound, a few a second, and no request:
// the peer is idle all the same and the connection ends at its idle limit
// (closed, no GOAWAY of the bound).
TEST_P(H2Large, APeerThatOnlyTricklesFramesThatCarryNothingEndsAtItsIdleLimit) {
  ServerOptions options;
  options.idle_timeout = 1s;
  TestServer short_limit(large_answers_router(), tls(), options);
  FrameClient c(short_limit.port(), tls());
  c.send(h2::preface() + get(1, "/small"));
  const std::string trickle[] = {h2::frame(h2::ping, 0, 0, "12345678"), h2::frame(0xfa, 0, 0),
                                 h2::window_update_frame(0, 1), h2::frame(0x10, 0, 0, h2::be32(999) + "u=1")};
  std::vector<h2::Frame> frames;
  std::size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  while (!c.closed() && std::chrono::steady_clock::now() - start < 20s) {
    c.send(trickle[sent++ % std::size(trickle)]);
    for (auto& f : c.read_frames([](const std::vector<h2::Frame>&) { return false; }, 100ms)) {
      frames.push_back(std::move(f));
    }
  }
  ASSERT_LT(sent, admission::policy::h2_idle_frames);
  EXPECT_TRUE(ended(frames, 1));
  EXPECT_TRUE(c.closed()) << "still open after " << sent << " frames";
  EXPECT_EQ(goaway_code(frames), std::nullopt);
}

// h2c, and the frames nghttp2 takes at the least cost that still count as
// progress: window for an answer that waits, one byte at a time on the
// connection while the stream's window stays shut. Sent faster than they
// can be read, the socket never runs dry. On a server of one worker (its
// listener too), a timer of the worker fires and a new connection is
// accepted and answered while the flood goes on, and the flooding
// connection is still served.
TEST(H2Turns, APeerThatKeepsTheSocketFullLeavesTheWorkerToOthers) {
  TestServer server(large_answers_router(), false, {}, 1);
  RawConnection flood("127.0.0.1", server.port());
  ASSERT_TRUE(flood.send(std::string(h2::client_magic) + h2::settings_frame({{h2::initial_window_size, 0}}) +
                         get(1, "/heap")));
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  std::thread flooder([&] {
    std::string burst;
    for (int i = 0; i < 64 * 1024; ++i) burst += h2::window_update_frame(0, 1);
    while (!stop && flood.send(burst)) sent += burst.size();
  });
  // Far more than the sockets' buffers hold: the server is reading it.
  const bool flowing = eventually([&] { return sent.load() > (32u << 20); });
  std::atomic<bool> fired{false};
  auto& io = server.runtime().io();
  boost::asio::post(io, [&io, &fired] {
    auto timer = std::make_shared<boost::asio::steady_timer>(io, 1ms);
    timer->async_wait([timer, &fired](boost::system::error_code) { fired = true; });
  });
  RawConnection other("127.0.0.1", server.port());
  const bool asked = other.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = other.read_until("small answer");
  const bool timer_fired = eventually([&] { return fired.load(); });
  stop = true;
  flooder.join();
  ASSERT_TRUE(flowing) << "the flood never got going: " << sent.load();
  ASSERT_TRUE(asked);
  EXPECT_NE(answer.find("small answer"), std::string::npos) << "no answer while the flood went on";
  EXPECT_TRUE(timer_fired) << "the worker's timer never ran";
  const std::string ack = h2::frame(h2::ping, 0x1, 0, "12345678");
  ASSERT_TRUE(flood.send(h2::frame(h2::ping, 0, 0, "12345678")));
  EXPECT_NE(flood.read_until(ack).find(ack), std::string::npos) << "the flooding connection was dropped";
}

using velto::http::detail::Turns;

Turns::Clock::time_point one_tick_a_read() {
  static Turns::Clock::time_point now;
  return now += std::chrono::nanoseconds(1);
}

// The heads of many requests that come in one read are taken one a turn, so
// another connection's request is answered among them, not after them all.
TEST(H2Turns, ManyRequestsInOneReadAreTakenOneATurn) {
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string name) {
    return [&mutex, &order, name](const Request&, const RouteMatch&) {
      std::lock_guard lock(mutex);
      order.push_back(name);
      return Response::with_body(200, "text/plain", Body(name));
    };
  };
  Router router;
  router.add("GET", "/a", note("a"));
  router.add("GET", "/b", note("b"));
  TestServer server(std::move(router), false, {}, 1);
  auto& io = server.runtime().io();
  // One turn a slice: the worker's other completions run between any two.
  boost::asio::post(io, [&io] { Turns::of(io).pace(std::chrono::nanoseconds(1), &one_tick_a_read); });

  const std::string ack = h2::frame(h2::ping, 0x1, 0, "12345678");
  RawConnection many("127.0.0.1", server.port()), one("127.0.0.1", server.port());
  for (auto* c : {&many, &one}) {
    ASSERT_TRUE(c->send(wide_open() + h2::frame(h2::ping, 0, 0, "12345678")));
    ASSERT_NE(c->read_until(ack).find(ack), std::string::npos);
  }
  // Both connections' requests arrive while the worker is held.
  std::promise<void> release;
  std::atomic<bool> held{false};
  boost::asio::post(io, [&held, done = release.get_future()] {
    held = true;
    done.wait();
  });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  std::string heads;
  constexpr int count = 100;
  for (int i = 0; i < count; ++i) heads += get(1 + 2 * i, "/a");
  ASSERT_TRUE(many.send(heads));
  ASSERT_TRUE(one.send(get(1, "/b")));
  release.set_value();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == count + 1;
  }));
  const auto at = std::find(order.begin(), order.end(), "b") - order.begin();
  EXPECT_LT(at, count / 2) << "the other connection's request waited for the whole read's";
}

INSTANTIATE_TEST_SUITE_P(H2cAndTls, H2Large, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "h2c"; });

}  // namespace
}  // namespace velto::http::test
