// Plaintext pieces of any size come out as records a client reads back in
// order, and they share records: only the last one of a sealed run is short.
#include "http/tls_records.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "http/tls_context.hpp"
#include "support.hpp"

namespace velto::http::test {
namespace {

using detail::divert_tls_output;
using detail::TlsRecords;

// A server and a client joined by memory: the server's output lands in
// `wire` once diverted, the client reads what the test hands it.
class TlsPair {
 public:
  TlsPair() {
    auto ctx = make_tls_context(test_certs().server_cert_pem, test_certs().server_key_pem);
    if (!ctx) throw std::runtime_error(ctx.error().message());
    server_ctx_ = *ctx;
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    server_ = SSL_new(server_ctx_->native_handle());
    client_ = SSL_new(client_ctx_);
    BIO *s_in = BIO_new(BIO_s_mem()), *s_out = BIO_new(BIO_s_mem());
    BIO *c_in = BIO_new(BIO_s_mem()), *c_out = BIO_new(BIO_s_mem());
    // Each SSL takes ownership of its two BIOs; the local pointers stay usable for the handshake
    // below and must not be freed separately.
    SSL_set_bio(server_, s_in, s_out);
    SSL_set_bio(client_, c_in, c_out);
    SSL_set_accept_state(server_);
    SSL_set_connect_state(client_);
    // Each round carries the client's bytes over and the server's answer back. The handshake calls
    // report an error while they wait for input, so their results are ignored, and the bound of 10
    // ends a handshake that cannot finish.
    for (int i = 0; i < 10 && !(SSL_is_init_finished(server_) && SSL_is_init_finished(client_)); ++i) {
      SSL_do_handshake(client_);
      move(c_out, s_in);
      SSL_do_handshake(server_);
      move(s_out, c_in);
    }
    if (!SSL_is_init_finished(server_) || !SSL_is_init_finished(client_)) throw std::runtime_error("no handshake");
  }
  ~TlsPair() {
    SSL_free(client_);
    SSL_free(server_);
    SSL_CTX_free(client_ctx_);
  }

  SSL* server() { return server_; }

  // The records in `bytes`, read by the client: their plaintext and sizes.
  std::string read(const std::string& bytes, std::vector<std::size_t>* record_sizes = nullptr) {
    // Walks the record headers: one byte of type, two of version, two of length with the high byte
    // first. Length bytes 0x40 0x11 give 16401, and `at` moves on by 16406. The sizes are those of
    // the encrypted payload, so they exceed the plaintext.
    for (std::size_t at = 0; record_sizes && at + 5 <= bytes.size();) {
      std::size_t length = static_cast<unsigned char>(bytes[at + 3]) << 8 | static_cast<unsigned char>(bytes[at + 4]);
      record_sizes->push_back(length);
      at += 5 + length;
    }
    BIO_write(SSL_get_rbio(client_), bytes.data(), static_cast<int>(bytes.size()));
    std::string plain;
    char buf[4096];
    // SSL_read returns at most one record's plaintext per call; the loop stops when the memory BIO
    // has run dry or a record fails to decrypt.
    for (int n; (n = SSL_read(client_, buf, sizeof buf)) > 0;) plain.append(buf, static_cast<std::size_t>(n));
    return plain;
  }

 private:
  static void move(BIO* from, BIO* to) {
    char buf[4096];
    for (int n; (n = BIO_read(from, buf, sizeof buf)) > 0;) BIO_write(to, buf, n);
  }

  std::shared_ptr<boost::asio::ssl::context> server_ctx_;
  SSL_CTX* client_ctx_ = nullptr;
  SSL* server_ = nullptr;
  SSL* client_ = nullptr;
};

std::string text(std::size_t size, char seed) {
  std::string out(size, '\0');
  // i * 31 alone would repeat every 256 bytes; adding i / 251 shifts the pattern along the way, so
  // misplaced blocks are noticed.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 31 + i / 251);
  return out;
}

TEST(TlsRecords, PiecesOfAnySizeShareRecordsAndArriveInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {"frame heads and bodies", {9, 16384, 9, 16384, 9, 700}},
      {"one byte at a time", std::vector<std::size_t>(300, 1)},
      {"exactly one record", {16384}},
      {"many records in one piece", {5 * 16384 + 17}},
      {"small pieces after a large one", {40'000, 3, 5, 100'000, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair pair;
    std::string wire;
    // The handshake is already over, so `wire` receives application records and no handshake
    // bytes.
    ASSERT_TRUE(divert_tls_output(pair.server(), wire));
    TlsRecords records(pair.server());
    std::string sent;
    char seed = 'a';
    for (std::size_t size : c.pieces) {
      // A new seed for each piece makes neighbours differ, so swapped pieces break the comparison.
      std::string piece = text(size, seed++);
      ASSERT_TRUE(records.add(piece));
      sent += piece;
    }
    ASSERT_TRUE(records.seal());
    EXPECT_EQ(records.staged(), 0u);
    std::vector<std::size_t> sizes;
    // Comparing inside EXPECT_TRUE keeps a failure from printing many kilobytes of binary text.
    EXPECT_TRUE(pair.read(wire, &sizes) == sent);
    // Whole records, then one with the rest.
    const std::size_t whole = (sent.size() + TlsRecords::record_size - 1) / TlsRecords::record_size;
    // The first case sends 33495 bytes. With records of 16384 that rounds up to 3, whereas a
    // record for each piece would have given 6.
    EXPECT_EQ(sizes.size(), whole);
  }
}

TEST(TlsRecords, NothingStagedWritesNoRecord) {
  TlsPair pair;
  std::string wire;
  ASSERT_TRUE(divert_tls_output(pair.server(), wire));
  TlsRecords records(pair.server());
  ASSERT_TRUE(records.seal());
  // Sealing with nothing staged must succeed without emitting an empty record.
  EXPECT_TRUE(wire.empty());
  ASSERT_TRUE(records.add("abc"));
  EXPECT_TRUE(wire.empty()) << "a short piece waits for more or for the seal";
  ASSERT_TRUE(records.seal());
  EXPECT_EQ(pair.read(wire), "abc");
}

}  // namespace
}  // namespace velto::http::test
