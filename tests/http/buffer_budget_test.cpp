// The shared budget of buffered bytes as the servers keep it: HTTP/2 flow
// control kept by it (a connection gets window back only for
// bytes the budget covers, and gets it once another connection's bytes are
// let go), HTTP/1.1 bodies read as the budget covers them, and on both
// every head and every answer held charged before it is taken, so that a
// holder past its share waits or is refused on its own requests.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admission/buffer_budget.hpp"
#include "embedded_pattern.hpp"
#include "frame_client.hpp"
#include "large_answers.hpp"
#include "stand_ins.hpp"
#include "support.hpp"
#include "support/h2_frames.hpp"

namespace velto::http::test {
namespace {

namespace h2 = velto::test::h2;
using namespace std::chrono_literals;

bool window_update_for(const std::vector<h2::Frame>& frames, std::uint32_t stream) {
  for (const auto& f : frames) {
    if (f.type == h2::window_update && f.stream == stream) return true;
  }
  return false;
}

// A POST on stream 1 whose body is `bytes` long and not ended.
std::string unfinished_upload(std::size_t bytes) {
  std::string out = h2::preface() + h2::request_head(1, "POST", "/api/profiles/import", false);
  for (std::size_t sent = 0; sent < bytes; sent += 16384) {
    out += h2::frame(h2::data, 0, 1, std::string(std::min<std::size_t>(16384, bytes - sent), 'x'));
  }
  return out;
}

// The window a stream's body may use: charged before any of it can come.
constexpr std::size_t first_window = 65535;

// What an upload's head holds while its body comes: its decoded headers and
// the stream's own cost, charged before any body byte, with its first window.
std::size_t head_charge() {
  ServerOptions options;
  options.buffers = std::make_shared<admission::BufferBudget>(1 << 20);
  TestServer server(stand_in_router(), false, options);
  FrameClient c(server.port(), false);
  c.send(unfinished_upload(0));
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() > first_window; }));
  return options.buffers->in_use() - first_window;
}

bool refused(const std::vector<h2::Frame>& frames, std::uint32_t stream) {
  for (const auto& f : frames) {
    if (f.type == h2::rst_stream && f.stream == stream && f.payload == h2::be32(0x7)) return true;
  }
  return false;
}

TEST(H2BufferBudget, WindowIsHandedBackOnlyWhileTheBudgetCoversAsMuchMore) {
  const std::size_t head = head_charge();
  EXPECT_GE(head, admission::policy::stream_cost);
  const std::size_t opened = head + first_window;
  ServerOptions options;
  // Room for the first upload's head, window and body, and the second's head and window.
  options.buffers = std::make_shared<admission::BufferBudget>(opened + 48 * 1024 + opened + 8 * 1024);
  TestServer server(stand_in_router(), false, options);
  auto any = [](const std::vector<h2::Frame>& got) { return window_update_for(got, 0); };

  // Covered: window comes back for the connection and the stream.
  auto first = std::make_unique<FrameClient>(server.port(), false);
  first->send(unfinished_upload(48 * 1024));
  auto frames = first->read_frames(any);
  EXPECT_TRUE(window_update_for(frames, 0));
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == opened + 48 * 1024; }));

  // The budget covers the second's window, not as much again: the bytes that
  // came are kept, charged, and no window is given for them.
  FrameClient second(server.port(), false);
  second.send(unfinished_upload(40 * 1024));
  frames = second.read_frames(any, 500ms);
  EXPECT_FALSE(window_update_for(frames, 0));
  EXPECT_FALSE(window_update_for(frames, 1));
  EXPECT_FALSE(refused(frames, 1));
  EXPECT_EQ(options.buffers->in_use(), 2 * opened + 48 * 1024u);

  // The first connection goes, and with it its bytes: now the second is covered.
  first.reset();
  frames = second.read_frames(any);
  EXPECT_TRUE(window_update_for(frames, 0));
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == opened + 40 * 1024; }));

  // Finished, the request is answered and its bytes let go.
  second.send(h2::frame(h2::data, h2::end_stream, 1, ""));
  frames = second.read_frames([](const std::vector<h2::Frame>& got) {
    for (const auto& f : got) {
      if (f.type == h2::headers && f.stream == 1) return true;
    }
    return false;
  });
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 0; })) << options.buffers->in_use();
}

// No body byte is kept uncharged: a stream whose window its holder cannot
// cover is refused before any of its body can come, and the connection goes on.
TEST(H2BufferBudget, AStreamWhoseWindowCannotBeChargedIsRefused) {
  const std::size_t head = head_charge();
  const std::size_t opened = head + first_window;
  ServerOptions options;
  // The first upload's head and window, then a second head and a little.
  options.buffers = std::make_shared<admission::BufferBudget>(opened + head + 8 * 1024);
  TestServer server(stand_in_router(), false, options);
  FrameClient first(server.port(), false);
  first.send(unfinished_upload(0));
  ASSERT_TRUE(eventually([&] { return options.buffers->in_use() == opened; }));

  FrameClient second(server.port(), false);
  second.send(unfinished_upload(0));
  auto frames = second.read_frames([](const std::vector<h2::Frame>& got) { return refused(got, 1); });
  EXPECT_TRUE(refused(frames, 1)) << "REFUSED_STREAM, which a client may retry";
  EXPECT_FALSE(second.closed());
  // The body a client sends before it sees the refusal is dropped, never kept.
  second.send(h2::frame(h2::data, 0, 1, std::string(16 * 1024, 'x')));
  second.send(h2::frame(h2::ping, 0, 0, "12345678"));
  second.read_frames([](const std::vector<h2::Frame>& got) {
    return std::any_of(got.begin(), got.end(), [](const h2::Frame& f) { return f.type == h2::ping; });
  });
  EXPECT_FALSE(second.closed());
  EXPECT_EQ(options.buffers->in_use(), opened);

  // With the first gone, a body within its route's limit goes through whole.
  first.send(h2::frame(h2::rst_stream, 0, 1, h2::be32(0x8)));
  ASSERT_TRUE(eventually([&] { return options.buffers->in_use() == 0; })) << options.buffers->in_use();
  SerialH2Client retry(server.port(), false);
  const std::string body = R"({"password":")" + std::string(40 * 1024, 'p') + R"("})";
  Reply r = retry.request("POST", "/api/profiles/import", {{"content-type", "application/json"}}, body);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
}

