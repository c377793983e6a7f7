// The HTTP stack under load: a small fixed answer and a 64 KiB static body,
// on one plain port (HTTP/1.1 and h2c) and one TLS port (ALPN h2/http/1.1).
//
//   velto_bench_server <http-port> <https-port> <workers> <cert.pem> <key.pem> <static-file>
//
// 0 workers: as many as the processors the process may run on. Any other
// path answers an empty 404.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "http/server.hpp"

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
  if (argc != 7) {
    std::cerr << "usage: velto_bench_server <http-port> <https-port> <workers> <cert.pem> <key.pem> <static-file>\n";
    return 2;
  }
  const auto http_port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const auto https_port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  const unsigned workers = static_cast<unsigned>(std::stoi(argv[3]));
  static const std::string static_bytes = read_file(argv[6]);

  Router router;
  router.add("GET", "/small", [](const Request&, const RouteMatch&) {
    return Response::with_body(200, "text/plain", Body::borrowed("hello, world\n"));
  });
  router.add("GET", "/static.bin", [](const Request&, const RouteMatch&) {
    return Response::with_body(200, "application/octet-stream", Body::borrowed(static_bytes));
  });
  auto shared = std::make_shared<const Router>(std::move(router));

  // Blocked before any worker starts, so that only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Runtime runtime(workers);
  // Loopback only: the benchmark never listens on the machine's interfaces.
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
  std::cout << "workers " << runtime.workers() << "\nready" << std::endl;

  int sig = 0;
  sigwait(&set, &sig);
  for (auto& t : tasks) t.abort();
  return 0;
}
