// The real router over a real state in a temporary folder, served on
// loopback (plain and TLS) inside the test process's own network namespace.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/support.hpp"
#include "state/app_state.hpp"
#include "state/state_fixture.hpp"

namespace velto::api::testing {

using http::test::Reply;
using http::test::Transport;

inline constexpr const char* admin_password = "open sesame";

struct Call {
  std::string method = "GET";
  std::string target{};
  std::vector<std::string> headers{};
  std::optional<std::string> body{};  // sent with Content-Type: application/json
  Transport transport = Transport::h1;
};

class ApiTest : public state::testing::StateFiles {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the servers on a state built now (settings as the files hold them),
  // its paces on `clock_` when a test set one.
  void start(network::LocalNetwork network = {});

  Reply call(const Call& c);
  Reply get(const std::string& target, std::vector<std::string> headers = {});
  Reply post(const std::string& target, std::optional<std::string> body, std::vector<std::string> headers = {});
  Reply del(const std::string& target, std::vector<std::string> headers = {});

  // Sets the first password from loopback; the "Cookie: velto_admin=..." header.
  std::string set_up_admin();
  static std::string cookie_header(const Reply& signed_in);

  std::string settings_text() const;
  std::string profiles_text() const;

  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::shared_ptr<state::AppState> state_;
  std::unique_ptr<http::test::TestServer> plain_;
  std::unique_ptr<http::test::TestServer> tls_;
};

// A bare HTTP/1.1 exchange from a chosen local address: the peer address the
// server sees. Status 0 when the connection failed.
struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};
RawReply exchange_from(const std::string& local, const std::string& server, std::uint16_t port,
                       const std::string& request);
std::string json_post(const std::string& target, const std::string& body, const std::string& extra_headers = "");

// Adds an address to lo of the test's namespace, for peers that are not loopback.
bool add_lo_address(const std::string& cidr);

}  // namespace velto::api::testing
