// HTTP/2 on one connection, driven by nghttp2 over the Asio stream: bytes
// read go into the session, frames it wants sent are batched into one write.
// Answer bodies are not copied into nghttp2's frames: each DATA frame's head
// and its piece of the body go straight into the batch (over TLS, into the
// records, which are made into the batch too).
// Each stream's request is dispatched when it is complete (or as soon as its
// body outgrows its route's limit), on the connection's worker thread.
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <charconv>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "admission/policy.hpp"
#include "http/connection.hpp"
#include "http/refusal.hpp"
#include "http/response_head.hpp"
#include "http/service.hpp"
#include "http/tls_records.hpp"

namespace velto::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Windows stay at the protocol's 64 KiB. A stream's window is charged to
// its holder before it is open: one window when its head is in (or the
// stream is refused), and as its bytes arrive, the window handed back for
// them only once that much more is charged; while the budget cannot cover
// it the window stays closed until the budget (or the holder's share)
// frees, or the request is dispatched or the stream ends. So every body
// byte that can arrive is charged before it comes, and the charged bytes of
// all connections stay within the budget, those of one holder within its share.
constexpr std::int32_t stream_window = 65535;
// One connection's charged body bytes: a profile import and then some.
constexpr std::size_t connection_body_limit = 8 << 20;
constexpr std::size_t write_batch = 256 * 1024;
constexpr std::size_t frame_head_size = 9;
constexpr std::size_t client_magic_size = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
// Decoded headers are charged in steps of this much beyond the stream's cost.
constexpr std::size_t header_charge_step = 4 * 1024;

struct StreamState {
  std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
  Request request;
  std::string cookie;  // every cookie field, joined with "; "
  bool has_cookie = false;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool request_complete = false;
  bool answered = false;
  bool head_request = false;
  bool deferred = false;            // complete, waiting for the budget before dispatch
  bool body_pending = false;        // the answer has body bytes not yet framed
  admission::Holder holder;         // with which this stream's bytes are charged
  std::size_t head_charged = 0;     // the stream's cost and its decoded headers, charged before decoding
  std::size_t head_cost = 0;        // what the decoded headers cost so far
  bool over_budget = false;         // its headers could not be charged: dropped, to be refused
  bool refused = false;             // to be reset with REFUSED_STREAM once its headers are in
  bool counted_incomplete = false;  // among the connection's incomplete requests
  std::size_t charged = 0;          // body bytes charged: those buffered and the window still open
  std::size_t body_cap = 0;         // the most body bytes it may keep: its route's limit or its length
  std::size_t owed = 0;             // body bytes buffered and not handed back to the windows
  std::size_t body_limit = 0;       // the route's, known once the head is in
  std::shared_ptr<Request> job;   // the request, taken for dispatch, until its job has it
  bool job_running = false;        // its job has the request and has not answered yet
  std::size_t wanted = 0;          // what its answer is expected to hold, when that could not be charged
  Response response;
  std::size_t answer_charged = 0;  // owned answer bytes charged until the stream ends (before the
                                   // answer is made: what it is expected to hold)
  std::size_t answer_head_charged = 0;  // the answer's head, until its HEADERS frame is out
  std::size_t framed = 0;          // body bytes put into DATA frames so far
  std::size_t frame_charged = 0;   // a borrowed body's frame sized and charged, not yet in the batch
  bool data_deferred = false;      // its next frame waits for its holder's room
};

// Bytes a send batch copies, charged to their holder until written.
struct BatchCharge {
  admission::Holder holder;
  std::size_t bytes = 0;
};

template <class Stream>
class H2Session : public std::enable_shared_from_this<H2Session<Stream>> {
  static constexpr bool tls = std::is_same_v<Stream, TlsStream>;

 public:
  H2Session(Stream stream, beast::flat_buffer buffer, PeerAddress peer, Ticket ticket,
            std::shared_ptr<const ConnectionContext> context)
      : stream_(std::move(stream)),
        deadline_(*this, stream_.lowest_layer()),
        opening_(std::move(buffer)),
        peer_(std::move(peer)),
        ticket_(std::move(ticket)),
        context_(std::move(context)),
        turns_(turns_of(stream_)) {}

  ~H2Session() {
    budget().cancel(budget_wait_);
    budget().cancel(promise_);
    budget().stop_shedding(shed_holder_, shed_);
    // nghttp2 frees its streams without calling back: their bytes go back here.
    for (const auto& [id, st] : streams_) {
      budget().give_back(st->holder, st->charged + st->head_charged + st->answer_charged + st->answer_head_charged +
                                         st->frame_charged);
    }
    for (const auto& [id, kept] : job_charges_) budget().give_back(kept.holder, kept.bytes);
    give_back(batch_charges_);
    give_back(sending_charges_);
    if (busy_) ticket_->request_ended();
    if (session_) nghttp2_session_del(session_);
  }

  void start() {
    shed_holder_ = ticket_->holder();
    shed_ = shed_when_asked(budget(), *ticket_, shed_holder_, *this, stream_.lowest_layer());
    end_when_evicted(*ticket_, *this, stream_.lowest_layer());
    if constexpr (tls) {
      if (!divert_tls_output(stream_.native_handle(), pending_)) return close();
      records_ = TlsRecords(stream_.native_handle());
    }
    if (!create_session()) return close();
    auto data = opening_.data();
    if (data.size() > 0 && !receive(static_cast<const std::uint8_t*>(data.data()), data.size())) return close();
    opening_ = beast::flat_buffer();
    do_write();
    if (nghttp2_session_want_read(session_)) do_read();
  }

