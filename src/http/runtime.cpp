#include "http/runtime.hpp"

#include <csignal>

namespace velto::http {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(workers ? workers : std::max(1u, std::thread::hardware_concurrency()))),
      blocking_(blocking_threads ? blocking_threads : 1) {
  // A peer that closes early must cost a write error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  work_.emplace(io_.get_executor());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.join();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
}

}  // namespace velto::http