// A peer that keeps its connection busy cannot keep a body open, and its
// bytes held, past the idle limit.
TEST(H2BufferBudget, ABodyNotFinishedWithinTheIdleLimitIsResetAndLetGo) {
  ServerOptions options;
  options.idle_timeout = 1s;
  options.buffers = std::make_shared<admission::BufferBudget>(1 << 20);
  TestServer server(stand_in_router(), false, options);
  FrameClient c(server.port(), false);
  const std::size_t head = head_charge();
  c.send(unfinished_upload(20 * 1024));
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 20 * 1024 + head + first_window; }));
  bool reset = false;
  const auto start = std::chrono::steady_clock::now();
  while (!reset && !c.closed() && std::chrono::steady_clock::now() - start < 5s) {
    c.send(h2::frame(h2::ping, 0, 0, "12345678"));
    for (const auto& f : c.read_frames([](const std::vector<h2::Frame>&) { return false; }, 200ms)) {
      reset = reset || (f.type == h2::rst_stream && f.stream == 1);
    }
  }
  EXPECT_TRUE(reset);
  EXPECT_FALSE(c.closed());
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 0; })) << options.buffers->in_use();
}

// Over HTTP/1.1 a body is read as the budget covers each read of it: one
// that outgrows what is left waits, read no further, and goes on once
// bytes come back.
TEST(H1BufferBudget, ABodyIsReadAsTheBudgetCoversIt) {
  constexpr std::size_t total = 64 * 1024;
  constexpr std::size_t left = 4 * 1024;  // the head, the read buffer and the start of the body
  ServerOptions options;
  options.buffers = std::make_shared<admission::BufferBudget>(total);
  TestServer server(stand_in_router(), false, options);
  const admission::Holder other = admission::Holder::of(boost::asio::ip::make_address("127.0.0.9"));
  ASSERT_TRUE(options.buffers->try_take(other, total - left));

  auto first = std::make_unique<RawConnection>("127.0.0.1", server.port());
  ASSERT_TRUE(first->send(
      "POST /api/profiles/import HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 8000\r\n\r\n" +
      std::string(100, ' ')));
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() > total - left; }));
  ASSERT_TRUE(first->send(std::string(7900, ' ')));
  EXPECT_TRUE(eventually([&] { return options.buffers->waiting() == 1; })) << "its body's room is not there";
  EXPECT_LE(options.buffers->in_use(), total);

  options.buffers->give_back(other, total - left);
  EXPECT_NE(first->read_until("\r\n\r\n").find("HTTP/1.1 "), std::string::npos);
  first.reset();  // an open connection keeps its read buffer
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 0; })) << options.buffers->in_use();
}

bool answered(const std::vector<h2::Frame>& frames, std::uint32_t stream) {
  for (const auto& f : frames) {
    if (f.type == h2::headers && f.stream == stream) return true;
  }
  return false;
}

// Slots in which every peer, loopback too, is a stranger held by its address.
std::shared_ptr<admission::ConnectionSlots> all_strangers() {
  return std::make_shared<admission::ConnectionSlots>(admission::ConnectionLimits{},
                                                      [](const admission::Address&) { return admission::Standing::stranger; });
}

// Stranger limits of `share` per address, the class and the total at `total`.
std::shared_ptr<admission::BufferBudget> stranger_budget(std::size_t share, std::size_t total) {
  return std::make_shared<admission::BufferBudget>(admission::BufferLimits{.total = total,
                                                                           .pc_reserve = 0,
                                                                           .known = total,
                                                                           .per_known = total,
                                                                           .strangers = total,
                                                                           .per_stranger_group = total,
                                                                           .per_stranger_address = share});
}

constexpr std::size_t made_size = 8 << 20;  // more than the sockets' buffers take of an answer nobody reads

// Strangers together may hold `strangers`, as may any one of them: only the
// class bound is in the way, with room beside it for the known.
std::shared_ptr<admission::BufferBudget> class_bound_budget(std::size_t strangers) {
  return std::make_shared<admission::BufferBudget>(admission::BufferLimits{.total = 4 * strangers,
                                                                           .pc_reserve = 0,
                                                                           .known = strangers,
                                                                           .per_known = strangers,
                                                                           .strangers = strangers,
                                                                           .per_stranger_group = strangers,
                                                                           .per_stranger_address = strangers});
}

// /made makes a large answer on the heap each time, on the worker as the
// dashboard page is (counted in `made` when given); /small a small one.
Router made_answers_router(std::atomic<int>* made = nullptr) {
  Router r;
  r.add("GET", "/made", [made](const Request&, const RouteMatch&) {
    if (made) ++*made;
    return Response::with_body(200, "application/octet-stream", Body(std::string(made_size, 'm')));
  });
  r.add("GET", "/small", [](const Request&, const RouteMatch&) {
    return Response::with_body(200, "text/plain", Body("small answer"));
  });
  return r;
}

