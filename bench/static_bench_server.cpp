// The served files under load: the real table of fixed files and its
// handlers, on one plain port (HTTP/1.1 and h2c) and one TLS port (ALPN
// h2/http/1.1), loopback only.
//
//   velto_static_bench_server <http-port> <https-port> <workers> <cert.pem> <key.pem>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "http/route_table.hpp"
#include "http/server.hpp"
#include "static_files/static_routes.hpp"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velto::http;
  if (argc != 6) {
    std::cerr << "usage: velto_static_bench_server <http-port> <https-port> <workers> <cert.pem> <key.pem>\n";
    return 2;
  }
  const auto http_port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const auto https_port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  const unsigned workers = static_cast<unsigned>(std::stoi(argv[3]));

  RouteHandlers handlers;
  velto::static_files::bind_static_routes(handlers);
  auto shared = std::make_shared<const Router>(build_router(handlers));

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Runtime runtime(workers);
  auto listen = [&](std::uint16_t port) {
    namespace asio = boost::asio;
    Listener l(runtime.io());
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    l.open(at.protocol());
    l.set_option(asio::socket_base::reuse_address(true));
    l.bind(at);
    l.listen(1024);
    return l;
  };
  std::vector<ServerTask> tasks;
  tasks.push_back(serve_http(runtime, listen(http_port), shared));
  tasks.push_back(serve_https(runtime, listen(https_port), read_file(argv[4]), read_file(argv[5]), shared));
  std::cout << "ready" << std::endl;

  int sig = 0;
  sigwait(&set, &sig);
  for (auto& t : tasks) t.abort();
  return 0;
}
