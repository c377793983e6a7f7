/*
 * Moves HTTP/2 frames over a loopback socket, with or without TLS, and builds a
 * one-request-at-a-time client on top. Received bytes gather in `pending_` until they make whole
 * frames; SerialH2Client hands each frame to `apply`, which updates the windows, settings and
 * answers kept by stream and writes the replies the protocol asks for. No thread reads in the
 * background: frames are handled only while `request` waits, for window to send or for the end of
 * its answer.
 */
#include "frame_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace velto::http::test {

FrameClient::FrameClient(std::uint16_t port, bool tls, int receive_buffer) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, because TCP settles its window scale in the handshake.
  if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("connect failed");
  if (!tls) return;
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  // ALPN's list form is a length byte, here 2, then the name; `sizeof alpn - 1` drops the
  // literal's closing zero, so 3 bytes are offered.
  static const unsigned char alpn[] = "\x02h2";
  SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
}

FrameClient::~FrameClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

void FrameClient::send(std::string_view bytes) {
  if (ssl_) {
    EXPECT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  } else {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
}

bool FrameClient::parse_one(std::vector<velto::test::h2::Frame>& frames) {
  auto f = velto::test::h2::take_frame(pending_);
  if (f) frames.push_back(std::move(*f));
  return f.has_value();
}

bool FrameClient::read_some(std::chrono::milliseconds limit) {
  // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll could wait out
  // the limit while they sit ready.
  if (!(ssl_ && SSL_pending(ssl_) > 0)) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  }
  char buf[16384];
  int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(recv(fd_, buf, sizeof buf, 0));
  // An orderly close and an error both count as closed. The call still returns true, and `closed_`
  // is what stops the loop in `read_frames`.
  if (n <= 0) {
    closed_ = true;
  } else {
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

namespace h2 = velto::test::h2;

namespace {

std::uint32_t read_be(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  // Most significant byte first: 00 01 00 00 gives 65536. The cast keeps a byte such as 0xff from
  // being sign-extended over the bytes before it.
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

SerialH2Client::SerialH2Client(std::uint16_t port, bool tls) : client_(port, tls) {
  if (nghttp2_hd_inflate_new(&inflater_) != 0) throw std::runtime_error("no HPACK decoder");
  client_.send(h2::preface());
}

SerialH2Client::~SerialH2Client() { nghttp2_hd_inflate_del(inflater_); }

bool SerialH2Client::take_some() {
  // One whole frame ends the wait, but others already buffered come along. A close that brings no
  // frame gives false too.
  auto frames = client_.read_frames([](const std::vector<h2::Frame>& got) { return !got.empty(); },
                                    std::chrono::seconds(5));
  for (const auto& f : frames) apply(f);
  return !frames.empty();
}

void SerialH2Client::apply(const h2::Frame& f) {
  switch (f.type) {
    case h2::settings:
      if (f.flags & 0x1) return;  // the server's acknowledgement of ours
      // Each entry is a 2-byte id and a 4-byte value; an incomplete one at the end is passed over.
      for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
        auto id = read_be(f.payload, at, 2);
        auto value = read_be(f.payload, at + 2, 4);
        if (id == h2::initial_window_size) {
          // A new initial window moves every open stream's window by the difference.
          for (auto& [stream, window] : stream_windows_) window += std::int64_t{value} - initial_window_;
          // Stored after the shift, which needs the old value. With 5535 left of 65535, a new
          // initial window of 16384 gives 5535 - 49151 = -43616, hence the signed type; sending
          // then waits for updates to lift it above zero.
          initial_window_ = value;
        } else if (id == 0x5) {
          max_frame_ = value;
        } else if (id == 0x1 && value != table_size_) {
          table_size_ = value;
          table_update_due_ = true;
        }
      }
      client_.send(h2::frame(h2::settings, 0x1, 0));
      return;
    case h2::window_update: {
      auto increment = read_be(f.payload, 0, 4) & 0x7fffffffu;
      if (f.stream == 0) {
        connection_window_ += increment;
      } else if (auto it = stream_windows_.find(f.stream); it != stream_windows_.end()) {
        // A finished request has erased its stream, so a late update for it is dropped.
        it->second += increment;
      }
      return;
    }
    case h2::ping:
      if (!(f.flags & 0x1)) client_.send(h2::frame(h2::ping, 0x1, 0, f.payload));
      return;
    case h2::goaway:
      goaway_ = true;
      return;
    case h2::headers: {
      // The decoder's table serves the whole connection, so header blocks must pass through it in
      // order of arrival. The final argument 1 below says that this frame holds the block to its
      // end.
      auto& answer = answers_[f.stream];
      auto* in = reinterpret_cast<const std::uint8_t*>(f.payload.data());
      std::size_t left = f.payload.size();
      while (true) {
        nghttp2_nv nv;
        int flags = 0;
        auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
        if (used < 0) {
          answer.reply.error = "undecodable header block";
          break;
        }
        in += used;
        left -= static_cast<std::size_t>(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
          std::string value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
          if (name == ":status") {
            answer.reply.status = std::stol(value);
          } else {
            // A repeated name keeps its last value, and trailers land in the same map.
            answer.reply.headers[name] = value;
          }
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(inflater_);
          break;
        }
        // Without input used or a field emitted, another pass would change nothing and the loop
        // would never end.
        if (used == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
      }
      if (f.flags & h2::end_stream) answer.ended = true;
      return;
    }
    case h2::data: {
      auto& answer = answers_[f.stream];
      answer.reply.body += f.payload;
      if (f.flags & h2::end_stream) answer.ended = true;
      // Our windows stay open for whatever the server answers.
      if (!f.payload.empty()) {
        auto size = static_cast<std::uint32_t>(f.payload.size());
        client_.send(h2::window_update_frame(0, size) + h2::window_update_frame(f.stream, size));
      }
      return;
    }
    case h2::rst_stream: {
      auto& answer = answers_[f.stream];
      // NO_ERROR after a whole answer only asks for no more of the request (RFC 9113 8.1).
      if (!answer.ended || read_be(f.payload, 0, 4) != 0) answer.reply.error = "stream reset";
      answer.ended = true;
      return;
    }
    default:
      return;
  }
}

Reply SerialH2Client::request(std::string_view method, std::string_view path,
                              const std::vector<std::pair<std::string, std::string>>& fields,
                              std::string_view body) {
  const std::uint32_t stream = next_stream_;
  next_stream_ += 2;
  stream_windows_[stream] = initial_window_;
  std::string block;
  if (std::exchange(table_update_due_, false)) {
    // "Dynamic table size update": 001 and the size, a 5-bit prefix integer.
    std::uint32_t size = table_size_;
    // A size below 31 fits in the first byte. Otherwise 31 fills the prefix and the rest follows
    // in 7-bit groups, lowest first: 8192 leaves 8161 = 63 * 128 + 97, giving 3f e1 3f.
    if (size < 31) {
      block.push_back(static_cast<char>(0x20 | size));
    } else {
      block.push_back(static_cast<char>(0x20 | 31));
      for (size -= 31; size >= 128; size >>= 7) block.push_back(static_cast<char>(0x80 | (size & 0x7f)));
      block.push_back(static_cast<char>(size));
    }
  }
  block += h2::literal(":method", method) + h2::literal(":scheme", "http") + h2::literal(":path", path) +
           h2::literal(":authority", "127.0.0.1");
  for (const auto& [name, value] : fields) block += h2::literal(name, value);
  // With an empty body the upload loop never runs, so the head itself must end the stream.
  client_.send(h2::frame(h2::headers, h2::end_headers | (body.empty() ? h2::end_stream : 0), stream, block));

  Reply failed;
  std::size_t sent = 0;
  // An answer that comes before the whole body ends the upload.
  while (sent < body.size() && !answers_[stream].ended) {
    if (!open()) {
      failed.error = "connection ended during the upload";
      return failed;
    }
    // The tightest limit wins. With both windows at 65535 and frames of 16384, a 100,000-byte body
    // goes out as three full frames and one of 16383, then waits at zero.
    auto allowed = std::min<std::int64_t>({connection_window_, stream_windows_[stream], max_frame_,
                                           static_cast<std::int64_t>(body.size() - sent)});
    if (allowed <= 0) {
      // Any frame counts as progress, not just a window update; the loop then looks again at the
      // answer, the connection and the windows.
      if (!take_some()) {
        failed.error = "the server handed no window back after " + std::to_string(sent) + " bytes";
        return failed;
      }
      continue;
    }
    auto n = static_cast<std::size_t>(allowed);
    bool last = sent + n == body.size();
    client_.send(h2::frame(h2::data, last ? h2::end_stream : 0, stream, body.substr(sent, n)));
    connection_window_ -= allowed;
    stream_windows_[stream] -= allowed;
    sent += n;
  }
  while (!answers_[stream].ended) {
    // A GOAWAY fails an answer still unfinished, but one completed in the same batch of frames
    // counts, since `ended` is tested first.
    if (!open() || !take_some()) {
      failed.error = "no whole answer on stream " + std::to_string(stream);
      return failed;
    }
  }
  Reply reply = std::move(answers_[stream].reply);
  answers_.erase(stream);
  stream_windows_.erase(stream);
  return reply;
}

}  // namespace velto::http::test
