// The asynchronous runtime: one io_context run by one worker per logical
// processor, and a small pool for blocking work (TLS configuration parsing).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace velto::http {

class Runtime {
 public:
  // 0 workers: one per logical processor.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 2);
  ~Runtime();  // stops the io_context and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velto::http
