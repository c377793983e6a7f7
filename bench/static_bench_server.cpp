// The served files under load: the real table of fixed files and its
// handlers, on one plain port (HTTP/1.1 and h2c) and one TLS port (ALPN
// h2/http/1.1), loopback only.
//
//   velto_static_bench_server <http-port> <https-port> <workers> <cert.pem> <key.pem>
#include <iostream>

#include "bench_server_support.hpp"
#include "http/route_table.hpp"
#include "static_files/static_routes.hpp"

int main(int argc, char** argv) {
  using namespace velto::http;
  using namespace velto::bench;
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

  const sigset_t stop = block_stop_signals();
  Runtime runtime(workers);
  auto tasks = serve_plain_and_tls(runtime, http_port, https_port, argv[4], argv[5], shared);
  std::cout << "ready" << std::endl;

  wait_for_stop(stop);
  for (auto& t : tasks) t.abort();
  return 0;
}
