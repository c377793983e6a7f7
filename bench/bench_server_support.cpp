/*
 * Carries a benchmark server from files and ports to shutdown. The caller blocks the stop signals,
 * creates the runtime, has both ports opened and served from one shared router, then sleeps until
 * a signal arrives and aborts the returned tasks.
 */
#include "bench_server_support.hpp"

#include <pthread.h>

#include <fstream>
#include <sstream>

namespace velto::bench {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void wait_for_stop(const sigset_t& signals) {
  int sig = 0;
  // Takes a blocked, pending signal without running a handler, so a SIGINT that came during
  // startup, after the blocking, still ends the wait at once.
  sigwait(&signals, &sig);
}

http::Listener loopback_listener(http::Runtime& runtime, std::uint16_t port, int backlog) {
  namespace asio = boost::asio;
  http::Listener listener(runtime.io());
  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  listener.open(at.protocol());
  // Must precede bind to let a rerun take the port while connections of the last run linger in
  // TIME_WAIT.
  listener.set_option(asio::socket_base::reuse_address(true));
  listener.bind(at);
  listener.listen(backlog);
  return listener;
}

std::vector<http::ServerTask> serve_plain_and_tls(http::Runtime& runtime, std::uint16_t http_port,
                                                  std::uint16_t https_port, const char* cert_file,
                                                  const char* key_file, std::shared_ptr<const http::Router> router) {
  std::vector<http::ServerTask> tasks;
  tasks.push_back(http::serve_http(runtime, loopback_listener(runtime, http_port), router));
  tasks.push_back(http::serve_https(runtime, loopback_listener(runtime, https_port), read_file(cert_file),
                                    read_file(key_file), router));
  return tasks;
}

}  // namespace velto::bench
