// Routes that run in a lane: their handlers run on the lane's threads, and
// the one worker every connection here shares goes on serving the others
// meanwhile, over HTTP/1.1 and HTTP/2, plain and TLS. Each lane has its own
// room: a full hashing lane delays no file work, and what does not fit is
// turned away at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "http/extract.hpp"
#include "http/route_table.hpp"
#include "support.hpp"
#include "support/h2_frames.hpp"

namespace velto::http::test {
namespace {

namespace h2 = velto::test::h2;
using namespace std::chrono_literals;

// Holds every handler that passes it until the test opens it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    // Bounded, so that a failing test cannot hang the run.
    changed_.wait_for(lock, 20s, [&] { return open_; });
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Through the real table: /api/settings runs in the blocking lane there,
// /api/admin/login in the hashing lane, /api/status on the worker.
Router gated_router(Gate& gate) {
  RouteHandlers h;
  h.administrator_check([](const Request&) { return true; });
  h.bind("post_settings", handler([&gate] {
           gate.pass();
           return Response::with_body(200, "text/plain", "gated");
         }));
  h.bind("post_admin_login", handler([]() -> Response { throw std::runtime_error("hash failed"); }));
  h.bind("get_status", handler([] { return Response::with_body(200, "text/plain", "inline"); }));
  return build_router(h);
}

Fetch request(Transport t, std::uint16_t port, std::string method, std::string target) {
  Fetch f;
  f.transport = t;
  f.port = port;
  f.method = std::move(method);
  f.target = std::move(target);
  return f;
}

TEST(BlockingRoute, OtherConnectionsOfTheWorkerAreAnsweredWhileItsHandlerWaits) {
  for (Transport t : {Transport::h1, Transport::h2c, Transport::h1_tls, Transport::h2_tls}) {
    SCOPED_TRACE(transport_name(t));
    Gate gate;
    TestServer server(gated_router(gate), is_tls(t), {}, 1);
    auto slow = std::async(std::launch::async, [&] { return fetch(request(t, server.port(), "POST", "/api/settings")); });
    ASSERT_TRUE(gate.wait_for_waiting(1));

    for (Transport other : {Transport::h1, Transport::h2c}) {
      if (is_tls(t)) other = other == Transport::h1 ? Transport::h1_tls : Transport::h2_tls;
      Reply r = fetch(request(other, server.port(), "GET", "/api/status"));
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "inline");
    }
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);

    gate.open();
    Reply done = slow.get();
    ASSERT_EQ(done.error, "");
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "gated");
    EXPECT_EQ(done.headers["content-length"], "5");
  }
}

