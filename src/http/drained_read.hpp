// Inside the server: a read on a plain socket that tells the reactor when it
// has drained the socket, as event-driven servers do with edge-triggered
// epoll, so the next read waits for the next readiness event instead of
// trying a recv at once.
//
// A recv that returns less than it asked for does not prove that: the
// peer's FIN may have come in the same readiness event as the bytes, and
// then no further event ever comes, so a read that waited for one would
// hold the socket until the idle limit. Only a recv that finds nothing
// (EAGAIN) proves the socket drained; so a short read asks once more, into
// what is left of the buffer, and an end found there is reported with the
// next read.
//
// This is an operation of our own in the descriptor's read queue of Asio's
// epoll reactor, written against Boost 1.81. It lives inside its owner
// (no allocation per read) and holds the owner while it is queued.
#pragma once

#include <sys/socket.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <memory>

#include "http/deadline.hpp"

static_assert(BOOST_VERSION / 100 == 1081, "DrainedRead follows Asio 1.81's reactor: check it against this version");

namespace velto::http::detail {

// The socket's implementation, which basic_socket keeps protected.
struct SocketAccess : Socket {
  static auto& of(Socket& socket) { return socket.*(&SocketAccess::impl_); }
};

// `Owner::on_read(error_code, std::size_t)` takes the completion on the
// socket's worker.
template <class Owner>
class DrainedRead final : public boost::asio::detail::reactor_op {
 public:
  DrainedRead() : reactor_op(boost::system::error_code(), &perform, &complete) {}
  DrainedRead(const DrainedRead&) = delete;
  DrainedRead& operator=(const DrainedRead&) = delete;

  // One read at a time: `into` and the socket stay put until the completion.
  void start(Socket& socket, boost::asio::mutable_buffer into, std::shared_ptr<Owner> owner) {
    namespace ops = boost::asio::detail::socket_ops;
    auto& impl = SocketAccess::of(socket);
    auto& state = impl.get_implementation();
    if (!reactor_) reactor_ = &boost::asio::use_service<boost::asio::detail::reactor>(socket.get_executor().context());
    ec_ = boost::system::error_code();
    bytes_transferred_ = 0;
    fd_ = state.socket_;
    data_ = into.data();
    size_ = into.size();
    owner_ = std::move(owner);
    if ((state.state_ & ops::non_blocking) || ops::set_internal_non_blocking(state.socket_, state.state_, true, ec_)) {
      reactor_->start_op(boost::asio::detail::reactor::read_op, state.socket_, state.reactor_data_, this, false, true);
    } else {
      reactor_->post_immediate_completion(this, false);
    }
  }

 private:
  static status perform(reactor_op* base) {
    auto* self = static_cast<DrainedRead*>(base);
    auto* into = static_cast<char*>(self->data_);
    std::size_t& got = self->bytes_transferred_;
    for (;;) {
      ssize_t n = ::recv(self->fd_, into + got, self->size_ - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        if (got == self->size_) return done;  // more may follow
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return got > 0 ? done_and_exhausted : not_done;
      if (got > 0) return done;  // the end or the error shows on the next read, which tries at once
      if (n == 0) {
        self->ec_ = boost::asio::error::eof;
        return done_and_exhausted;
      }
      self->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return done;
    }
  }

  // Without `owner` the context is being destroyed and nothing runs.
  static void complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* self = static_cast<DrainedRead*>(base);
    std::shared_ptr<Owner> keep = std::move(self->owner_);  // this operation may die with it
    if (!owner) return;
    keep->on_read(self->ec_, self->bytes_transferred_);
  }

  boost::asio::detail::reactor* reactor_ = nullptr;
  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<Owner> owner_;
};

}  // namespace velto::http::detail