// Samples `held` until `done`; returns the most it ever saw.
std::size_t most_held(const std::function<std::size_t()>& held, const std::function<bool()>& done) {
  std::size_t most = 0;
  eventually([&] {
    most = std::max(most, held());
    return done();
  });
  return std::max(most, held());
}

// One address's HTTP/2 uploads that never end hold its share and no more:
// another address's HTTP/1.1 body is read and answered meanwhile, and the
// first address's waiting connection gets window once its own bytes go.
TEST(BufferBudget, OneAddressHoldsItsShareWhileAnotherIsAnswered) {
  const std::size_t opened = head_charge() + first_window;
  // Both uploads' heads and windows, three DATA frames and half of one.
  const std::size_t share = 2 * opened + 56 * 1024;
  ServerOptions options;
  // The whole budget would take both uploads and leave too little for the phone.
  options.buffers = std::make_shared<admission::BufferBudget>(admission::BufferLimits{.total = 2 * share,
                                                                                      .pc_reserve = 0,
                                                                                      .known = 2 * share,
                                                                                      .per_known = share,
                                                                                      .strangers = 2 * share,
                                                                                      .per_stranger_group = 2 * share,
                                                                                      .per_stranger_address = share});
  options.connections = all_strangers();
  TestServer server(stand_in_router(), false, options);
  auto any = [](const std::vector<h2::Frame>& got) { return window_update_for(got, 0); };
  const auto stranger = boost::asio::ip::make_address("127.0.0.1");

  auto first = std::make_unique<FrameClient>(server.port(), false);
  first->send(unfinished_upload(48 * 1024));
  first->read_frames(any);
  EXPECT_TRUE(eventually([&] { return options.buffers->held_by(stranger) == 48 * 1024 + opened; }));
  FrameClient second(server.port(), false);
  second.send(unfinished_upload(40 * 1024));
  EXPECT_FALSE(window_update_for(second.read_frames(any, 300ms), 0));
  EXPECT_EQ(options.buffers->held_by(stranger), 2 * opened + 48 * 1024);

  auto phone = std::make_unique<RawConnection>("127.0.0.1", server.port(), "127.0.0.2");
  ASSERT_TRUE(
      phone->send("POST /api/profiles/import HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 "Content-Length: 20000\r\n\r\n" +
                 std::string(20000, ' ')));
  EXPECT_NE(phone->read_until("\r\n\r\n").find("HTTP/1.1 "), std::string::npos);
  phone.reset();  // an open HTTP/1.1 connection keeps its read buffer

  first.reset();
  EXPECT_TRUE(window_update_for(second.read_frames(any), 0));
  second.send(h2::frame(h2::data, h2::end_stream, 1, ""));
  EXPECT_TRUE(answered(second.read_frames([](const auto& got) { return answered(got, 1); }), 1));
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 0; })) << options.buffers->in_use();
}

// A server whose /made answers are known to be large (one was read whole),
// for strangers' connections, each address with `share`.
struct MadeAnswers {
  explicit MadeAnswers(std::size_t share) {
    options.connections = all_strangers();
    options.buffers = stranger_budget(share, 4 * share);
    server = std::make_unique<TestServer>(made_answers_router(&made), false, options);
    RawConnection first("127.0.0.1", server->port(), "127.0.0.9");
    EXPECT_TRUE(first.send("GET /made HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_GT(first.read_until_close().size(), made_size);
    EXPECT_EQ(made, 1);
  }
  std::atomic<int> made{0};
  ServerOptions options;
  std::unique_ptr<TestServer> server;
};

// A stranger whose share is spent costs no answer made: its pipelined
// requests wait, reading no further, and each answer is made only once the
// share can hold it; another stranger is served meanwhile.
TEST(H1BufferBudget, AnAnswerIsMadeOnlyOnceItsHoldersShareCanHoldIt) {
  const std::size_t share = made_size + made_size / 2;
  MadeAnswers made(share);
  auto& budget = *made.options.buffers;
  const auto address = boost::asio::ip::make_address("127.0.0.2");
  // The address's other connections hold all of its share but room for heads.
  const admission::Holder elsewhere{address, admission::Standing::stranger};
  constexpr std::size_t room = 64 * 1024;
  ASSERT_TRUE(budget.try_take(elsewhere, share - room));
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(std::make_unique<RawConnection>("127.0.0.1", made.server->port(), address.to_string()));
    std::string pipeline;
    for (int j = 0; j < 4; ++j) pipeline += "GET /made HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(flood.back()->send(pipeline));
  }
  EXPECT_TRUE(eventually([&] { return budget.waiting() == 4; })) << "each connection waits for its answer's room";
  EXPECT_EQ(made.made, 1) << "no answer is made for a spent share";

  auto other = std::make_unique<RawConnection>("127.0.0.1", made.server->port(), "127.0.0.3");
  ASSERT_TRUE(other->send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(other->read_until("small answer").find("200 OK"), std::string::npos);

  // The share holds one answer: it is made and held, the others wait on.
  budget.give_back(elsewhere, share - room);
  EXPECT_TRUE(eventually([&] { return made.made == 2 && budget.waiting() == 3; }))
      << made.made << " made, " << budget.waiting() << " waiting";
  EXPECT_GE(budget.held_by(address), made_size);
  EXPECT_LE(budget.held_by(address), share);
  EXPECT_EQ(made.made, 2);
  flood.clear();
  other.reset();
  EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; })) << budget.in_use();
}

