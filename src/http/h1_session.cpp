// HTTP/1.1 on one connection: requests one after another (pipelined ones
// too), each read whole before dispatch, with keep-alive as the request asks.
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <optional>
#include <string>
#include <type_traits>

#include "common/text.hpp"
#include "http/connection.hpp"
#include "http/refusal.hpp"
#include "http/response_head.hpp"
#include "http/service.hpp"

namespace velto::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// An absolute-form target ("http://host/path?q") is served by its path.
std::string origin_form(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      auto path = target.find_first_of("/?", scheme_end + 3);
      if (path == std::string_view::npos) return "/";
      std::string out(target.substr(path));
      if (out.front() == '?') out.insert(out.begin(), '/');
      return out;
    }
  }
  return std::string(target);
}

template <class Stream>
class H1Session : public std::enable_shared_from_this<H1Session<Stream>> {
 public:
  H1Session(Stream stream, beast::flat_buffer buffer, PeerAddress peer,
            std::shared_ptr<const ConnectionContext> context)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), peer_(std::move(peer)), context_(std::move(context)) {}

  void start() { do_read_header(); }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;
  using Self = H1Session<Stream>;

  void do_read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(context_->options.max_header_bytes));
    // The body limit is set once the head is in: a declared length above it
    // is answered here, not failed as an unreadable head.
    parser_->body_limit(boost::none);
    beast::get_lowest_layer(stream_).expires_after(context_->options.idle_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               self->on_read_header(ec);
                             });
  }

  void on_read_header(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return do_close();
    }
    unread_input_ = true;  // until the request is read whole
    if (ec == bhttp::error::header_limit) return send_error(431);
    if (ec) return send_error(400);

    auto& head = parser_->get();
    request_ = std::make_shared<Request>();
    request_->method = std::string(head.method_string());
    request_->target = origin_form(head.target());
    request_->version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    request_->peer = peer_;
    for (const auto& field : head) request_->headers.add(ascii_lower(field.name_string()), std::string(field.value()));

    auto length = parser_->content_length();
    if (length && *length > max_body_bytes) {
      // Never read: answer now and close, since the rest cannot be skipped cheaply.
      request_->body_too_large = true;
      keep_alive_ = false;
      return dispatch();
    }
    if (parser_->is_done()) {
      unread_input_ = false;
      return dispatch();
    }
    parser_->body_limit(max_body_bytes);

    auto expect = head[bhttp::field::expect];
    if (head.version() >= 11 && ascii_iequals(expect, "100-continue")) {
      asio::async_write(stream_, asio::buffer(continue_line),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->do_close();
                          self->do_read_body();
                        });
      return;
    }
    do_read_body();
  }

  void do_read_body() {
    beast::get_lowest_layer(stream_).expires_after(context_->options.idle_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read_body(ec); });
  }

  void on_read_body(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      request_->body_too_large = true;
      keep_alive_ = false;
    } else if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
               ec == beast::error::timeout || ec == asio::error::connection_reset ||
               ec == asio::error::operation_aborted) {
      return do_close();
    } else if (ec) {
      request_->body_error = ec.message();
      keep_alive_ = false;
    } else {
      request_->body = std::move(parser_->get().body());
      unread_input_ = false;
    }
    dispatch();
  }

  // Nothing more is read until the answer is written, so pipelined requests
  // are answered in order, also when a handler runs on the blocking pool.
  void dispatch() {
    bool head_request = request_->method == "HEAD";
    keep_alive_ = keep_alive_ && parser_->get().keep_alive();
    serve_request(context_->router, context_->blocking, stream_.get_executor(), std::move(request_),
                  [self = this->shared_from_this(), head_request](Response answer) {
                    self->send(std::move(answer), head_request);
                  });
  }

  void send_error(unsigned status) {
    keep_alive_ = false;
    send(Response::status_only(status), false);
  }

  // The head is written by hand into one string and goes out with the body
  // in one gather write: Beast's serializer and its field objects cost more
  // than the rest of a small request's road.
  void send(Response answer, bool head_request) {
    answer_ = std::move(answer);
    const unsigned status = answer_.status;
    head_.clear();
    head_.reserve(128 + answer_.headers.fields().size() * 48);
    head_ += "HTTP/1.1 ";
    head_ += std::to_string(status);
    head_ += ' ';
    head_ += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    head_ += "\r\n";
    auto field = [this](std::string_view name, std::string_view value) {
      head_ += name;
      head_ += ": ";
      head_ += value;
      head_ += "\r\n";
    };
    for (const auto& [name, value] : answer_.headers.fields()) {
      if (!is_session_field(name)) field(name, value);
    }
    field("Date", http_date());
    std::string_view body;
    if (!status_has_no_body(status)) {
      field("Content-Length", std::to_string(answer_.body.size()));
      if (!head_request) body = answer_.body.view();
    }
    if (!keep_alive_) {
      field("Connection", "close");
    } else if (parser_ && parser_->get().version() == 10) {
      field("Connection", "keep-alive");  // an HTTP/1.0 client keeps the connection only when told so
    }
    head_ += "\r\n";
    beast::get_lowest_layer(stream_).expires_after(context_->options.idle_timeout);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // TLS takes one buffer at a time: a small body joins the head in one
      // record, a large one follows it.
      if (body.size() <= small_body) {
        head_ += body;
        body = {};
      }
      asio::async_write(stream_, asio::buffer(head_),
                        [self = this->shared_from_this(), body](beast::error_code ec, std::size_t) {
                          if (ec || body.empty()) return self->on_write(ec);
                          asio::async_write(self->stream_, asio::buffer(body),
                                            [self](beast::error_code ec, std::size_t) { self->on_write(ec); });
                        });
    } else {
      std::array<asio::const_buffer, 2> out{asio::buffer(head_), asio::buffer(body)};
      asio::async_write(stream_, out, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        self->on_write(ec);
      });
    }
  }

  void on_write(beast::error_code ec) {
    // Between requests the connection keeps no request, parser, answer or
    // empty buffer: many connections wait for their next request for long.
    std::string().swap(head_);
    answer_ = Response{};
    request_.reset();
    parser_.reset();
    if (buffer_.size() == 0) buffer_ = beast::flat_buffer();
    if (ec) return do_close();
    if (!keep_alive_) {
      if (unread_input_) return do_linger(std::chrono::steady_clock::now() + linger_limit);
      return do_close();
    }
    do_read_header();
  }

  // The answer went out before the request was read whole: a close now
  // could reset the connection and destroy that answer in the client's
  // buffers, so what still comes is read and dropped for a while first.
  void do_linger(std::chrono::steady_clock::time_point until) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return do_close();
    beast::get_lowest_layer(stream_).expires_after(std::min<std::chrono::steady_clock::duration>(left, linger_quiet));
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = this->shared_from_this(), until](beast::error_code ec, std::size_t) {
                              if (ec) return beast::get_lowest_layer(self->stream_).close();
                              self->do_linger(until);
                            });
  }

  void do_close() {
    auto& tcp = beast::get_lowest_layer(stream_);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (closing_) return;
      closing_ = true;
      tcp.expires_after(std::chrono::seconds(1));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::get_lowest_layer(self->stream_).close();
      });
    } else {
      beast::error_code ignored;
      tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      tcp.close();
    }
  }

  static constexpr std::size_t small_body = 16 * 1024;
  static constexpr auto linger_limit = std::chrono::seconds(5);
  static constexpr auto linger_quiet = std::chrono::seconds(1);  // the client has stopped sending
  static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

  Stream stream_;
  beast::flat_buffer buffer_;
  PeerAddress peer_;
  std::shared_ptr<const ConnectionContext> context_;
  std::optional<Parser> parser_;
  std::shared_ptr<Request> request_;
  Response answer_;
  std::string head_;  // the answer's status line and fields while it is written
  bool keep_alive_ = true;
  bool unread_input_ = false;
  bool closing_ = false;
};

}  // namespace

template <class Stream>
void run_h1_session(Stream stream, beast::flat_buffer buffer, PeerAddress peer,
                    std::shared_ptr<const ConnectionContext> context) {
  std::make_shared<H1Session<Stream>>(std::move(stream), std::move(buffer), std::move(peer), std::move(context))
      ->start();
}

template void run_h1_session<PlainStream>(PlainStream, beast::flat_buffer, PeerAddress,
                                          std::shared_ptr<const ConnectionContext>);
template void run_h1_session<TlsStream>(TlsStream, beast::flat_buffer, PeerAddress,
                                        std::shared_ptr<const ConnectionContext>);

}  // namespace velto::http::detail