 private:
  bool create_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, &send_data);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(option, 1);
    // A stream's state goes when it closes (nghttp2 would keep as many
    // closed streams as the concurrent limit, some 25 KiB on a connection a
    // page has used for a while); receive() refuses DATA on one.
    nghttp2_option_set_no_closed_streams(option, 1);
    // Answers are encoded without indexing: an encoder table would keep up
    // to 4 KiB per connection (a new Date value every second) to save a few
    // dozen bytes per answer on a LAN.
    nghttp2_option_set_max_deflate_dynamic_table_size(option, 0);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;

    const auto& o = context_->options;
    nghttp2_settings_entry settings[] = {
        // No table of earlier fields to name: with one, a 73-byte head names
        // 32 KiB of fields that must all be decoded and checked, so a
        // stranger's few MB/s keep a worker busy. Browsers then send every
        // field in full, a few hundred bytes a request on a LAN.
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0},
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(o.max_header_bytes)},
        // Nothing here orders streams: PRIORITY frames naming streams never
        // opened would make nghttp2 keep them for nothing.
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  // The wait for input is a one-byte read; what else has arrived is then
  // taken through a buffer of the worker's. So a connection between
  // requests holds no read buffer of its own.
  void do_read() {
    deadline_.reading_until(read_due());
    stream_.async_read_some(
        asio::buffer(&first_, 1),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  // What came is taken in the holder's turn (turns.hpp).
  void on_read(beast::error_code ec, std::size_t n) {
    if (ec || closed_) return close();
    in_turn(turns_, *ticket_, [self = this->shared_from_this(), n] {
      if (self->closed_) return;
      if (!self->receive(&self->first_, n)) return self->close();
      self->drain();
    });
  }

  // What else has arrived, a turn's worth at most: a peer that keeps the
  // socket full (window for an answer that waits costs it little) would
  // otherwise keep the worker from its other connections and timers. The
  // rest is read on a later turn, after whatever else the worker has ready;
  // once the connection is ending for its idle frames, nothing more is.
  void drain() {
    thread_local std::array<std::uint8_t, 16 * 1024> in;
    bool more = false;
    for (std::size_t got, taken = 0; !closed_ && !calmed_ && (got = take_ready(in.data(), in.size())) > 0;) {
      if (!receive(in.data(), got)) return close();
      if (got < in.size()) break;
      taken += got;
      if (taken >= admission::policy::h2_read_bytes_per_turn) {
        more = true;
        break;
      }
    }
    end_overdue_requests();
    do_write();
    if (closed_ || !nghttp2_session_want_read(session_)) return;
    if (!more) return do_read();
    deadline_.reading_until(read_due());
    in_turn(turns_, *ticket_, [self = this->shared_from_this()] {
      if (self->closed_) return;
      self->drain();
    });
  }

  // As over HTTP/1.1, a request has the idle limit to arrive whole, and a
  // complete one to be dispatched: a peer that keeps the connection busy
  // cannot keep a body or a waiting head, and its bytes held, for longer.
  // Looked at once a second, as frames come (a quiet connection ends at
  // its read deadline).
  void end_overdue_requests() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_sweep_ < std::chrono::seconds(1)) return;
    last_sweep_ = now;
    const auto limit = idle_limit();
    for (const auto& [id, st] : streams_) {
      if (st->answered || now - st->begun <= limit) continue;
      // A complete request still waiting for its holder's share was never
      // served: the client may send it again.
      if (st->deferred) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      } else if (!st->request_complete) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
    }
  }

  // Bytes that can be had without waiting: from the socket, or what TLS has
  // already decrypted (further records come with the next read).
  std::size_t take_ready(std::uint8_t* to, std::size_t size) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      SSL* ssl = stream_.native_handle();
      int pending = SSL_pending(ssl);
      if (pending <= 0) return 0;
      std::size_t got = 0;
      if (SSL_read_ex(ssl, to, std::min(size, static_cast<std::size_t>(pending)), &got) != 1) return 0;
      return got;
    } else {
      beast::error_code ec;
      auto& socket = stream_;
      if (!socket.non_blocking()) socket.non_blocking(true, ec);
      std::size_t got = socket.read_some(asio::buffer(to, size), ec);
      return ec ? 0 : got;  // an error shows again on the next read
    }
  }

  // nghttp2 drops DATA on a stream it has forgotten unseen (it keeps no
  // closed streams here), so each frame's head is looked at before nghttp2
  // gets it, once nghttp2 has taken every frame before it.
  bool receive(const std::uint8_t* data, std::size_t n) {
    if (calmed_) return true;  // ending: nothing more goes into the session
    while (n > 0) {
      std::size_t take;
      if (in_.rest > 0) {  // the client's magic, or the rest of a frame
        take = std::min(n, in_.rest);
        if (!feed(data, take)) return false;
        in_.rest -= take;
      } else {
        take = std::min(n, frame_head_size - in_.have);
        std::copy_n(data, take, in_.head.begin() + static_cast<std::ptrdiff_t>(in_.have));
        in_.have += take;
        if (in_.have == frame_head_size) {
          check_frame_head();
          if (calmed_) return true;
          if (!feed(in_.head.data(), frame_head_size)) return false;
          in_.have = 0;
          in_.rest = (std::size_t{in_.head[0]} << 16) | (std::size_t{in_.head[1]} << 8) | in_.head[2];
        }
      }
      data += take;
      n -= take;
    }
    return true;
  }

  // nghttp2 runs the callbacks from within; none of them may send.
  bool feed(const std::uint8_t* data, std::size_t n) {
    receiving_ = true;
    auto rv = nghttp2_session_mem_recv(session_, data, n);
    receiving_ = false;
    return rv >= 0;
  }

  // DATA on a stream that is no longer open, where the client ended it
  // (END_STREAM, RST_STREAM) or skipped its id, is STREAM_CLOSED (RFC 9113
  // 5.1); on a stream that this side reset, DATA still in flight is dropped.
  // Frames that carry no request and move none on are counted: past the
  // bound the connection ends.
  void check_frame_head() {
    const auto& h = in_.head;
    const std::int32_t id = static_cast<std::int32_t>(((h[5] & 0x7Fu) << 24) | (h[6] << 16) | (h[7] << 8) | h[8]);
    const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    if (carries_nothing(h[3], h[4], id, length) && ++idle_frames_ > admission::policy::h2_idle_frames) {
      calmed_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      return;
    }
    if (h[3] != NGHTTP2_DATA) return;
    if (id % 2 == 0 || id > highest_stream_ || streams_.contains(id)) return;  // nghttp2's own to judge
    if (std::find(resets_.begin(), resets_.end(), id) != resets_.end()) return;
    nghttp2_session_terminate_session(session_, NGHTTP2_STREAM_CLOSED);
  }

  // Judged by its head alone, before nghttp2 has it. A request's head and
  // the body bytes a stream waits for are progress once nghttp2 has them;
  // window while an answer waits is progress here.
  bool carries_nothing(std::uint8_t type, std::uint8_t flags, std::int32_t id, std::size_t length) {
    switch (type) {
      case NGHTTP2_HEADERS:
        return false;
      case NGHTTP2_DATA: {
        if (length == 0 && !(flags & NGHTTP2_FLAG_END_STREAM)) return true;
        auto it = streams_.find(id);  // else its bytes are dropped unread
        return it == streams_.end() || it->second->answered || it->second->refused || it->second->job;
      }
      case NGHTTP2_CONTINUATION:
        return length == 0;
      case NGHTTP2_SETTINGS:
        // The peer's first, and its acknowledgement of ours, are needed.
        if (flags & NGHTTP2_FLAG_ACK) return settings_acked_;
        return std::exchange(peer_settings_seen_, true);
      case NGHTTP2_WINDOW_UPDATE:
        if (unsent_answers_ == 0) return true;
        progress();
        return false;
      case NGHTTP2_RST_STREAM:
        return !streams_.contains(id);
      default:  // PING, PRIORITY, GOAWAY, PRIORITY_UPDATE, unknown types
        return true;
    }
  }

  // The idle period starts again: its deadline, and the count of frames
  // that carried nothing.
  void progress() {
    idle_frames_ = 0;
    last_progress_ = Deadline<H2Session>::Clock::now();
  }

  // With a stream open, reads wait no longer than the idle limit from each
  // read (the stream has its own limits: end_overdue_requests,
  // watch_stall); without one, from the last progress, whatever came since.
  Deadline<H2Session>::Clock::time_point read_due() const {
    return (busy_ ? Deadline<H2Session>::Clock::now() : last_progress_) + idle_limit();
  }

  // Fills a batch (nghttp2's frames, DATA frames through send_data) and
  // writes it to the socket in one go. Over TLS the records are sealed at
  // the end of each batch, so nothing waits for more to come.
  void do_write() {
    if (writing_ || closed_) return;
    while (output_size() < write_batch) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close();
      if (n == 0) break;
      if (!emit({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)})) return close();
    }
    if constexpr (tls) {
      if (!records_.seal()) return close();
    }
    if (pending_.empty()) {
      // Nothing to send: no buffers kept for it.
      std::string().swap(pending_);
      std::string().swap(sending_);
      if constexpr (tls) records_.release();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return close();
      watch_stall();
      return;
    }
    // TLS may add bytes to pending_ while this batch is on its way.
    sending_.swap(pending_);
    pending_.clear();
    sending_charges_.swap(batch_charges_);
    writing_ = true;
    // As every other wait of the connection's peer: its idle limit.
    deadline_.writing(idle_limit());
    asio::async_write(transport(), asio::buffer(sending_),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        self->deadline_.write_done();
                        self->give_back(self->sending_charges_);
                        if (ec) return self->close();
                        self->do_write();
                      });
  }

  // Answers wait behind a window the peer keeps closed: it has the idle
  // limit to take some of them, judged by the bytes that went out (a window
  // opened by a byte at a time, PINGs and other frames do not count).
  void watch_stall() {
    if (unsent_answers_ == 0) {
      stall_due_ = Deadline<H2Session>::Clock::time_point::max();
      return deadline_.write_done();
    }
    if (stall_due_ == Deadline<H2Session>::Clock::time_point::max()) restart_stall_watch();
    deadline_.writing_until(stall_due_);
  }

  void restart_stall_watch() {
    stall_due_ = Deadline<H2Session>::Clock::now() + idle_limit();
    progress_mark_ = body_sent_;
  }

  // Sending moves the stall deadline on only once enough has gone out, or
  // every answer has.
  void sent_body(std::size_t n) {
    body_sent_ += n;
    if (body_sent_ - progress_mark_ >= admission::policy::stall_progress_bytes) restart_stall_watch();
  }

  std::chrono::steady_clock::duration idle_limit() const { return ticket_->idle_limit(context_->options.idle_timeout); }

  // The connection is idle for the slots while no stream is open.
  void note_streams() {
    const bool busy = !streams_.empty();
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) {
      ticket_->request_began();
    } else {
      ticket_->request_ended();
      progress();  // its last stream is done: the connection is idle from here
    }
  }

  auto& transport() {
    if constexpr (tls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  bool emit(std::string_view bytes) {
    if constexpr (tls) {
      return records_.add(bytes);
    } else {
      pending_.append(bytes);
      return true;
    }
  }

  std::size_t output_size() const {
    if constexpr (tls) {
      return pending_.size() + records_.staged();
    } else {
      return pending_.size();
    }
  }

  // After GOAWAY or an error there is nothing left to say: the TCP close
  // also cancels whatever read is still waiting.
  void close() {
    if (closed_) return;
    closed_ = true;
    budget().cancel(std::exchange(budget_wait_, 0));
    beast::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  StreamState* stream_state(std::int32_t id) {
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  admission::BufferBudget& budget() { return *context_->options.buffers; }

  void give_back(std::vector<BatchCharge>& charges) {
    for (const auto& c : charges) budget().give_back(c.holder, c.bytes);
    charges.clear();
  }

  // A frame's charge joins the batch it was copied into.
  void into_batch(StreamState& st) {
    const std::size_t n = std::exchange(st.frame_charged, 0);
    if (n == 0) return;
    auto& last = batch_charges_;
    if (!last.empty() && last.back().holder.standing == st.holder.standing &&
        last.back().holder.address == st.holder.address && last.back().holder.identity == st.holder.identity) {
      last.back().bytes += n;
      return;
    }
    last.push_back(BatchCharge{st.holder, n});
  }

  // Body bytes that arrived on a stream (charged before they came): the
  // windows get them back at once when the budget covers as many more,
  // else they are owed until it does.
  void hold(std::int32_t id, StreamState& st, std::size_t n) {
    if (st.owed == 0 && charge_ahead(st, n)) {
      nghttp2_session_consume(session_, id, n);
      return;
    }
    st.owed += n;
    owed_ += n;
    const std::size_t more = ahead(st, st.owed);
    if (body_charged_ + more <= connection_body_limit) wait_for_budget(st.holder, more);
  }

  // What `n` more bytes of window cost: never past what the stream may keep.
  std::size_t ahead(const StreamState& st, std::size_t n) const {
    return std::min(n, st.body_cap - std::min(st.body_cap, st.charged));
  }
  bool charge_ahead(StreamState& st, std::size_t n) {
    const std::size_t more = ahead(st, n);
    return more == 0 || charge(st, more);
  }

  bool charge(StreamState& st, std::size_t n) {
    if (body_charged_ + n > connection_body_limit || !take(st.holder, n)) return false;
    st.charged += n;
    body_charged_ += n;
    return true;
  }

  // The body has left the session (dispatched, dropped or reset): the
  // window of what was owed goes back; its charge stays until the job that
  // holds it has answered (release_charges).
  void release_window(std::int32_t id, StreamState& st, bool stream_open) {
    if (st.owed > 0) {
      if (stream_open) {
        nghttp2_session_consume(session_, id, st.owed);
      } else {
        nghttp2_session_consume_connection(session_, st.owed);
      }
      owed_ -= st.owed;
      st.owed = 0;
    }
  }

  // The request's job has answered, or the stream ended: what its head and
  // body held goes back. An answered stream keeps its own cost (its record,
  // nghttp2's stream and the frames queued for it) until it ends: answers
  // held back by a closed window are charged like any other stream.
  void release_charges(StreamState& st, bool stream_ends) {
    if (st.counted_incomplete) {
      st.counted_incomplete = false;
      --incomplete_;
    }
    const std::size_t keep = stream_ends ? 0 : std::min(st.head_charged, admission::policy::stream_cost);
    const std::size_t n = st.charged + st.head_charged - keep;
    if (n == 0) return;
    budget().give_back(st.holder, n);
    body_charged_ -= st.charged;
    st.charged = 0;
    st.head_charged = keep;
    if (owed_ > 0) wait_for_budget(0);  // this connection's own share has room again
  }

  // Woken from the thread that gave bytes back; what it does is done here.
  void wait_for_budget(std::size_t n) { wait_for_budget(ticket_->holder(), n); }
  void wait_for_budget(const admission::Holder& holder, std::size_t n) {
    if (waiting_for_budget_) return;
    waiting_for_budget_ = true;
    budget_wait_ =
        budget().when_free(holder, n, [weak = this->weak_from_this(), home = stream_.get_executor()] {
          asio::post(home, [weak] {
            auto self = weak.lock();
            if (!self) return;
            in_turn(self->turns_, *self->ticket_, [self] { self->on_budget_free(); });
          });
        });
  }

  void on_budget_free() {
    waiting_for_budget_ = false;
    promise_ = std::exchange(budget_wait_, 0);
    if (!closed_) {
      retry_owed();
      dispatch_deferred();
      resume_deferred_data();
      do_write();
    }
    budget().cancel(std::exchange(promise_, 0));  // not needed after all: back
  }

  // The first charge after a wake takes what the wake promised.
  bool take(const admission::Holder& holder, std::size_t n) {
    return budget().try_take(holder, n, std::exchange(promise_, 0));
  }

  void resume_deferred_data() {
    for (auto& [id, st] : streams_) {
      if (!st->data_deferred) continue;
      st->data_deferred = false;
      nghttp2_session_resume_data(session_, id);
    }
  }

  // Owed bytes are charged as far as the budget now allows, the windows
  // handed back for them.
  void retry_owed() {
    for (auto& [id, st] : streams_) {
      if (st->owed == 0) continue;
      if (!charge_ahead(*st, st->owed)) {
        const std::size_t more = ahead(*st, st->owed);
        if (body_charged_ + more <= connection_body_limit) wait_for_budget(st->holder, more);
        return;
      }
      nghttp2_session_consume(session_, id, st->owed);
      owed_ -= st->owed;
      st->owed = 0;
    }
  }

  // A complete request goes once its answer can be charged, in the order
  // they came: while one waits, the connection's later ones wait behind it.
  // One request a turn: a turn's 64 KiB can hold a hundred heads whose
  // answers are made on the worker (a HEAD of a page, a QR code), and the
  // others wait for the holder's next turn as HTTP/1.1's pipelined ones do.
  void start_or_defer(std::int32_t id, StreamState& st) {
    if (deferred_.empty() && !dispatched_this_turn() && dispatch(id, st)) {
      dispatched_turn_ = turns_.turn();
      return;
    }
    defer(id, st);
  }

  bool dispatched_this_turn() const { return dispatched_turn_ == turns_.turn() && dispatched_turn_ != 0; }

  void defer(std::int32_t id, StreamState& st) {
    st.deferred = true;
    deferred_.push_back(id);
    if (deferred_.size() > 1) return;
    if (dispatched_this_turn()) return next_turn_dispatch();
    wait_for_budget(st.holder, st.wanted);
  }

  // The deferred requests go on in the holder's next turn.
  void next_turn_dispatch() {
    if (dispatch_queued_) return;
    dispatch_queued_ = true;
    in_turn(turns_, *ticket_, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) {
        self->dispatch_queued_ = false;
        self->dispatch_deferred();
        self->do_write();
      }
    });
  }

  void dispatch_deferred() {
    while (!deferred_.empty() && !closed_) {
      if (dispatched_this_turn()) return next_turn_dispatch();
      std::int32_t id = deferred_.front();
      auto it = streams_.find(id);
      if (it == streams_.end()) {  // reset meanwhile
        deferred_.erase(deferred_.begin());
        continue;
      }
      StreamState& st = *it->second;
      // Out of the queue before it runs: its answer may be sent, and its
      // stream closed, before dispatch returns.
      deferred_.erase(deferred_.begin());
      st.deferred = false;
      if (!dispatch(id, st)) {
        st.deferred = true;
        deferred_.insert(deferred_.begin(), id);
        return wait_for_budget(st.holder, st.wanted);
      }
      dispatched_turn_ = turns_.turn();
    }
  }

  // False when what the answer is expected to hold cannot be charged yet:
  // nothing ran for it, and the stream keeps its request for another try.
  // Once true, the stream may be gone (answered and closed at once).
  bool dispatch(std::int32_t id, StreamState& st) {
    if (!st.job) {
      release_window(id, st, true);
      // The window charged beyond the body kept is not needed any more.
      if (const std::size_t unused = st.charged - std::min(st.charged, st.request.body.size()); unused > 0) {
        budget().give_back(st.holder, unused);
        st.charged -= unused;
        body_charged_ -= unused;
      }
      auto request = std::make_shared<Request>(std::move(st.request));
      request->version = "HTTP/2.0";
      request->peer = peer_;
      request->standing = st.holder.standing;
      request->identity = st.holder.identity;
      if (st.has_cookie) request->headers.add("cookie", std::move(st.cookie));  // trailers
      st.head_request = request->method == "HEAD";
      st.job = std::move(request);
    }
    st.answered = true;
    st.job_running = true;
    ++in_flight_;
    std::shared_ptr<Request> job = std::move(st.job);
    const bool served = serve_request(
        context_->router, context_->lanes, stream_.get_executor(), job,
        [self = this->shared_from_this(), id](Response answer) { self->answer(id, std::move(answer)); },
        [this, &st](std::size_t expected) { return charge_answer(st, expected); });
    if (served) return true;
    st.job = std::move(job);
    st.answered = false;
    st.job_running = false;
    --in_flight_;
    return false;
  }

  // What the answer is expected to hold, charged before it is made; never
  // more than the holder could hold beside what this stream already does,
  // so that the wait can end.
  bool charge_answer(StreamState& st, std::size_t expected) {
    const std::size_t own = st.charged + st.head_charged;
    const std::size_t share = budget().share(st.holder);
    const std::size_t n = std::min(expected, share - std::min(share, own));
    if (n == 0 || take(st.holder, n)) {
      st.answer_charged = n;
      return true;
    }
    st.wanted = n;
    return false;
  }

  // A request's head is in, so who is asking is known: its charge moves to
  // that holder. A request that is still incomplete keeps its decoded
  // headers for as long as it stays so, and a connection may hold only so
  // many such streams. Past either, REFUSED_STREAM, which a client may retry.
  bool admit_head(std::int32_t id, StreamState& st) {
    if (st.has_cookie) {
      st.request.headers.add("cookie", std::move(st.cookie));
      st.has_cookie = false;
    }
    admission::Holder proven = st.over_budget ? st.holder : prove_standing(*ticket_, *context_->router, st.request);
    if (!st.over_budget && (proven.standing != st.holder.standing || proven.identity != st.holder.identity)) {
      const admission::Holder before = st.holder;
      st.holder = std::move(proven);
      budget().give_back(before, st.head_charged);
      if (!take(st.holder, st.head_charged)) {
        st.head_charged = 0;
        st.over_budget = true;
      }
    }
    const bool too_many = !st.request_complete && incomplete_ >= admission::policy::incomplete_streams_per_connection;
    if (st.over_budget || too_many) {
      refuse(id, st);
      return false;
    }
    if (st.request_complete) return true;
    st.counted_incomplete = true;
    ++incomplete_;
    return true;
  }

  // Decoded headers are charged before they are kept, a few KiB at a time;
  // a stream whose holder cannot cover them keeps none and is refused once
  // its head is in.
  bool charge_header(StreamState& st, std::size_t cost) {
    if (st.over_budget) return false;
    st.head_cost += cost;
    if (st.head_cost <= st.head_charged) return true;
    const std::size_t more = std::max(st.head_cost - st.head_charged, header_charge_step);
    if (take(st.holder, more)) {
      st.head_charged += more;
      return true;
    }
    st.over_budget = true;
    st.request = Request{};
    std::string().swap(st.cookie);
    st.has_cookie = false;
    return false;
  }

  // A body is taken only up to its route's limit: a declared length above it
  // is answered at once, and DATA is counted against it as it arrives.
  void begin_body(std::int32_t id, StreamState& st) {
    st.body_limit = context_->router->body_limit(st.request);
    auto length = st.request.headers.find("content-length");
    if (!length) return;
    std::uint64_t declared = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if (ec == std::errc() && end == length->data() + length->size() && declared > st.body_limit) {
      st.request.body_too_large = true;
      start_or_defer(id, st);
    }
  }

  // The body's first window is charged before any of it can come; a holder
  // that cannot cover it gets REFUSED_STREAM, which a client may retry.
  bool charge_first_window(std::int32_t id, StreamState& st) {
    st.body_cap = st.body_limit;
    if (auto length = st.request.headers.find("content-length")) {
      std::uint64_t declared = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec == std::errc() && end == length->data() + length->size() && declared < st.body_cap) {
        st.body_cap = static_cast<std::size_t>(declared);
      }
    }
    if (charge_ahead(st, static_cast<std::size_t>(stream_window))) return true;
    refuse(id, st);
    return false;
  }

  void refuse(std::int32_t id, StreamState& st) {
    st.refused = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  }

  // Within a callback, or later from the blocking pool: then the stream may
  // have been reset or the connection closed meanwhile, and what is
  // submitted has to be sent from here.
  void answer(std::int32_t id, Response response) {
    if (auto kept = job_charges_.find(id); kept != job_charges_.end()) {
      // Its stream was reset while the job had the request: what it held comes back now.
      budget().give_back(kept->second.holder, kept->second.bytes);
      body_charged_ -= kept->second.body;
      job_charges_.erase(kept);
      if (owed_ > 0 && !closed_) wait_for_budget(0);
      return;
    }
    if (closed_) return;
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second->job_running = false;
    release_charges(*it->second, false);
    submit(id, *it->second, std::move(response));
    if (!receiving_) do_write();
  }

  void submit(std::int32_t id, StreamState& st, Response answer, bool refusal = false) {
    st.response = std::move(answer);
    const unsigned status = st.response.status;
    const bool no_body = status_has_no_body(status);
    const bool send_body = !no_body && !st.head_request && !st.response.body.empty();
    // Embedded files are sent from where they lie (each frame's copy in the
    // batch is charged as it is made); a made answer is held until it is
    // out, its head until its frame is, charged before it was made for what
    // it was expected to hold: past that, one its holder's share cannot
    // cover is not sent, a busy refusal naming the wait goes in its place
    // (its few bytes within the stream's own cost when even they are not).
    const std::size_t owned = send_body && !st.response.body.is_borrowed() ? st.response.body.size() : 0;
    const std::size_t head =
        answer_held(st.response) - (st.response.body.is_borrowed() ? 0 : st.response.body.size());
    const std::size_t expected = std::exchange(st.answer_charged, 0);
    if (owned + head > expected && !take(st.holder, owned + head - expected)) {
      budget().give_back(st.holder, expected);
      if (!refusal) {
        Response refused = Response::status_only(503);
        refused.headers.add("retry-after", std::string(lane_retry_after));
        return submit(id, st, std::move(refused), true);
      }
      st.answer_head_charged = 0;
    } else {
      if (owned + head < expected) budget().give_back(st.holder, expected - owned - head);
      st.answer_charged = owned;
      st.answer_head_charged = head;
    }
    if (send_body) {
      st.body_pending = true;
      ++unsent_answers_;
    }

    std::string status_text = std::to_string(status);
    std::string length_text = std::to_string(st.response.body.size());
    if (!send_body) st.response.body = Body{};  // a HEAD's answer: only its length is sent, and it was not charged
    std::string_view date = http_date();
    std::vector<nghttp2_nv> nva;
    nva.reserve(st.response.headers.fields().size() + 3);
    auto add = [&](std::string_view name, std::string_view value) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status_text);
    for (const auto& [name, value] : st.response.headers.fields()) {
      if (!is_session_field(name)) add(name, value);
    }
    if (!no_body) add("content-length", length_text);
    add("date", date);

    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = &read_body;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), send_body ? &provider : nullptr);
    st.response.headers = Headers{};  // nghttp2 keeps its own copy until the frame is out
  }

  static H2Session& self(void* user_data) { return *static_cast<H2Session*>(user_data); }

  // The latest streams this side reset (its own early answers, nghttp2's
  // refusals): the client may have sent DATA on them before the reset
  // reached it.
  void note_reset(std::int32_t id) {
    if (resets_.size() == remembered_resets) resets_.erase(resets_.begin());
    resets_.push_back(id);
  }

  // A client opens its streams in increasing order (RFC 9113 5.1.1): HEADERS
  // on a lower id that is not an open stream's trailers is a connection
  // error. nghttp2 drops such a frame unseen once it has forgotten the
  // stream, so the check is made as the frame begins.
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
    if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;
    auto& s = self(user_data);
    if (hd->stream_id > s.highest_stream_) {
      s.highest_stream_ = hd->stream_id;
      return 0;
    }
    if (s.streams_.contains(hd->stream_id)) return 0;
    nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
    return 0;
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = self(user_data);
    auto st = std::make_unique<StreamState>();
    st->holder = s.ticket_->holder();
    if (s.take(st->holder, admission::policy::stream_cost)) {
      st->head_charged = admission::policy::stream_cost;
    } else {
      st->over_budget = true;
    }
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, st.get());
    s.streams_.emplace(frame->hd.stream_id, std::move(st));
    s.note_streams();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto& s = self(user_data);
    if (!s.settings_acked_) {
      s.header_bytes_before_ack_ += namelen + valuelen;
      if (s.header_bytes_before_ack_ > admission::policy::h2_header_bytes_before_settings_ack) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;  // the connection ends
      }
    }
    StreamState* st = s.stream_state(frame->hd.stream_id);
    if (!st || st->answered || st->over_budget || st->job) return 0;  // trailers after an early answer, or refused
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > s.context_->options.max_header_bytes) {
      st->headers_too_large = true;
      return 0;
    }
    if (!s.charge_header(*st, namelen + valuelen + admission::policy::header_field_cost)) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->request.method = v;
    } else if (n == ":path") {
      st->request.target = v;
    } else if (n == ":authority") {
      // What Host is to HTTP/1.1: handlers read one field for both.
      st->request.headers.add("host", std::string(v));
    } else if (n.starts_with(':')) {
      // :scheme plays no role in dispatch
    } else if (n == "cookie") {
      if (st->has_cookie) st->cookie += "; ";
      st->cookie += v;
      st->has_cookie = true;
    } else {
      st->request.headers.add(std::string(n), std::string(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& s = self(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) s.settings_acked_ = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) s.progress();
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    StreamState* st = s.stream_state(frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->request_complete = true;
      if (st->counted_incomplete) {
        st->counted_incomplete = false;
        --s.incomplete_;
      }
    }
    if (st->answered || st->refused) return 0;
    const bool request_head = frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    // A head whose headers could not be charged is refused here too.
    if (request_head && !st->headers_too_large && !s.admit_head(frame->hd.stream_id, *st)) return 0;
    if (st->headers_too_large && !st->over_budget && frame->hd.type == NGHTTP2_HEADERS) {
      st->answered = true;
      ++s.in_flight_;
      st->head_request = st->request.method == "HEAD";
      s.submit(frame->hd.stream_id, *st, Response::status_only(431));
    } else if (st->request_complete && !st->deferred) {
      s.start_or_defer(frame->hd.stream_id, *st);
    } else if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s.begin_body(frame->hd.stream_id, *st);
      if (!st->answered && !st->deferred) s.charge_first_window(frame->hd.stream_id, *st);
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user_data) {
    auto& s = self(user_data);
    StreamState* st = s.stream_state(stream_id);
    if (!st || st->answered || st->refused || st->job) {
      nghttp2_session_consume(session, stream_id, len);  // dropped, so free at once
      return 0;
    }
    if (st->request.body.size() + len > st->body_limit) {
      nghttp2_session_consume(session, stream_id, len);  // dropped
      // Answer now; the rest of the body is read and dropped.
      st->request.body_too_large = true;
      std::string().swap(st->request.body);
      if (!st->deferred) s.start_or_defer(stream_id, *st);
      return 0;
    }
    // Never kept uncharged: more than the window charged for it (a client
    // that sent past its window) refuses the stream unless it can be covered.
    const std::size_t kept = st->request.body.size() + len;
    if (kept > st->charged && !s.charge(*st, kept - st->charged)) {
      nghttp2_session_consume(session, stream_id, len);
      std::string().swap(st->request.body);
      s.refuse(stream_id, *st);
      return 0;
    }
    st->request.body.append(reinterpret_cast<const char*>(data), len);
    s.progress();
    s.hold(stream_id, *st, len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    auto& s = self(user_data);
    auto it = s.streams_.find(stream_id);
    if (it == s.streams_.end()) return 0;
    StreamState& st = *it->second;
    s.release_window(stream_id, st, false);
    if (st.job_running) {
      // Its job still has the request: what the request and its answer hold
      // goes with the job, and comes back with its answer.
      if (st.counted_incomplete) --s.incomplete_;
      s.job_charges_.emplace(stream_id, JobCharge{st.holder, st.charged + st.head_charged + st.answer_charged, st.charged});
    } else {
      s.release_charges(st, true);
      s.budget().give_back(st.holder, st.answer_charged + st.answer_head_charged);
    }
    if (st.answered) --s.in_flight_;
    if (st.body_pending) --s.unsent_answers_;  // reset before its answer was out
    s.budget().give_back(st.holder, st.frame_charged);
    s.streams_.erase(it);
    s.note_streams();
    // Not from within nghttp2: a dispatch may answer and send at once.
    if (!s.deferred_.empty()) s.next_turn_dispatch();
    return 0;
  }

  // An answer that went out before its request was complete ends the
  // stream for both sides (RFC 9113 8.1).
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& s = self(user_data);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      s.note_reset(frame->hd.stream_id);
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    StreamState* st = s.stream_state(frame->hd.stream_id);
    if (st && frame->hd.type == NGHTTP2_HEADERS) {
      // nghttp2's copy of the answer's head is written out: what it held goes back.
      s.budget().give_back(st->holder, std::exchange(st->answer_head_charged, 0));
    }
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (st && !st->request_complete) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // Only sizes the next DATA frame; its bytes go out through send_data.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
    auto& s = self(user_data);
    auto* st = static_cast<StreamState*>(source->ptr);
    std::size_t n = std::min(length, st->response.body.size() - st->framed);
    // The batch copies a borrowed body's frame: charged before, to the
    // stream's holder, else the stream waits until it can be.
    if (st->response.body.is_borrowed() && n > 0) {
      const std::size_t cost = n + frame_head_size;
      if (!s.take(st->holder, cost)) {
        st->data_deferred = true;
        s.wait_for_budget(st->holder, cost);
        return NGHTTP2_ERR_DEFERRED;
      }
      st->frame_charged += cost;
    }
    st->framed += n;
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (st->framed == st->response.body.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      st->body_pending = false;
      --s.unsent_answers_;
    }
    return static_cast<ssize_t>(n);
  }

  // A DATA frame sized by read_body: its head, then the body's bytes from
  // where the frame starts. A full batch waits; nghttp2 asks again with the
  // same frame once the batch is out.
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* head, std::size_t length,
                       nghttp2_data_source* source, void* user_data) {
    auto& s = self(user_data);
    if (s.output_size() >= write_batch) return NGHTTP2_ERR_WOULDBLOCK;
    if (frame->data.padlen != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;  // no padding is ever chosen
    auto* st = static_cast<StreamState*>(source->ptr);
    s.sent_body(length);
    auto body = st->response.body.view().substr(st->framed - length, length);
    bool ok = s.emit({reinterpret_cast<const char*>(head), frame_head_size}) && s.emit(body);
    s.into_batch(*st);
    return ok ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  // Bytes for the socket: pending_ gathers them (over TLS the records are
  // written into it, so it outlives the stream), sending_ is on its way.
  std::string pending_;
  std::string sending_;
  Stream stream_;
  [[no_unique_address]] std::conditional_t<tls, TlsRecords, std::monostate> records_;
  Deadline<H2Session> deadline_;
  beast::flat_buffer opening_;
  PeerAddress peer_;
  Ticket ticket_;
  std::shared_ptr<const ConnectionContext> context_;
  Turns& turns_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<StreamState>> streams_;
  // Where the input stands between frames: bytes of a frame head so far,
  // and how many bytes are left before the next one.
  struct Incoming {
    std::array<std::uint8_t, frame_head_size> head{};
    std::size_t have = 0;
    std::size_t rest = client_magic_size;
  } in_;
  std::int32_t highest_stream_ = 0;                      // the highest stream id the client opened
  static constexpr std::size_t remembered_resets = 128;  // as many as may be open at once
  std::vector<std::int32_t> resets_;
  std::size_t body_charged_ = 0;  // of all streams
  std::size_t owed_ = 0;          // of all streams
  std::chrono::steady_clock::time_point last_sweep_ = std::chrono::steady_clock::now();
  std::size_t in_flight_ = 0;       // requests dispatched whose stream is open
  std::size_t unsent_answers_ = 0;  // answers with body bytes not yet framed
  std::vector<std::int32_t> deferred_;
  std::uint64_t dispatched_turn_ = 0;  // the turn (turns.hpp) a request was last dispatched in
  bool dispatch_queued_ = false;       // a turn is queued to dispatch what was deferred
  // Streams reset while their job has the request: what they held, until the job answers.
  struct JobCharge {
    admission::Holder holder;
    std::size_t bytes = 0;
    std::size_t body = 0;  // of bytes: counted in body_charged_
  };
  std::unordered_map<std::int32_t, JobCharge> job_charges_;
  std::vector<BatchCharge> batch_charges_;    // of pending_
  std::vector<BatchCharge> sending_charges_;  // of sending_
  bool waiting_for_budget_ = false;
  admission::BufferBudget::WaitId budget_wait_ = 0;
  admission::BufferBudget::WaitId promise_ = 0;  // the wake just come, until its charge
  admission::Holder shed_holder_;
  admission::BufferBudget::ShedId shed_ = 0;
  std::size_t incomplete_ = 0;  // streams whose request is not yet complete, their heads charged
  bool busy_ = false;           // a stream is open: the slots see a request in progress
  Deadline<H2Session>::Clock::time_point stall_due_ = Deadline<H2Session>::Clock::time_point::max();
  std::size_t body_sent_ = 0;      // answer body bytes framed so far
  std::size_t progress_mark_ = 0;  // body_sent_ when the stall deadline was last set
  std::uint8_t first_ = 0;
  bool writing_ = false;
  bool receiving_ = false;
  bool settings_acked_ = false;             // our SETTINGS (an empty HPACK table) hold from then on
  bool peer_settings_seen_ = false;
  std::size_t idle_frames_ = 0;  // frames that carried nothing since the last progress
  Deadline<H2Session>::Clock::time_point last_progress_ = Deadline<H2Session>::Clock::now();
  bool calmed_ = false;  // past the bound of such frames: GOAWAY, and the rest is not read
  std::size_t header_bytes_before_ack_ = 0;  // decoded until then
  bool closed_ = false;
};

}  // namespace

template <class Stream>
void run_h2_session(Stream stream, beast::flat_buffer buffer, PeerAddress peer, Ticket ticket,
                    std::shared_ptr<const ConnectionContext> context) {
  std::make_shared<H2Session<Stream>>(std::move(stream), std::move(buffer), std::move(peer), std::move(ticket),
                                      std::move(context))
      ->start();
}

template void run_h2_session<PlainStream>(PlainStream, beast::flat_buffer, PeerAddress, Ticket,
                                          std::shared_ptr<const ConnectionContext>);
template void run_h2_session<TlsStream>(TlsStream, beast::flat_buffer, PeerAddress, Ticket,
                                        std::shared_ptr<const ConnectionContext>);

}  // namespace velto::http::detail
