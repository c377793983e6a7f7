/*
 * Runs the real router on two test servers, one plain and one TLS, that share a single state, so a
 * session opened on one is valid on the other. Requests take one of two paths: get, post and del
 * go through call and an HTTP client that speaks each transport, while exchange_from writes raw
 * bytes to a socket to control the source address and the exact request. A test calls start()
 * before any request and may set clock_ before that. Files are read back from the temporary folder
 * to check what was really stored.
 */
#include "api/api_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "main/routes.hpp"

namespace velto::api::testing {
namespace {

// A file that does not exist reads as an empty string, which is how the tests see that nothing has
// been stored.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

void ApiTest::SetUp() { StateFiles::SetUp(); }

// The servers go first because their routers work on the state, and the folder goes last because
// the state's files live in it.
void ApiTest::TearDown() {
  plain_.reset();
  tls_.reset();
  state_.reset();
  StateFiles::TearDown();
}

// The clock is put in place before the routers are built and begin to serve, so no request runs on
// the real one. A second call builds a fresh state from the files.
void ApiTest::start(network::LocalNetwork network) {
  state_ = build(std::move(network));
  if (clock_) state_->steady_now = clock_;
  plain_ = std::make_unique<http::test::TestServer>(main::build_router(state_), false);
  tls_ = std::make_unique<http::test::TestServer>(main::build_router(state_), true);
}

// The transport decides which server is asked. An empty optional sends no body and no
// Content-Type, while an empty string still counts as a body.
Reply ApiTest::call(const Call& c) {
  http::test::Fetch f;
  f.transport = c.transport;
  f.method = c.method;
  f.port = http::test::is_tls(c.transport) ? tls_->port() : plain_->port();
  f.target = c.target;
  f.headers = c.headers;
  if (c.body) {
    f.body = c.body;
    f.headers.push_back("Content-Type: application/json");
  }
  return http::test::fetch(f);
}

Reply ApiTest::get(const std::string& target, std::vector<std::string> headers) {
  return call({.method = "GET", .target = target, .headers = std::move(headers)});
}

Reply ApiTest::post(const std::string& target, std::optional<std::string> body, std::vector<std::string> headers) {
  return call({.method = "POST", .target = target, .headers = std::move(headers), .body = std::move(body)});
}

Reply ApiTest::del(const std::string& target, std::vector<std::string> headers) {
  return call({.method = "DELETE", .target = target, .headers = std::move(headers)});
}

// Keeps what comes before the first semicolon: "velto_admin=abc; HttpOnly; Path=/" becomes
// "Cookie: velto_admin=abc". A reply without the cookie gives an empty string.
std::string ApiTest::cookie_header(const Reply& signed_in) {
  auto it = signed_in.headers.find("set-cookie");
  if (it == signed_in.headers.end()) return "";
  auto value = it->second;
  return "Cookie: " + value.substr(0, value.find(';'));
}

std::string ApiTest::set_up_admin() {
  auto r = post("/api/admin/setup", std::string(R"({"password":")") + admin_password + "\"}");
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_EQ(r.status, 204) << r.error;
  return cookie_header(r);
}

std::string ApiTest::settings_text() const { return read_file(dir_ / "settings.json"); }
std::string ApiTest::profiles_text() const { return read_file(dir_ / "profiles.json"); }

RawReply exchange_from(const std::string& local, const std::string& server, std::uint16_t port,
                       const std::string& request) {
  RawReply reply;
  // A colon marks the server as IPv6. The local address has to be of the same family, since both
  // are parsed the same way.
  bool v6 = server.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_storage from{}, to{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&from);
    auto* b = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = b->sin6_family = AF_INET6;
    inet_pton(AF_INET6, local.c_str(), &a->sin6_addr);
    inet_pton(AF_INET6, server.c_str(), &b->sin6_addr);
    b->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&from);
    auto* b = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = b->sin_family = AF_INET;
    inet_pton(AF_INET, local.c_str(), &a->sin_addr);
    inet_pton(AF_INET, server.c_str(), &b->sin_addr);
    b->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  // Binding before connecting fixes the source address. Its port was left at zero, so the system
  // picks a free one and repeated calls do not collide.
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), len) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    close(fd);
    return reply;
  }
  std::string all = request;
  // send() may take only part of the data, so it goes on from where it stopped. MSG_NOSIGNAL turns
  // a connection closed early into an error instead of a SIGPIPE that would end the test process.
  for (std::size_t sent = 0; sent < all.size();) {
    ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[4096];
  // Reads until the server closes the connection. The request therefore has to ask for that, or
  // this would wait on a kept-alive connection.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  close(fd);
  auto end = in.find("\r\n\r\n");
  if (in.size() < 12 || end == std::string::npos) return reply;
  // In "HTTP/1.1 204 ..." the status begins at offset 9 and takes three characters, hence the
  // minimum of 12 bytes above.
  reply.status = std::atoi(in.substr(9, 3).c_str());
  reply.head = in.substr(0, end);
  reply.body = in.substr(end + 4);
  return reply;
}

// Each line in extra_headers has to end with its own \r\n, because Content-Length follows
// directly. The host is localhost, which setup insists on.
std::string json_post(const std::string& target, const std::string& body, const std::string& extra_headers) {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool add_lo_address(const std::string& cidr) {
  // Comes first so that the address lands on the lo of a private namespace and not on the
  // machine's own.
  if (!http::test::enter_private_network()) return false;
  // With replace, an address that an earlier test already added is no error.
  std::string command = "ip addr replace " + cidr + " dev lo 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

}  // namespace velto::api::testing
