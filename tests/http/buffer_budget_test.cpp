// The shared budget of buffered bytes as the servers keep it: HTTP/2 flow
// control kept by it (a connection gets window back only for
// bytes the budget covers, and gets it once another connection's bytes are
// let go), and HTTP/1.1 bodies read only once the budget covers them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "admission/buffer_budget.hpp"
#include "frame_client.hpp"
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

// What an upload's head holds while its body comes: its decoded headers and
// the stream's own cost, charged before any body byte.
std::size_t head_charge() {
  ServerOptions options;
  options.buffers = std::make_shared<admission::BufferBudget>(1 << 20);
  TestServer server(stand_in_router(), false, options);
  FrameClient c(server.port(), false);
  c.send(unfinished_upload(0));
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() > 0; }));
  return options.buffers->in_use();
}

TEST(H2BufferBudget, WindowIsHandedBackOnlyWhileTheBudgetCoversTheBytes) {
  const std::size_t head = head_charge();
  EXPECT_GT(head, admission::policy::stream_cost);
  ServerOptions options;
  // Room for both heads and the first body.
  options.buffers = std::make_shared<admission::BufferBudget>(48 * 1024 + 2 * head);
  TestServer server(stand_in_router(), false, options);
  auto any = [](const std::vector<h2::Frame>& got) { return window_update_for(got, 0); };

  // Covered: window comes back for the connection and the stream.
  auto first = std::make_unique<FrameClient>(server.port(), false);
  first->send(unfinished_upload(48 * 1024));
  auto frames = first->read_frames(any);
  EXPECT_TRUE(window_update_for(frames, 0));
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 48 * 1024 + head; }));

  // The budget is spent: the bytes are held, and no window is given for them.
  FrameClient second(server.port(), false);
  second.send(unfinished_upload(40 * 1024));
  frames = second.read_frames(any, 500ms);
  EXPECT_FALSE(window_update_for(frames, 0));
  EXPECT_FALSE(window_update_for(frames, 1));
  EXPECT_EQ(options.buffers->in_use(), 48 * 1024u + 2 * head);

  // The first connection goes, and with it its bytes: now the second is covered.
  first.reset();
  frames = second.read_frames(any);
  EXPECT_TRUE(window_update_for(frames, 0));
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 40 * 1024 + head; }));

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
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 20 * 1024 + head; }));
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

// Over HTTP/1.1 a body is read only once the budget covers its length; the
// request waits meanwhile, neither refused nor read.
TEST(H1BufferBudget, ABodyIsReadOnceTheBudgetCoversIt) {
  ServerOptions options;
  options.buffers = std::make_shared<admission::BufferBudget>(10'000);
  TestServer server(stand_in_router(), false, options);
  auto post = [](std::size_t length) {
    return "POST /api/profiles/import HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  RawConnection first("127.0.0.1", server.port());
  ASSERT_TRUE(first.send(post(8000) + std::string(100, ' ')));
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 8000; }));

  RawConnection second("127.0.0.1", server.port(), "127.0.0.2");
  ASSERT_TRUE(second.send(post(4000) + std::string(4000, ' ')));
  EXPECT_EQ(second.read_until("HTTP/1.1 ", 300ms), "") << "answered while the budget was spent";
  EXPECT_EQ(options.buffers->in_use(), 8000u);

  ASSERT_TRUE(first.send(std::string(7900, ' ')));
  EXPECT_NE(first.read_until("\r\n\r\n").find("HTTP/1.1 "), std::string::npos);
  EXPECT_NE(second.read_until("\r\n\r\n").find("HTTP/1.1 "), std::string::npos);
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 0; })) << options.buffers->in_use();
}

bool answered(const std::vector<h2::Frame>& frames, std::uint32_t stream) {
  for (const auto& f : frames) {
    if (f.type == h2::headers && f.stream == stream) return true;
  }
  return false;
}

// One address's HTTP/2 uploads that never end hold its share and no more:
// another address's HTTP/1.1 body is read and answered meanwhile, and the
// first address's waiting connection gets window once its own bytes go.
TEST(BufferBudget, OneAddressHoldsItsShareWhileAnotherIsAnswered) {
  const std::size_t head = head_charge();
  const std::size_t share = 48 * 1024 + 2 * head;  // three DATA frames and both uploads' heads
  ServerOptions options;
  // The whole budget would take both uploads and leave too little for the phone.
  options.buffers = std::make_shared<admission::BufferBudget>(admission::BufferLimits{
      .total = 2 * share, .per_address = share, .strangers = 2 * share, .per_stranger_address = share,
      .per_pc_address = share});
  TestServer server(stand_in_router(), false, options);
  auto any = [](const std::vector<h2::Frame>& got) { return window_update_for(got, 0); };
  const auto stranger = boost::asio::ip::make_address("127.0.0.1");

  auto first = std::make_unique<FrameClient>(server.port(), false);
  first->send(unfinished_upload(62 * 1024));
  first->read_frames(any);
  EXPECT_TRUE(eventually([&] { return options.buffers->held_by(stranger) == 48 * 1024 + head; }));
  FrameClient second(server.port(), false);
  second.send(unfinished_upload(40 * 1024));
  EXPECT_FALSE(window_update_for(second.read_frames(any, 300ms), 0));
  EXPECT_EQ(options.buffers->held_by(stranger), share);

  RawConnection phone("127.0.0.1", server.port(), "127.0.0.2");
  ASSERT_TRUE(
      phone.send("POST /api/profiles/import HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 "Content-Length: 20000\r\n\r\n" +
                 std::string(20000, ' ')));
  EXPECT_NE(phone.read_until("\r\n\r\n").find("HTTP/1.1 "), std::string::npos);

  first.reset();
  EXPECT_TRUE(window_update_for(second.read_frames(any), 0));
  second.send(h2::frame(h2::data, h2::end_stream, 1, ""));
  EXPECT_TRUE(answered(second.read_frames([](const auto& got) { return answered(got, 1); }), 1));
  EXPECT_TRUE(eventually([&] { return options.buffers->in_use() == 0; })) << options.buffers->in_use();
}

}  // namespace
}  // namespace velto::http::test
