// The HTTP stack under load: a small fixed answer and a 64 KiB static body,
// on one plain port (HTTP/1.1 and h2c) and one TLS port (ALPN h2/http/1.1).
//
//   velto_bench_server <http-port> <https-port> <workers> <cert.pem> <key.pem> <static-file>
//
// 0 workers: as many as the processors the process may run on. Any other
// path answers an empty 404.
#include <iostream>

#include "bench_server_support.hpp"

int main(int argc, char** argv) {
  using namespace velto::http;
  using namespace velto::bench;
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

  const sigset_t stop = block_stop_signals();
  Runtime runtime(workers);
  auto tasks = serve_plain_and_tls(runtime, http_port, https_port, argv[4], argv[5], shared);
  std::cout << "workers " << runtime.workers() << "\nready" << std::endl;

  wait_for_stop(stop);
  for (auto& t : tasks) t.abort();
  return 0;
}