// The same over HTTP/2: complete requests of a spent share wait, their
// answers not made, and the connection waits for what the next one needs,
// not for any byte.
TEST(H2BufferBudget, AnAnswerIsMadeOnlyOnceItsHoldersShareCanHoldIt) {
  const std::size_t share = made_size + made_size / 2;
  MadeAnswers made(share);
  auto& budget = *made.options.buffers;
  const auto address = boost::asio::ip::make_address("127.0.0.1");
  const admission::Holder elsewhere{address, admission::Standing::stranger};
  constexpr std::size_t room = 64 * 1024;
  ASSERT_TRUE(budget.try_take(elsewhere, share - room));
  FrameClient c(made.server->port(), false);
  // A closed window: an answer sent stays held.
  std::string out = h2::preface() + h2::settings_frame({{h2::initial_window_size, 0}});
  for (std::uint32_t id = 1; id < 16; id += 2) out += h2::request_head(id, "GET", "/made");
  c.send(out);
  EXPECT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  // Bytes that come back but leave too little for an answer wake nothing.
  budget.give_back(elsewhere, room);
  c.send(h2::frame(h2::ping, 0, 0, "12345678"));
  c.read_frames([](const std::vector<h2::Frame>& got) {
    return std::any_of(got.begin(), got.end(), [](const h2::Frame& f) { return f.type == h2::ping; });
  });
  EXPECT_EQ(budget.waiting(), 1u);
  EXPECT_EQ(made.made, 1) << "no answer is made for a spent share";

  budget.give_back(elsewhere, share - 2 * room);
  EXPECT_TRUE(eventually([&] { return made.made == 2 && budget.waiting() == 1; }))
      << made.made << " made, " << budget.waiting() << " waiting";
  EXPECT_GE(budget.held_by(address), made_size);
  EXPECT_LE(budget.held_by(address), share);
  EXPECT_EQ(made.made, 2);
}

// A peer that opens its windows wide and never reads: each frame of an
// embedded answer copied into a send batch is charged to it first, never
// past its share, and given back once written. Read, every answer arrives whole.
TEST(H2BufferBudget, SendBatchCopiesOfEmbeddedAnswersAreCharged) {
  constexpr std::size_t share = 192 * 1024;  // less than a batch
  ServerOptions options;
  options.connections = all_strangers();
  options.buffers = stranger_budget(share, 4 * share);
  TestServer server(large_answers_router(), false, options);
  const auto address = boost::asio::ip::make_address("127.0.0.1");
  FrameClient c(server.port(), false, 4096);
  constexpr std::uint32_t wide = 0x7fffffff;
  std::string out = h2::preface() + h2::settings_frame({{h2::initial_window_size, wide}}) +
                    h2::window_update_frame(0, wide - 65535);
  constexpr std::uint32_t streams = 4;
  for (std::uint32_t i = 0; i < streams; ++i) out += h2::request_head(2 * i + 1, "GET", "/embedded");
  c.send(out);
  constexpr std::size_t frame = 16384 + 9;
  const std::size_t most = most_held([&] { return options.buffers->held_by(address); },
                                     [&] { return options.buffers->held_by(address) + frame > share; });
  EXPECT_GT(most + frame, share) << "the batch's copies are charged";
  EXPECT_LE(most, share);

  std::map<std::uint32_t, std::size_t> got;
  std::size_t ended = 0;
  c.read_frames(
      [&](const std::vector<h2::Frame>& frames) {
        for (; ended < frames.size(); ++ended) {
          EXPECT_LE(options.buffers->held_by(address), share);
          if (frames[ended].type == h2::data) got[frames[ended].stream] += frames[ended].payload.size();
        }
        return got.size() == streams && std::all_of(got.begin(), got.end(), [](const auto& g) {
                 return g.second == embedded_pattern().size();
               });
      },
      60s);
  for (std::uint32_t i = 0; i < streams; ++i) EXPECT_EQ(got[2 * i + 1], embedded_pattern().size()) << "stream " << 2 * i + 1;
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 0; })) << options.buffers->in_use();
}

// A stream reset while its job has the request: what the request holds
// stays charged until the job answers, and comes back then.
TEST(H2BufferBudget, AResetStreamKeepsItsChargeUntilItsJobAnswers) {
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  auto hold = std::make_shared<Hold>();
  Router r;
  r.add(
      "POST", "/slow",
      [hold](const Request&, const RouteMatch&) {
        std::unique_lock lock(hold->m);
        hold->entered = true;
        hold->cv.notify_all();
        hold->cv.wait(lock, [&] { return hold->open; });
        return Response::with_body(200, "text/plain", Body("done"));
      },
      Runs::blocking, 64 * 1024);
  ServerOptions options;
  options.connections = all_strangers();
  options.buffers = stranger_budget(1 << 20, 4 << 20);
  TestServer server(std::move(r), false, options);
  const auto address = boost::asio::ip::make_address("127.0.0.1");
  FrameClient c(server.port(), false);
  constexpr std::size_t body = 32 * 1024;
  c.send(h2::preface() + h2::request_head(1, "POST", "/slow", false) +
         h2::frame(h2::data, 0, 1, std::string(16384, 'b')) + h2::frame(h2::data, h2::end_stream, 1, std::string(16384, 'b')));
  {
    std::unique_lock lock(hold->m);
    ASSERT_TRUE(hold->cv.wait_for(lock, 30s, [&] { return hold->entered; }));
  }
  const std::size_t held = options.buffers->held_by(address);
  EXPECT_GE(held, body);
  c.send(h2::rst(1) + h2::frame(h2::ping, 0, 0, "12345678"));
  c.read_frames([](const std::vector<h2::Frame>& got) {
    return std::any_of(got.begin(), got.end(), [](const h2::Frame& f) { return f.type == h2::ping; });
  });
  EXPECT_EQ(options.buffers->held_by(address), held) << "the job still has the request";
  {
    std::lock_guard lock(hold->m);
    hold->open = true;
  }
  hold->cv.notify_all();
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 0; })) << options.buffers->in_use();
}