TEST(BlockingRoute, Http1AnswersPipelinedRequestsInOrder) {
  Gate gate;
  TestServer server(gated_router(gate), false, {}, 1);
  RawConnection c("127.0.0.1", server.port());
  ASSERT_TRUE(c.send("POST /api/settings HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                     "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.wait_for_waiting(1));
  // The second request is not answered ahead of the first.
  EXPECT_EQ(c.read_until("HTTP/1.1", 300ms), "");

  // A connection given up while its handler waits costs nothing but itself.
  {
    RawConnection gone("127.0.0.1", server.port());
    ASSERT_TRUE(gone.send("POST /api/settings HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(gate.wait_for_waiting(2));
  }

  gate.open();
  std::string got = c.read_until("inline");
  auto first = got.find("gated");
  auto second = got.find("inline");
  ASSERT_NE(first, std::string::npos) << got;
  EXPECT_LT(first, second) << got;
  EXPECT_EQ(fetch(request(Transport::h1, server.port(), "GET", "/api/status")).body, "inline");
}

TEST(BlockingRoute, Http2AnswersTheConnectionsOtherStreamsAndNotAResetOne) {
  Gate gate;
  TestServer server(gated_router(gate), false, {}, 1);
  RawConnection c("127.0.0.1", server.port());
  ASSERT_TRUE(c.send(h2::preface() + h2::request_head(1, "POST", "/api/settings") +
                     h2::request_head(3, "POST", "/api/settings") + h2::request_head(5, "GET", "/api/status")));
  std::string got = c.read_until("inline");
  ASSERT_TRUE(gate.wait_for_waiting(2));
  EXPECT_EQ(got.find("gated"), std::string::npos);

  ASSERT_TRUE(c.send(h2::rst(3)));
  // Once the reset is in (a PING's answer comes after it), the handlers may finish.
  ASSERT_TRUE(c.send(h2::frame(0x6, 0, 0, "pingpong")));
  got += c.read_until("pingpong");
  gate.open();
  got += c.read_until("gated");
  ASSERT_TRUE(c.send(h2::request_head(7, "GET", "/api/status")));
  got += c.read_until("inline");
  got += c.read_until("never sent", 200ms);

  std::map<std::uint32_t, std::string> bodies;
  for (const auto& f : h2::split_frames(got)) {
    if (f.type == h2::data) bodies[f.stream] += f.payload;
    if (f.type == h2::headers || f.type == h2::data) {
      EXPECT_NE(f.stream, 3u) << "the reset stream was answered";
    }
  }
  EXPECT_EQ(bodies[1], "gated");
  EXPECT_EQ(bodies[5], "inline");
  EXPECT_EQ(bodies[7], "inline");
}

TEST(BlockingRoute, AHandlerThatThrowsOnThePoolIsAnswered500) {
  Gate gate;
  TestServer server(gated_router(gate), false, {}, 1);
  LogCapture log;
  for (Transport t : {Transport::h1, Transport::h2c}) {
    SCOPED_TRACE(transport_name(t));
    Reply r = fetch(request(t, server.port(), "POST", "/api/admin/login"));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
  }
  ASSERT_TRUE(eventually([&] { return log.with_message("response failed").size() == 2; }));
  auto failed = log.with_message("request handler failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(field(failed[0], "error"), "hash failed");
}

// A lane with room for few jobs: what comes past it is answered at once,
// and the other lane and the worker go on meanwhile.
TEST(Lanes, EachLaneHasItsOwnRoomAndTurnsAwayWhatDoesNotFit) {
  Gate hashing, writing;
  RouteHandlers h;
  h.administrator_check([](const Request&) { return true; });
  h.bind("post_admin_login", handler([&hashing] {
           hashing.pass();
           return Response::with_body(200, "text/plain", "hashed");
         }));
  h.bind("post_settings", handler([&writing] {
           writing.pass();
           return Response::with_body(200, "text/plain", "written");
         }));
  h.bind("post_network_settings", handler([] { return Response::with_body(200, "text/plain", "written"); }));
  h.bind("get_status", handler([] { return Response::with_body(200, "text/plain", "inline"); }));
  // ::1 stands in for another account on this computer: a stranger on loopback.
  ServerOptions options;
  options.connections = std::make_shared<admission::ConnectionSlots>(
      admission::ConnectionLimits{}, [](const admission::Address& a) {
        return a.is_v6() ? admission::Standing::stranger : admission::standing_of(a);
      });
  TestServer server(build_router(h), false, options, 1, admission::LaneLimits{.threads = 1, .max_jobs = 2},
                    admission::LaneLimits{.threads = 1, .max_jobs = 4, .max_stranger_jobs = 3,
                                          .max_jobs_per_address = 2, .bounds_pc_addresses = true});
  auto send = [&](Transport t, std::string from, std::string target) {
    Fetch f = request(t, server.port(), target == "/api/status" ? "GET" : "POST", target);
    f.host = std::move(from);
    return fetch(f);
  };
  auto held = [&](std::string from, std::string target) {
    return std::async(std::launch::async, [=, &send] { return send(Transport::h1, from, target); });
  };
  auto refused = [&](std::string from, std::string target, long status) {
    for (Transport t : {Transport::h1, Transport::h2c}) {
      SCOPED_TRACE(transport_name(t) + " " + from + " " + target);
      Reply r = send(t, from, target);
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, status);
      EXPECT_EQ(r.headers["retry-after"], "1");
      EXPECT_EQ(r.body, "");
    }
  };

  // Hashing: the other account's two fill its own share, not the PC's; the
  // PC's two fill the PC's, then the lane is full.
  std::vector<std::future<Reply>> waiting;
  waiting.push_back(held("::1", "/api/admin/login"));
  waiting.push_back(held("::1", "/api/admin/login"));
  ASSERT_TRUE(eventually([&] { return server.runtime().hashing_lane().jobs() == 2; }));
  refused("::1", "/api/admin/login", 429);
  waiting.push_back(held("127.0.0.1", "/api/admin/login"));
  waiting.push_back(held("127.0.0.1", "/api/admin/login"));
  ASSERT_TRUE(eventually([&] { return server.runtime().hashing_lane().jobs() == 4; }));
  refused("127.0.0.1", "/api/admin/login", 503);

  // File work is not delayed by it; until its own lane is full.
  EXPECT_EQ(send(Transport::h1, "127.0.0.1", "/api/network-settings").body, "written");
  waiting.push_back(held("127.0.0.1", "/api/settings"));
  waiting.push_back(held("::1", "/api/settings"));
  ASSERT_TRUE(eventually([&] { return server.runtime().blocking_lane().jobs() == 2; }));
  refused("127.0.0.1", "/api/network-settings", 503);
  EXPECT_EQ(send(Transport::h2c, "::1", "/api/status").body, "inline");

  hashing.open();
  writing.open();
  for (auto& w : waiting) {
    Reply r = w.get();
    EXPECT_EQ(r.status, 200) << r.error;
  }
  EXPECT_EQ(send(Transport::h1, "127.0.0.1", "/api/admin/login").body, "hashed");
}

TEST(Lanes, AGateTurnsARequestAwayBeforeItTakesAPlace) {
  Gate held;
  RouteHandlers h;
  h.bind(
      "post_admin_login",
      handler([&held] {
        held.pass();
        return Response::with_body(200, "text/plain", "hashed");
      }),
      [](const Request& r) -> std::optional<Response> {
        if (!r.headers.find("x-wait")) return std::nullopt;
        return Response::with_body(429, "text/plain", "wait");
      });
  TestServer server(build_router(h), false, {}, 1, admission::blocking_lane_limits, admission::LaneLimits{.threads = 1, .max_jobs = 1});
  auto first = std::async(std::launch::async, [&] { return fetch(request(Transport::h1, server.port(), "POST", "/api/admin/login")); });
  ASSERT_TRUE(held.wait_for_waiting(1));
  for (Transport t : {Transport::h1, Transport::h2c}) {
    Fetch f = request(t, server.port(), "POST", "/api/admin/login");
    f.headers = {"x-wait: 1"};
    EXPECT_EQ(fetch(f).body, "wait") << "the gate answers, not the full lane";
    EXPECT_EQ(fetch(request(t, server.port(), "POST", "/api/admin/login")).status, 503);
  }
  held.open();
  EXPECT_EQ(first.get().body, "hashed");
}

}  // namespace
}  // namespace velto::http::test
