// Shared helpers of the HTTP tests: a private network namespace, throw-away
// certificates, a log capture, a libcurl client and a running test server.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace velto::http::test {

// Moves this process into a network namespace of its own with only `lo` up,
// so that listeners on the unspecified addresses reach nothing else. False
// when the system does not allow it (the tests then stay on the host's
// loopback, still binding high ports only).
bool enter_private_network();

struct TestCerts {
  std::string ca_pem;
  std::string server_cert_pem;  // for localhost, 127.0.0.1 and ::1
  std::string server_key_pem;   // PKCS#8
};
const TestCerts& test_certs();  // made once per process
TestCerts make_test_certs();    // another set, by another CA

using velto::test::LogCapture;
std::string field(const log::Event& event, std::string_view key);

enum class Transport { h1, h2c, h1_tls, h2_tls };
std::string transport_name(Transport t);
bool is_tls(Transport t);

struct Fetch {
  Transport transport = Transport::h1;
  std::string method = "GET";
  std::string host = "127.0.0.1";  // or "::1"
  std::uint16_t port = 0;
  std::string target = "/";
  std::vector<std::string> headers;  // "name: value"
  std::optional<std::string> body;
  bool alpn_h1_only = false;  // TLS: offer only http/1.1
  bool no_alpn = false;       // TLS: offer no protocol at all
};

struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; last value
  std::string body;
  long http_version = 0;  // CURL_HTTP_VERSION_*
  std::string error;      // set when the transfer failed
};

Reply fetch(const Fetch& f);

// The same request `count` times on one client, which reuses its connection
// when the server keeps it open; `connections` counts those it had to open.
std::vector<Reply> fetch_series(const Fetch& f, int count, long* connections);

// A server on one port of the unspecified IPv6 and IPv4 addresses, plain or
// TLS, serving `router`.
class TestServer {
 public:
  TestServer(Router router, bool tls, ServerOptions options = {}, unsigned workers = 2,
             admission::LaneLimits blocking = admission::blocking_lane_limits,
             admission::LaneLimits hashing = admission::hashing_lane_limits);
  ~TestServer();
  std::uint16_t port() const { return port_; }
  Runtime& runtime() { return runtime_; }

 private:
  Runtime runtime_;
  std::vector<ServerTask> tasks_;
  std::uint16_t port_ = 0;
};

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace velto::http::test

namespace velto::http::test {

// A blocking TCP client for byte-exact HTTP/1.1 and HTTP/2 exchanges.
class RawConnection {
 public:
  // `source`: the local IPv4 address to connect from (127.0.0.2, ...).
  RawConnection(const std::string& host, std::uint16_t port, const std::string& source = {});
  ~RawConnection();
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads until the peer closes or `limit` passes without data; returns what came.
  std::string read_until_close(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads until `needle` has been seen (or close / timeout).
  std::string read_until(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // True when the peer has closed (a read returns end of stream) within `limit`.
  bool closed_within(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace velto::http::test