// The server's own end of the connection whose client end is `client`: the
// test and the server share the process, and so its descriptors.
int server_end(int client) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    if (fd == client || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (peer.sin_family == AF_INET && peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// A stranger that asks for a large answer and never reads is not autotuned
// to megabytes of the kernel's memory: its socket's send buffer stays what
// was set at accept. The PC's is the kernel's to size.
TEST(StrangerSendBuffer, AStrangersSocketKeepsAFixedSendBufferThePcsIsTheKernels) {
  constexpr int fixed = 2 * static_cast<int>(admission::policy::stranger_send_buffer);  // the kernel doubles it
  for (const bool stranger : {true, false}) {
    SCOPED_TRACE(stranger ? "stranger" : "pc");
    ServerOptions options;
    options.buffers = std::make_shared<admission::BufferBudget>(64 << 20);
    if (stranger) options.connections = all_strangers();
    TestServer server(made_answers_router(), false, options);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string_view request = "GET /made HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    int end = -1;
    int queued = 0;
    // Once the answer fills what the socket takes, its buffer is as large as it gets.
    EXPECT_TRUE(eventually([&] {
      if (end < 0) end = server_end(client);
      return end >= 0 && ioctl(end, SIOCOUTQ, &queued) == 0 && queued > 0;
    }));
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    ASSERT_EQ(getsockopt(end, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
    if (stranger) {
      EXPECT_LE(sndbuf, fixed);
      EXPECT_LE(queued, fixed + 64 * 1024) << "the kernel lets a last packet (64 KiB on loopback) past it, no more";
    } else {
      EXPECT_GT(sndbuf, fixed);
    }
    close(client);
  }
}

// Heads that announce a large body and send none hold what came, not what
// they announced: a stranger at another address still uploads meanwhile.
TEST(H1BufferBudget, AnAnnouncedBodyIsChargedAsItComes) {
  ServerOptions options;
  options.connections = all_strangers();
  options.buffers = stranger_budget(512 * 1024, 1 << 20);
  TestServer server(stand_in_router(), false, options);
  std::vector<std::unique_ptr<RawConnection>> heads;
  for (int i = 0; i < 8; ++i) {
    heads.push_back(std::make_unique<RawConnection>("127.0.0.1", server.port(), "127.0.0.2"));
    ASSERT_TRUE(heads.back()->send(
        "POST /api/profiles/import HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 131072\r\n\r\n" +
        std::string(100, ' ')));
  }
  const auto address = boost::asio::ip::make_address("127.0.0.2");
  EXPECT_TRUE(eventually([&] { return options.buffers->held_by(address) > 0; }));
  EXPECT_LT(options.buffers->held_by(address), 8 * 32 * 1024u) << "far less than the 1 MiB announced";

  auto upload = std::make_unique<RawConnection>("127.0.0.1", server.port(), "127.0.0.3");
  const std::string body = R"({"password": "sesame"})";
  ASSERT_TRUE(upload->send(
      "POST /api/profiles/import HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_NE(upload->read_until("sesame").find("HTTP/1.1 200"), std::string::npos);
  heads.clear();
  upload.reset();
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 0; })) << options.buffers->in_use();
}

// A connection waiting for its holder's spent share reads nothing; its
// wait goes when its deadline closes it, not when the bytes come back.
TEST(H1BufferBudget, AWaiterGoesWithItsConnection) {
  ServerOptions options;
  options.idle_timeout = 1s;
  options.connections = all_strangers();
  options.buffers = stranger_budget(64 * 1024, 1 << 20);
  TestServer server(stand_in_router(), false, options);
  const auto address = boost::asio::ip::make_address("127.0.0.1");
  // The share spent by another holder's charge at that address.
  const admission::Holder holder{address, admission::Standing::stranger};
  ASSERT_TRUE(options.buffers->try_take(holder, 64 * 1024 - 100));

  RawConnection waiting("127.0.0.1", server.port());
  ASSERT_TRUE(waiting.send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(eventually([&] { return options.buffers->waiting() == 1; }));
  EXPECT_TRUE(waiting.closed_within(5s));
  EXPECT_TRUE(eventually([&] { return options.buffers->waiting() == 0; }));
  options.buffers->give_back(holder, 64 * 1024 - 100);
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 0; })) << options.buffers->in_use();
}

// A connection answered in turn once its holder's bytes come back: the
// wait is the holder's own, and reading goes on where it stopped.
TEST(H1BufferBudget, AWaitingHeadIsReadOnceItsHolderHasRoom) {
  ServerOptions options;
  options.connections = all_strangers();
  options.buffers = stranger_budget(64 * 1024, 1 << 20);
  TestServer server(stand_in_router(), false, options);
  const admission::Holder holder{boost::asio::ip::make_address("127.0.0.1"), admission::Standing::stranger};
  ASSERT_TRUE(options.buffers->try_take(holder, 64 * 1024 - 100));
  RawConnection waiting("127.0.0.1", server.port());
  ASSERT_TRUE(waiting.send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(eventually([&] { return options.buffers->waiting() == 1; }));
  RawConnection other("127.0.0.1", server.port(), "127.0.0.2");
  ASSERT_TRUE(other.send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(other.read_until("\r\n\r\n").find("200 OK"), std::string::npos) << "another address is not held back";
  options.buffers->give_back(holder, 64 * 1024 - 100);
  EXPECT_NE(waiting.read_until("\r\n\r\n").find("200 OK"), std::string::npos);
}

// HTTP/2 requests that are complete but wait for a spent share keep their
// decoded headers charged: past the share they are refused, so one
// connection's many heads (a table of indexed headers makes them cheap to
// send) hold no more than its holder's share.
TEST(H2BufferBudget, CompleteRequestsHeadersAreChargedAndRefusedPastTheShare) {
  ServerOptions options;
  options.connections = all_strangers();
  // Once the first answer is held, room for a stream's cost and a little.
  const std::size_t share = made_size + 2 * admission::policy::stream_cost;
  options.buffers = stranger_budget(share, 4 * share);
  TestServer server(made_answers_router(), false, options);
  FrameClient c(server.port(), false);
  // A closed window: the first answer stays held, nearly the whole share.
  c.send(h2::preface() + h2::settings_frame({{h2::initial_window_size, 0}}));
  ASSERT_FALSE(c.read_frames([](const std::vector<h2::Frame>& got) { return !got.empty(); }).empty());
  // Its SETTINGS acknowledged (the first head then says the HPACK table is
  // empty), so that these heads are not cut off as an unacknowledged peer's.
  std::string out = h2::frame(h2::settings, 0x1, 0) +
                    h2::frame(h2::headers, h2::end_headers | h2::end_stream, 1,
                              "\x20" + h2::literal(":method", "GET") + h2::literal(":scheme", "http") +
                                  h2::literal(":path", "/made") + h2::literal(":authority", "x"));
  const std::string big(100, 'v');
  constexpr std::uint32_t heads = 60;
  for (std::uint32_t id = 3; id < 3 + 2 * heads; id += 2) {
    std::string fields;
    for (int f = 0; f < 40; ++f) fields += h2::literal("x-" + std::to_string(f), big);
    out += h2::frame(h2::headers, h2::end_headers | h2::end_stream, id,
                     h2::literal(":method", "GET") + h2::literal(":scheme", "http") + h2::literal(":path", "/small") +
                         h2::literal(":authority", "x") + fields);
  }
  c.send(out);
  auto count = [](const std::vector<h2::Frame>& got, std::uint8_t type) {
    std::vector<std::uint32_t> streams;
    for (const auto& f : got) {
      if (f.type == type && f.stream != 0) streams.push_back(f.stream);
    }
    std::sort(streams.begin(), streams.end());
    return static_cast<std::size_t>(std::unique(streams.begin(), streams.end()) - streams.begin());
  };
  const auto address = boost::asio::ip::make_address("127.0.0.1");
  std::size_t most = 0;
  auto frames = c.read_frames([&](const std::vector<h2::Frame>& got) {
    most = std::max(most, options.buffers->held_by(address));
    return count(got, h2::headers) + count(got, h2::rst_stream) >= heads + 1;
  });
  most = std::max(most, options.buffers->held_by(address));
  EXPECT_EQ(count(frames, h2::headers) + count(frames, h2::rst_stream), heads + 1) << "every stream has its outcome";
  EXPECT_EQ(count(frames, h2::rst_stream), heads) << "every head past the share is refused";
  for (const auto& f : frames) {
    if (f.type == h2::rst_stream) {
      EXPECT_EQ(f.payload, h2::be32(0x7)) << "REFUSED_STREAM, which a client may retry";
    }
  }
  EXPECT_GE(most, made_size);
  EXPECT_LE(most, share);
}

// Answered streams whose bodies a closed window holds back stay charged
// until they end, each its stream's cost once its answer's head is out:
// past its holder's share a new stream is refused as an incomplete one
// would be, and what they held comes back as the client resets them.
TEST(H2BufferBudget, AnsweredStreamsStayChargedUntilTheyEnd) {
  constexpr std::size_t open_at_most = 8;
  constexpr std::size_t cost = admission::policy::stream_cost;
  ServerOptions options;
  options.connections = all_strangers();
  // Room for that many streams and one answer's head beside the last, not one stream more.
  const std::size_t share = (open_at_most + 1) * cost - 1;
  options.buffers = stranger_budget(share, 4 * share);
  TestServer server(large_answers_router(), false, options);
  const auto address = boost::asio::ip::make_address("127.0.0.1");
  FrameClient c(server.port(), false);
  c.send(h2::preface() + h2::settings_frame({{h2::initial_window_size, 0}}));
  std::vector<std::uint32_t> open;
  std::uint32_t id = 1;
  for (; id < 4 * open_at_most; id += 2) {
    c.send(h2::request_head(id, "GET", "/embedded"));
    auto frames = c.read_frames([&](const auto& got) { return answered(got, id) || refused(got, id); });
    if (refused(frames, id)) break;
    ASSERT_TRUE(answered(frames, id)) << "stream " << id << " has no outcome";
    open.push_back(id);
    ASSERT_TRUE(eventually([&] { return options.buffers->held_by(address) == open.size() * cost; }))
        << open.size() << " open streams hold " << options.buffers->held_by(address);
  }
  EXPECT_EQ(open.size(), open_at_most) << "refused past the share, not before";
  EXPECT_LE(options.buffers->held_by(address), share);

  for (auto s : open) c.send(h2::rst(s));
  EXPECT_TRUE(eventually([&] { return options.buffers->held_by(address) == 0; })) << options.buffers->held_by(address);
  // The connection goes on.
  id += 2;
  c.send(h2::request_head(id, "GET", "/embedded"));
  EXPECT_TRUE(answered(c.read_frames([&](const auto& got) { return answered(got, id); }), id));
  EXPECT_FALSE(c.closed());
}

// A complete request that waits for its holder's spent share waits no
// longer than the idle limit: then REFUSED_STREAM, which a client may send
// again, and what its head held goes back. The connection goes on.
TEST(H2BufferBudget, ACompleteRequestWaitingPastTheIdleLimitIsRefused) {
  ServerOptions options;
  options.idle_timeout = 1s;
  options.connections = all_strangers();
  constexpr std::size_t share = 64 * 1024;
  options.buffers = stranger_budget(share, 4 * share);
  // Another connection of the address holds all of its share but what one
  // small head costs.
  const admission::Holder address{boost::asio::ip::make_address("127.0.0.1"), admission::Standing::stranger};
  ASSERT_TRUE(options.buffers->try_take(address, share - admission::policy::stream_cost));
  TestServer server(made_answers_router(), false, options);
  FrameClient c(server.port(), false);
  c.send(h2::preface() + h2::request_head(1, "GET", "/small"));
  ASSERT_TRUE(eventually([&] { return options.buffers->held_by(address.address) == share; })) << "its head is in";
  std::vector<h2::Frame> frames;
  bool reset = false;
  for (int ping = 0; !reset && !c.closed() && ping < 150; ++ping) {  // the sweep runs as frames come
    c.send(h2::frame(h2::ping, 0, 0, "12345678"));
    for (auto& f : c.read_frames([](const std::vector<h2::Frame>&) { return false; }, 200ms)) {
      reset = reset || (f.type == h2::rst_stream && f.stream == 1);
      frames.push_back(std::move(f));
    }
  }
  ASSERT_TRUE(reset);
  EXPECT_TRUE(refused(frames, 1)) << "REFUSED_STREAM";
  EXPECT_FALSE(answered(frames, 1)) << "it was never served";
  EXPECT_FALSE(c.closed());
  EXPECT_TRUE(eventually([&] { return options.buffers->held_by(address.address) == share - admission::policy::stream_cost; }));
  options.buffers->give_back(address, share - admission::policy::stream_cost);
}

// Strangers together at their bound: a newcomer of another address group
// gets in by shedding a connection of the group holding the most, whose
// bytes then come back; the newcomer is served.
TEST(H1BufferBudget, ANewcomerShedsFromTheGroupHoldingTheMost) {
  const std::size_t strangers = made_size + 64 * 1024;
  ServerOptions options;
  options.connections = all_strangers();
  options.buffers = class_bound_budget(strangers);
  TestServer server(made_answers_router(), false, options);
  const auto flooder = boost::asio::ip::make_address("127.0.0.2");
  RawConnection holding("127.0.0.1", server.port(), flooder.to_string());
  ASSERT_TRUE(holding.send("GET /made HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return options.buffers->held_by(flooder) >= made_size; }));
  // The rest of the strangers' bound, held at the flooder's address too.
  const admission::Holder rest{flooder, admission::Standing::stranger};
  const std::size_t left = strangers - options.buffers->held_by_strangers();
  ASSERT_TRUE(options.buffers->try_take(rest, left));

  RawConnection newcomer("127.0.0.1", server.port(), "127.0.0.3");
  ASSERT_TRUE(newcomer.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(newcomer.read_until("small answer").find("200 OK"), std::string::npos);
  EXPECT_TRUE(holding.closed_within(5s)) << "the flooder's connection made room";
  options.buffers->give_back(rest, left);
}

// Connects as another account (root may), so that its loopback addresses
// are one stranger group however many it uses: a flood's and a neighbour's.
std::unique_ptr<RawConnection> connect_as(uid_t uid, std::uint16_t port, const std::string& source) {
  if (::seteuid(uid) != 0) return nullptr;
  auto c = std::make_unique<RawConnection>("127.0.0.1", port, source);
  if (::seteuid(0) != 0) std::abort();  // the rest of the tests must not run as another account
  return c;
}

// A neighbour in a group a flood has spent is answered: its bytes come from
// shedding the connection of the group's address holding the most, never
// its own, and it waits for them rather than being refused.
TEST(H1BufferBudget, ANeighbourInASpentGroupIsAnsweredWhileTheBusiestAddressIsShed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account (uid 65534)";
  constexpr uid_t nobody = 65534;
  const std::size_t group = made_size + 64 * 1024;
  ServerOptions options;
  options.connections = std::make_shared<admission::ConnectionSlots>(admission::ConnectionLimits{});
  options.buffers = std::make_shared<admission::BufferBudget>(admission::BufferLimits{.total = 4 * group,
                                                                                      .pc_reserve = 0,
                                                                                      .known = group,
                                                                                      .per_known = group,
                                                                                      .strangers = 2 * group,
                                                                                      .per_stranger_group = group,
                                                                                      .per_stranger_address = group});
  TestServer server(made_answers_router(), false, options);
  const auto flooder = boost::asio::ip::make_address("127.0.0.2");
  auto holding = connect_as(nobody, server.port(), flooder.to_string());
  ASSERT_TRUE(holding && holding->connected());
  ASSERT_TRUE(holding->send("GET /made HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return options.buffers->held_by(flooder) >= made_size; }));
  // The rest of the group's share, held at the flooder's address too.
  const admission::Holder rest{flooder, admission::Standing::stranger, admission::local_account(nobody)};
  const std::size_t left = group - options.buffers->held_by(flooder);
  ASSERT_TRUE(options.buffers->try_take(rest, left));
  ASSERT_TRUE(options.buffers->own_share_spent(rest));

  auto neighbour = connect_as(nobody, server.port(), "127.0.0.3");
  ASSERT_TRUE(neighbour && neighbour->connected());
  ASSERT_TRUE(neighbour->send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(neighbour->read_until("small answer").find("200 OK"), std::string::npos);
  EXPECT_TRUE(holding->closed_within(30s)) << "the busiest address's connection made room";
  options.buffers->give_back(rest, left);
}

// /made and /small, where "x-owner: phone" proves a paired phone.
Router owner_router() {
  Router r = made_answers_router();
  r.set_classifier([](const Request& request) {
    if (request.headers.find("x-owner")) return admission::Proof{admission::Standing::known, "owner:phone", true};
    return admission::Proof{};
  });
  return r;
}

constexpr std::string_view proven_small = "GET /small HTTP/1.1\r\nHost: x\r\nX-Owner: phone\r\n\r\n";

bool answered_small(RawConnection& c, std::string_view request) {
  return c.send(request) && c.read_until("small answer").find("HTTP/1.1 200") != std::string::npos;
}

// Once a request proves a paired phone, the connection's read buffer and
// its next heads are the phone's, not its address's: with every stranger
// byte taken, the phone's requests (heads larger than its buffer too) are
// answered. When the proof ends they are the address's again, and wait for
// the strangers' room like any stranger's.
TEST(H1BufferBudget, AProvenConnectionReadsAsItsHolderUntilTheProofEnds) {
  constexpr std::size_t strangers = 256 * 1024;
  ServerOptions options;
  auto slots = all_strangers();
  options.connections = slots;
  options.buffers = class_bound_budget(strangers);
  auto& budget = *options.buffers;
  TestServer server(owner_router(), false, options);
  const auto address = boost::asio::ip::make_address("127.0.0.2");
  const admission::Holder phone{address, admission::Standing::known, "owner:phone"};
  RawConnection c("127.0.0.1", server.port(), address.to_string());
  ASSERT_TRUE(answered_small(c, proven_small));
  EXPECT_TRUE(eventually([&] { return budget.held_by(address) == 0 && budget.held_by(phone) > 0; }))
      << "the buffer it waits with is the phone's: " << budget.held_by(address) << " at the address";

  // Every stranger byte taken elsewhere, with no connection there to shed.
  const admission::Holder rest{boost::asio::ip::make_address("127.0.0.3"), admission::Standing::stranger};
  const std::size_t left = strangers - budget.held_by_strangers();
  ASSERT_TRUE(budget.try_take(rest, left));
  ASSERT_TRUE(budget.spent(admission::Holder{address, admission::Standing::stranger}));
  const std::string padded = "GET /small HTTP/1.1\r\nHost: x\r\nX-Owner: phone\r\nX-Pad: " + std::string(4096, 'p') +
                             "\r\n\r\n";
  for (std::string_view request : {proven_small, std::string_view(padded), proven_small}) {
    EXPECT_TRUE(answered_small(c, request)) << request.size() << " bytes of head";
  }
  EXPECT_EQ(budget.held_by(address), 0u);

  slots->withdraw([](std::string_view identity) { return identity == "owner:phone"; });
  ASSERT_TRUE(c.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(eventually([&] { return budget.waiting() == 1; })) << "a stranger's head waits for the strangers' room";
  budget.give_back(rest, left);
  EXPECT_NE(c.read_until("small answer").find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return budget.held_by(phone) == 0 && budget.held_by(address) > 0; }))
      << budget.held_by(phone) << " still the phone's";
}

// Strangers together at their bound, and the group holding the most also
// holds a paired phone's connection, opened before the stranger's there.
// Newcomers shed the stranger's connection, never the phone's, which goes on
// answering; over HTTP/1.1 and HTTP/2 alike.
TEST(BufferBudget, AKnownConnectionIsNeverShed) {
  for (const bool h2c : {false, true}) {
    SCOPED_TRACE(h2c ? "h2c" : "h1");
    const std::size_t strangers = made_size + 64 * 1024;
    ServerOptions options;
    options.connections = all_strangers();
    options.buffers = class_bound_budget(strangers);
    auto& budget = *options.buffers;
    TestServer server(owner_router(), false, options);
    const auto group = boost::asio::ip::make_address("127.0.0.1");  // where a FrameClient connects from

    std::unique_ptr<FrameClient> h2_phone;
    std::unique_ptr<RawConnection> h1_phone;
    auto phone_answers = [&](std::uint32_t stream) {
      if (!h2c) return answered_small(*h1_phone, proven_small);
      h2_phone->send((stream == 1 ? h2::preface() : std::string()) +
                     h2::frame(h2::headers, h2::end_headers | h2::end_stream, stream,
                               h2::literal(":method", "GET") + h2::literal(":scheme", "http") +
                                   h2::literal(":path", "/small") + h2::literal(":authority", "x") +
                                   h2::literal("x-owner", "phone")));
      return answered(h2_phone->read_frames([&](const auto& got) { return answered(got, stream); }, 30s), stream);
    };
    if (h2c) {
      h2_phone = std::make_unique<FrameClient>(server.port(), false);
    } else {
      h1_phone = std::make_unique<RawConnection>("127.0.0.1", server.port(), group.to_string());
    }
    ASSERT_TRUE(phone_answers(1));

    RawConnection holding("127.0.0.1", server.port(), group.to_string());
    ASSERT_TRUE(holding.send("GET /made HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return budget.held_by(group) >= made_size; }));
    const admission::Holder rest{boost::asio::ip::make_address("127.0.0.3"), admission::Standing::stranger};
    const std::size_t left = strangers - budget.held_by_strangers();
    ASSERT_TRUE(budget.try_take(rest, left));

    // Two, so that a shed the phone's connection declined is followed by one that is not.
    RawConnection first("127.0.0.1", server.port(), "127.0.0.4");
    RawConnection second("127.0.0.1", server.port(), "127.0.0.5");
    ASSERT_TRUE(first.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(second.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(first.read_until("small answer").find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(second.read_until("small answer").find("HTTP/1.1 200"), std::string::npos);
    EXPECT_TRUE(holding.closed_within(30s)) << "the stranger's connection made room";
    EXPECT_TRUE(phone_answers(3)) << "the phone's connection is open";
    budget.give_back(rest, left);
  }
}

}  // namespace
}  // namespace velto::http::test
