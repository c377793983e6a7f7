// Inside the server: the one timer of a connection. Reads and writes set
// their deadlines, and the timer is re-armed only when it fires before the
// nearest one, so a request's road starts and cancels no timer wait. When a
// deadline passes, the socket is closed, which ends the pending operation.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>

namespace velto::http::detail {

using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

// `Owner` holds the deadline and the socket, is owned by a shared_ptr and
// runs on one thread; the timer keeps only a weak hold on it.
template <class Owner>
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(Owner& owner, Socket::lowest_layer_type& socket)
      : owner_(owner), socket_(socket), timer_(socket.get_executor()) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // A read (or write) that has not finished within `limit` from now ends the
  // connection; calling again moves the limit.
  void reading(Clock::duration limit) { set(read_due_, Clock::now() + limit); }
  void writing(Clock::duration limit) { set(write_due_, Clock::now() + limit); }
  void reading_until(Clock::time_point due) { set(read_due_, due); }
  void writing_until(Clock::time_point due) { set(write_due_, due); }
  void read_done() { read_due_ = never; }
  void write_done() { write_due_ = never; }

 private:
  static constexpr Clock::time_point never = Clock::time_point::max();

  Clock::time_point due() const { return std::min(read_due_, write_due_); }

  void set(Clock::time_point& slot, Clock::time_point at) {
    slot = at;
    // A wait that ends no later than the new deadline re-arms itself then.
    if (waiting_ && timer_.expiry() <= due()) return;
    arm(due());
  }

  void arm(Clock::time_point at) {
    waiting_ = true;
    timer_.expires_at(at);  // cancels the wait it replaces
    timer_.async_wait([owner = owner_.weak_from_this(), this](boost::system::error_code ec) {
      if (ec) return;  // replaced by an earlier deadline, or the owner is gone
      if (auto keep = owner.lock()) fired();
    });
  }

  void fired() {
    waiting_ = false;
    Clock::time_point at = due();
    if (at == never) return;
    if (at > Clock::now()) return arm(at);
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  Owner& owner_;
  Socket::lowest_layer_type& socket_;
  boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Executor> timer_;
  Clock::time_point read_due_ = never;
  Clock::time_point write_due_ = never;
  bool waiting_ = false;
};

}  // namespace velto::http::detail
