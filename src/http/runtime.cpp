#include "http/runtime.hpp"

#include <csignal>

namespace velto::http {

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : blocking_(blocking_threads ? blocking_threads : 1) {
  // A peer that closes early must cost a write error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  contexts_.reserve(workers);
  guards_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  threads_.reserve(workers);
  for (auto& context : contexts_) threads_.emplace_back([io = context.get()] { io->run(); });
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.join();
}

boost::asio::io_context& Runtime::next_io() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::stop() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
}

}  // namespace velto::http
