// HTTP/1.1 on one connection: requests one after another (pipelined ones
// too), each read whole before dispatch, with keep-alive as the request asks.
#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "common/text.hpp"
#include "http/connection.hpp"
#include "http/drained_read.hpp"
#include "http/refusal.hpp"
#include "http/response_head.hpp"
#include "http/service.hpp"

namespace velto::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// A chunk-size line with its extensions; a client sends a few hex digits.
constexpr std::size_t max_chunk_line = 1024;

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

// Beast's parser filling the request record directly, with no message
// object and fields of its own to copy from.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}
  int version() const { return version_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target = origin_form(target);
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    if (is_header_done()) return;  // a trailer field: not one of the request's headers
    request_.headers.add(ascii_lower(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  // The body's room is made, and charged, by the session as bytes come.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& request_;
  int version_ = 11;
};

// What a chunked body leaves unparsed between its data is framing: the CRLF
// ending the last chunk's data, then a chunk-size line with its extensions,
// or the last chunk's line and the trailer section. Beast bounds neither, so
// a line that never ends would grow the buffer for as long as it comes.
bool chunk_framing_fits(std::string_view pending, std::size_t trailer_limit) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  auto eol = pending.find("\r\n");
  if (eol == std::string_view::npos) return pending.size() <= max_chunk_line;
  // A whole line still here is the last chunk's: the trailers follow it.
  return eol <= max_chunk_line && pending.size() - eol - 2 <= trailer_limit;
}

// The request being read: its record and the parser filling it, made in
// one allocation with the request's first bytes.
struct Incoming {
  Request request;
  RequestParser parser{request};
};

// An answer whose write has to wait for the socket, with what is left of it.
struct Outgoing {
  std::string head;
  Response answer;
  std::string_view body;
  std::size_t head_sent = 0;
  std::size_t body_sent = 0;
};

// Where a complete head ends in what has been read, or 0 while it is not
// all there (the parser reads a head only once it is whole).
std::size_t head_end(std::string_view pending, std::size_t limit) {
  auto end = pending.substr(0, std::min(pending.size(), limit + 4)).find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

// What a head costs once parsed: its bytes as read and again as the
// record's fields, and each line's field with its share of the list.
std::size_t head_cost(std::string_view head) {
  const auto lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  return admission::policy::request_cost + 2 * head.size() + lines * admission::policy::header_field_cost;
}

// The status line and fields: the handler's, then Date, Content-Length and
// Connection as the session decides them.
void write_head(std::string& head, const Response& answer, bool keep_alive, bool http10) {
  const unsigned status = answer.status;
  head.clear();
  head.reserve(128 + answer.headers.fields().size() * 48);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  head += "\r\n";
  auto field = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  for (const auto& [name, value] : answer.headers.fields()) {
    if (!is_session_field(name)) field(name, value);
  }
  field("Date", http_date());
  if (!status_has_no_body(status)) field("Content-Length", std::to_string(answer.body.size()));
  if (!keep_alive) {
    field("Connection", "close");
  } else if (http10) {
    field("Connection", "keep-alive");  // an HTTP/1.0 client keeps the connection only when told so
  }
  head += "\r\n";
}

template <class Stream>
class H1Session : public std::enable_shared_from_this<H1Session<Stream>> {
 public:
  H1Session(Stream stream, beast::flat_buffer buffer, PeerAddress peer, Ticket ticket,
            std::shared_ptr<const ConnectionContext> context)
      : stream_(std::move(stream)),
        deadline_(*this, stream_.lowest_layer()),
        buffer_(std::move(buffer)),
        peer_(std::move(peer)),
        holder_(ticket->holder()),
        ticket_(std::move(ticket)),
        context_(std::move(context)),
        turns_(turns_of(stream_)) {}

  ~H1Session() {
    budget().cancel(budget_wait_);
    budget().cancel(promise_);
    let_go();
    budget().give_back(conn_holder_, std::exchange(buffer_held_, 0));
    budget().stop_shedding(shed_holder_, shed_);
    if (in_request_) ticket_->request_ended();
  }

  void start() {
    // The opening's few bytes (no more than the HTTP/2 preface) are the
    // connection's own cost, as its record is; what the buffer grows to
    // is charged.
    conn_holder_ = ticket_->holder();
    follow_shed();
    end_when_evicted(*ticket_, *this, stream_.lowest_layer());
    if constexpr (!tls) {
      beast::error_code ignored;
      stream_.non_blocking(true, ignored);  // answers are first written in place
    }
    next_request();
  }

 private:
  static constexpr bool tls = std::is_same_v<Stream, TlsStream>;
  enum class Phase { head, body };
  struct NoReader {};
  friend class DrainedRead<H1Session>;

  // The whole head, and then the whole body, must arrive within the idle
  // limit. Nothing of the last request is kept in between: the next one's
  // record and parser are made with its first bytes.
  void next_request() {
    phase_ = Phase::head;
    deadline_.reading(idle_limit());
    begin_head();
  }

  void begin_head() {
    // What the last request proved holds the buffer from now on.
    follow_shed();
    if (!follow_standing([](H1Session& s) { s.begin_head(); })) return;
    holder_ = conn_holder_;  // until the head says who is asking
    if (buffer_.size() == 0) return read_more();
    parse();
  }

  void begin_request() {
    incoming_ = std::make_shared<Incoming>();
    auto& parser = incoming_->parser;
    parser.header_limit(static_cast<std::uint32_t>(context_->options.max_header_bytes));
    // The body limit is set once the head is in: a declared length above it
    // is answered here, not failed as an unreadable head.
    parser.body_limit(boost::none);
  }

  void read_more() {
    // The parsers bound what they leave unparsed; this holds whatever else.
    if (buffer_.size() > context_->options.max_header_bytes + 2 * max_chunk_line) return refuse_unbounded();
    std::size_t size = std::clamp(buffer_.capacity() - buffer_.size(), min_read, max_read);
    // A body comes a few KiB at a time: a head that announces more holds only
    // what came.
    if (phase_ == Phase::body) size = std::min(size, admission::policy::body_read_bytes);
    if (!charge_buffer(size)) return wait_for_budget(conn_holder_, [](H1Session& s) { s.read_more(); });
    if constexpr (tls) {
      stream_.async_read_some(
          buffer_.prepare(size),
          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
    } else {
      reader_.start(stream_, buffer_.prepare(size), this->shared_from_this());
    }
  }

  // What came is taken in the holder's turn (turns.hpp).
  void on_read(beast::error_code ec, std::size_t n) {
    buffer_.commit(n);
    // Closed, reset or past its deadline: nothing to answer.
    if (ec && !(ec == asio::error::eof && incoming_ && incoming_->parser.got_some())) return do_close();
    in_turn(turns_, *ticket_, [self = this->shared_from_this(), ec] { self->take_read(ec); });
  }

  void take_read(beast::error_code ec) {
    if (ec == asio::error::eof && incoming_ && incoming_->parser.got_some()) {
      beast::error_code end;
      incoming_->parser.put_eof(end);
      return end ? failed(end) : parse();
    }
    parse();
  }

  void parse() {
    if (!incoming_) begin_request();
    auto& parser = incoming_->parser;
    for (;;) {
      if (phase_ == Phase::head ? parser.is_header_done() : parser.is_done()) {
        return phase_ == Phase::head ? on_head() : on_body();
      }
      if (buffer_.size() == 0) return read_more();
      // What the parser is about to make of the bytes is charged first: a
      // whole head's fields, or the body's room for what has come.
      if (phase_ == Phase::head && head_held_ == 0) {
        const std::size_t end = head_end(pending(), context_->options.max_header_bytes);
        // A standing that changed while the connection was idle (a proof
        // ended) decides whose this head is.
        if (end > 0 && !follow_standing([](H1Session& s) { s.parse(); })) return;
        if (end > 0 && !charge_head(end)) return wait_for_budget(conn_holder_, [](H1Session& s) { s.parse(); });
      }
      if (phase_ == Phase::body && !charge_body()) {
        return wait_for_budget(holder_, [](H1Session& s) { s.parse(); });
      }
      beast::error_code ec;
      std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more || (!ec && used == 0)) {
        if (phase_ == Phase::body && parser.chunked() &&
            !chunk_framing_fits(pending(), context_->options.max_header_bytes)) {
          return refuse_unbounded();
        }
        return read_more();
      }
      if (ec) return failed(ec);
    }
  }

  std::string_view pending() const { return {static_cast<const char*>(buffer_.data().data()), buffer_.size()}; }

  // Framing that outgrows its limit is answered and the connection closed:
  // the rest of the request cannot be found. The body is what could not be
  // taken, so the answer and its record are those of an unreadable body.
  void refuse_unbounded() {
    unread_input_ = true;
    keep_alive_ = false;
    head_request_ = false;
    send(refuse(body_unreadable("chunk framing limit exceeded")));
  }

  void failed(beast::error_code ec) {
    if (phase_ == Phase::head) {
      unread_input_ = true;
      return send_error(ec == bhttp::error::header_limit ? 431 : 400);
    }
    if (ec == bhttp::error::partial_message) return do_close();  // the client went away mid-body
    auto& request = incoming_->request;
    if (ec == bhttp::error::body_limit) {
      request.body_too_large = true;
    } else {
      request.body_error = ec.message();
    }
    keep_alive_ = false;
    std::string().swap(request.body);  // what was read is not the body
    dispatch();
  }

  void on_head() {
    unread_input_ = true;  // until the request is read whole
    auto& parser = incoming_->parser;
    auto& request = incoming_->request;
    request.version = parser.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    request.peer = peer_;
    // Who is asking decides the shares its body, its job and its answer use.
    holder_ = prove_standing(*ticket_, *context_->router, request);
    follow_shed();
    request.standing = holder_.standing;
    request.identity = holder_.identity;
    ticket_->request_began();
    in_request_ = true;
    if (parser.is_done()) {
      unread_input_ = false;
      return dispatch();
    }
    // Only a request with a body asks for its route's limit.
    const std::size_t limit = context_->router->body_limit(request);
    auto length = parser.content_length();
    if (length && *length > limit) {
      // Never read: answer now and close, since the rest cannot be skipped cheaply.
      request.body_too_large = true;
      keep_alive_ = false;
      return dispatch();
    }
    parser.body_limit(limit);
    parser.eager(true);
    body_room_ = length ? static_cast<std::size_t>(*length) : limit;
    phase_ = Phase::body;
    deadline_.reading(idle_limit());
    // The body is read as the shared budget, and this holder's share of
    // it, covers each read; the idle limit runs on meanwhile.
    read_body();
  }

  admission::BufferBudget& budget() const { return *context_->options.buffers; }

  // The read buffer's room for `size` more bytes, as the buffer will grow
  // to give it.
  bool charge_buffer(std::size_t size) {
    const std::size_t len = buffer_.size();
    const std::size_t capacity =
        size <= buffer_.capacity() - len ? buffer_.capacity() : std::max(2 * len, len + size);
    if (capacity <= buffer_held_) return true;
    if (!take(conn_holder_, capacity - buffer_held_)) return false;
    buffer_held_ = capacity;
    return true;
  }

  // A whole head (`end` bytes) is parsed in one go: its fields are charged
  // before, with the connection's holder (who is asking is known only from them).
  bool charge_head(std::size_t end) {
    const std::size_t cost = head_cost(pending().substr(0, end));
    if (!take(conn_holder_, cost)) return false;
    head_held_ = cost;
    return true;
  }

  // The body's string grows, charged, to hold what has been read; by
  // doubling up to what the head announced (or the route's limit).
  bool charge_body() {
    auto& body = incoming_->request.body;
    const std::size_t needed = std::min(body.size() + buffer_.size(), body_room_);
    if (needed <= body.capacity()) return true;
    const std::size_t grown = std::min(std::max({needed, 2 * body.capacity(), min_read}), body_room_);
    if (grown > body_held_ && !take(holder_, grown - body_held_)) return false;
    held_ += grown - std::min(grown, body_held_);
    body_held_ = std::max(body_held_, grown);
    // A string of its own, so that the room is exactly what was charged.
    std::string room;
    room.reserve(grown);
    room.append(body);
    body.swap(room);
    return true;
  }

  // The read buffer and the next head are charged to the holder the
  // connection's requests have proven (Connection::prove, withdraw): a
  // change of standing moves the buffer's charge, taken from the new holder
  // before the old one's goes back; with no room yet, the connection waits
  // for the new holder's, then `then`. False while it waits.
  template <class Then>
  bool follow_standing(Then then) {
    if (head_held_ > 0 || conn_holder_.standing == admission::Standing::pc) return true;
    const admission::Standing standing = ticket_->standing();
    if (standing == conn_holder_.standing && standing == admission::Standing::stranger) return true;
    admission::Holder now = ticket_->holder();
    if (now.standing == conn_holder_.standing && now.identity == conn_holder_.identity) return true;
    if (buffer_held_ > 0 && !take(now, buffer_held_)) {
      wait_for_budget(now, then);
      return false;
    }
    budget().give_back(conn_holder_, buffer_held_);
    conn_holder_ = std::move(now);
    return true;
  }

  // Only a stranger's connection is offered to be shed; the offer is
  // withdrawn while its requests prove it known, and made again when it is
  // a stranger's once more.
  void follow_shed() {
    const bool stranger = ticket_->standing() == admission::Standing::stranger;
    if (stranger == (shed_ != 0)) return;
    if (!stranger) return budget().stop_shedding(shed_holder_, std::exchange(shed_, 0));
    shed_holder_ = ticket_->holder();
    shed_ = shed_when_asked(budget(), *ticket_, shed_holder_, *this, stream_.lowest_layer());
  }

  // What could not be taken is what a wait waits for; the first charge
  // after a wake takes what the wake promised.
  bool take(const admission::Holder& holder, std::size_t n) {
    if (budget().try_take(holder, n, std::exchange(promise_, 0))) return true;
    wanted_ = n;
    return false;
  }

  // Stops reading until the budget has room for `holder` again; the wait
  // goes with the connection (its deadline or an eviction closes the
  // socket, which ends the watch that keeps the session).
  template <class Then>
  void wait_for_budget(const admission::Holder& holder, Then then) {
    waiting_ = true;
    watch_socket();
    budget_wait_ = budget().when_free(holder, wanted_, [weak = this->weak_from_this(), home = stream_.get_executor(), then] {
      asio::post(home, [weak, then] {
        auto self = weak.lock();
        if (!self || !self->waiting_) return;
        in_turn(self->turns_, *self->ticket_, [self, then] {
          if (!self->waiting_) return;
          self->waiting_ = false;
          self->promise_ = std::exchange(self->budget_wait_, 0);
          then(*self);
          self->budget().cancel(std::exchange(self->promise_, 0));  // not needed after all: back
        });
      });
    });
  }

  void watch_socket() {
    if (watching_) return;
    watching_ = true;
    stream_.lowest_layer().async_wait(asio::socket_base::wait_error,
                                      [self = this->shared_from_this()](beast::error_code) {
                                        self->watching_ = false;
                                        if (!self->waiting_) return;
                                        self->waiting_ = false;
                                        self->budget().cancel(std::exchange(self->budget_wait_, 0));
                                        self->close_socket();
                                      });
  }

  void let_go() {
    const bool same = holder_.standing == conn_holder_.standing && holder_.address == conn_holder_.address &&
                      holder_.identity == conn_holder_.identity;
    if (same) return budget().give_back(holder_, std::exchange(held_, 0) + std::exchange(head_held_, 0));
    budget().give_back(holder_, std::exchange(held_, 0));
    budget().give_back(conn_holder_, std::exchange(head_held_, 0));
  }

  std::chrono::steady_clock::duration idle_limit() const { return ticket_->idle_limit(context_->options.idle_timeout); }

  void read_body() {
    auto& request = incoming_->request;
    auto& parser = incoming_->parser;
    auto expect = request.headers.find("expect");
    if (parser.version() >= 11 && expect && ascii_iequals(*expect, "100-continue")) {
      deadline_.writing(context_->options.idle_timeout);
      asio::async_write(stream_, asio::buffer(continue_line),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          self->deadline_.write_done();
                          if (ec) return self->do_close();
                          self->parse();
                        });
      return;
    }
    parse();
  }

  void on_body() {
    unread_input_ = false;
    dispatch();
  }

  // Nothing more is read until the answer is written, so pipelined requests
  // are answered in order, also when a handler runs on the blocking pool.
  void dispatch() {
    deadline_.read_done();
    auto& parser = incoming_->parser;
    head_request_ = incoming_->request.method == "HEAD";
    keep_alive_ = keep_alive_ && parser.keep_alive();
    http10_ = parser.version() == 10;
    std::shared_ptr<const Request> request(incoming_, &incoming_->request);
    const bool served =
        serve_request(context_->router, context_->lanes, stream_.get_executor(), std::move(request),
                      [self = this->shared_from_this()](Response answer) { self->send(std::move(answer)); },
                      [this](std::size_t expected) { return charge_answer(expected); });
    if (served) return;
    // Its answer cannot be held yet: nothing more is read, and nothing is
    // made for it, until its holder has room (or the idle limit ends it).
    deadline_.reading(idle_limit());
    wait_for_budget(holder_, [](H1Session& s) { s.dispatch(); });
  }

  // What the answer is expected to hold, charged before it is made; never
  // more than the holder could hold beside what this connection already
  // does, so that the wait can end.
  bool charge_answer(std::size_t expected) {
    const std::size_t own = held_ + head_held_ + buffer_held_;
    const std::size_t share = budget().share(holder_);
    const std::size_t n = std::min(expected, share - std::min(share, own));
    if (n == 0) return true;
    if (!take(holder_, n)) return false;
    held_ += n;
    answer_held_ = n;
    return true;
  }

  void send_error(unsigned status) {
    keep_alive_ = false;
    head_request_ = false;
    send(Response::status_only(status));
  }

  // The head is written by hand and goes out with the body in one write:
  // Beast's serializer and its field objects cost more than the rest of a
  // small request's road. A plain connection writes in place, and keeps
  // nothing for an answer that the socket takes at once.
  //
  // What the answer holds until the socket has taken it (its head, a made
  // body; embedded files are not held) is charged before the first byte
  // goes out, most of it before the answer was made (charge_answer): an
  // answer larger than its route's earlier ones that its holder's share
  // cannot cover is not sent, and a busy refusal naming the wait goes in its place.
  void send(Response answer) {
    thread_local std::string head;
    write_head(head, answer, keep_alive_, http10_);
    std::string_view body;
    if (!status_has_no_body(answer.status) && !head_request_) body = answer.body.view();
    std::size_t owned = head.size() + (answer.body.is_borrowed() ? 0 : body.size());
    if constexpr (tls) {
      if (answer.body.is_borrowed() && body.size() <= small_body) owned += body.size();  // copied to the head
    }
    // Its expected size was charged before it was made: only the difference is taken or given back.
    const std::size_t charged = std::exchange(answer_held_, 0);
    if (owned < charged) {
      budget().give_back(holder_, charged - owned);
      held_ -= charged - owned;
    } else if (owned > charged && !budget().try_take(holder_, owned - charged)) {
      budget().give_back(holder_, charged);
      held_ -= charged;
      if (refusing_) return do_close();  // not even the refusal fits: the holder's own connection ends
      refusing_ = true;
      return send(busy());
    } else {
      held_ += owned - charged;
    }
    refusing_ = false;
    std::size_t sent = 0;
    if constexpr (!tls) {
      std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
      beast::error_code ec;
      sent = stream_.write_some(out, ec);
      if (ec == asio::error::would_block) {
        sent = 0;
      } else if (ec) {
        return on_write(ec);
      } else if (sent == head.size() + body.size()) {
        return on_write({});
      }
    }
    write_later(head, std::move(answer), body.size(), sent);
  }

  static Response busy() {
    Response refused = Response::status_only(503);
    refused.headers.add("retry-after", std::string(lane_retry_after));
    return refused;
  }

  void write_later(std::string_view head, Response answer, std::size_t body_size, std::size_t sent) {
    auto out = std::make_unique<Outgoing>();
    std::size_t head_sent = std::min(sent, head.size());
    out->head.assign(head.substr(head_sent));
    out->answer = std::move(answer);
    out->body = out->answer.body.view().substr(0, body_size).substr(sent - head_sent);
    if constexpr (tls) {
      // TLS takes one buffer at a time: a small body joins the head in one
      // record, a large one follows it.
      if (out->body.size() <= small_body) {
        out->head += out->body;
        out->body = {};
      }
    }
    out_ = std::move(out);
    deadline_.writing(context_->options.idle_timeout);
    progress_mark_ = 0;
    write_rest();
  }

  // The writer is judged by progress: the idle limit runs again only once
  // enough has gone out since it last did, so a peer that takes a byte at
  // a time cannot keep the answer held.
  void write_rest() {
    auto& out = *out_;
    std::array<asio::const_buffer, 2> rest{asio::buffer(out.head) + out.head_sent,
                                           asio::buffer(out.body.data(), out.body.size()) + out.body_sent};
    if (rest[0].size() == 0) rest = {rest[1], asio::const_buffer()};
    stream_.async_write_some(rest, [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->written(ec);
      auto& out = *self->out_;
      const std::size_t to_head = std::min(n, out.head.size() - out.head_sent);
      out.head_sent += to_head;
      out.body_sent += n - to_head;
      self->sent_total_ += n;
      if (out.head_sent == out.head.size() && out.body_sent == out.body.size()) return self->written({});
      if (self->sent_total_ - self->progress_mark_ >= admission::policy::stall_progress_bytes) {
        self->progress_mark_ = self->sent_total_;
        self->deadline_.writing(self->context_->options.idle_timeout);
      }
      self->write_rest();
    });
  }

  void written(beast::error_code ec) {
    deadline_.write_done();
    out_.reset();
    on_write(ec);
  }

  void on_write(beast::error_code ec) {
    // Between requests the connection keeps no request, parser or answer,
    // and a read buffer only of the size it waits with.
    incoming_.reset();
    let_go();
    body_held_ = 0;
    if (in_request_) {
      in_request_ = false;
      ticket_->request_ended();
    }
    if (buffer_.size() == 0 && buffer_.capacity() > kept_buffer) {
      buffer_ = beast::flat_buffer();
      budget().give_back(conn_holder_, std::exchange(buffer_held_, 0));
      conn_holder_ = ticket_->holder();
    }
    if (ec) return do_close();
    if (!keep_alive_) {
      if (unread_input_) return do_linger(Clock::now() + linger_limit);
      return do_close();
    }
    if (buffer_.size() > 0) {
      // A pipelined request is taken up from the queue, so that a long
      // pipeline does not deepen the stack.
      return in_turn(turns_, *ticket_, [self = this->shared_from_this()] { self->next_request(); });
    }
    next_request();
  }

  // The answer went out before the request was read whole: a close now
  // could reset the connection and destroy that answer in the client's
  // buffers, so what still comes is read and dropped for a while first.
  void do_linger(Clock::time_point until) {
    auto now = Clock::now();
    if (now >= until) return do_close();
    deadline_.reading_until(std::min(until, now + linger_quiet));
    buffer_.clear();
    if (!charge_buffer(linger_read)) return do_close();
    stream_.async_read_some(buffer_.prepare(linger_read),
                            [self = this->shared_from_this(), until](beast::error_code ec, std::size_t) {
                              if (ec) return self->close_socket();
                              self->do_linger(until);
                            });
  }

  void do_close() {
    if constexpr (tls) {
      if (closing_) return;
      closing_ = true;
      deadline_.reading(shutdown_limit);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->close_socket(); });
    } else {
      beast::error_code ignored;
      stream_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      close_socket();
    }
  }

  void close_socket() {
    beast::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  static constexpr std::size_t min_read = 512;
  static constexpr std::size_t max_read = 64 * 1024;
  static constexpr std::size_t kept_buffer = 1024;  // a larger one is given back between requests
  static constexpr std::size_t small_body = 16 * 1024;
  static constexpr std::size_t linger_read = 16 * 1024;
  static constexpr auto linger_limit = std::chrono::seconds(5);
  static constexpr auto linger_quiet = std::chrono::seconds(1);  // the client has stopped sending
  static constexpr auto shutdown_limit = std::chrono::seconds(1);
  static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

  Stream stream_;
  Deadline<H1Session> deadline_;
  [[no_unique_address]] std::conditional_t<tls, NoReader, DrainedRead<H1Session>> reader_;
  beast::flat_buffer buffer_;
  PeerAddress peer_;
  admission::Holder holder_;       // the current request's, with which held_ was taken
  admission::Holder conn_holder_;  // the connection's, with which the buffer and the head were taken
  Ticket ticket_;
  std::shared_ptr<const ConnectionContext> context_;
  Turns& turns_;
  std::shared_ptr<Incoming> incoming_;
  std::unique_ptr<Outgoing> out_;
  Phase phase_ = Phase::head;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool head_request_ = false;
  bool unread_input_ = false;
  bool closing_ = false;
  bool in_request_ = false;  // counted as in progress on the ticket
  bool refusing_ = false;  // the answer being sent is the busy refusal of one the budget could not cover
  bool waiting_ = false;   // for the budget, reading nothing meanwhile
  bool watching_ = false;  // for the socket's end, while a wait may be pending
  admission::BufferBudget::WaitId budget_wait_ = 0;
  admission::BufferBudget::WaitId promise_ = 0;  // the wake just come, until its charge
  admission::Holder shed_holder_;
  admission::BufferBudget::ShedId shed_ = 0;
  std::size_t held_ = 0;         // with holder_: the body's room, the answer being written
  std::size_t body_held_ = 0;    // of held_: the body's room
  std::size_t answer_held_ = 0;  // of held_: what the answer being made is expected to hold
  std::size_t head_held_ = 0;    // with conn_holder_: the parsed head
  std::size_t buffer_held_ = 0;  // with conn_holder_: the read buffer's capacity
  std::size_t body_room_ = 0;    // what the body may grow to: its declared length or the route's limit
  std::size_t sent_total_ = 0;   // answer bytes written so far
  std::size_t wanted_ = 0;       // what the last charge that failed asked for
  std::size_t progress_mark_ = 0;
};

}  // namespace

template <class Stream>
void run_h1_session(Stream stream, beast::flat_buffer buffer, PeerAddress peer, Ticket ticket,
                    std::shared_ptr<const ConnectionContext> context) {
  std::make_shared<H1Session<Stream>>(std::move(stream), std::move(buffer), std::move(peer), std::move(ticket),
                                      std::move(context))
      ->start();
}

template void run_h1_session<PlainStream>(PlainStream, beast::flat_buffer, PeerAddress, Ticket,
                                          std::shared_ptr<const ConnectionContext>);
template void run_h1_session<TlsStream>(TlsStream, beast::flat_buffer, PeerAddress, Ticket,
                                        std::shared_ptr<const ConnectionContext>);

}  // namespace velto::http::detail
