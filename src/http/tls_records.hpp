// TLS records made into a buffer of the session's own. asio's TLS stream
// writes each record to the socket by itself, one send and one completion
// per 16 KiB; a session that gathers its records sends a batch with one
// write, and a bulk answer reaches the client in runs, so the client keeps
// reading instead of waking for every record.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::http::detail {

// From now on every byte TLS writes on `ssl` (records of ours and those
// reading may cause, such as a key update's answer) is appended to `out`,
// which must outlive `ssl`. False when no BIO could be made.
bool divert_tls_output(SSL* ssl, std::string& out);

// Plaintext gathered into whole records: small pieces (frame heads, a few
// header bytes) share a record with what follows them instead of each
// costing a record of its own.
class TlsRecords {
 public:
  static constexpr std::size_t record_size = 16384;  // the largest a record holds

  explicit TlsRecords(SSL* ssl = nullptr) : ssl_(ssl) {}

  // False when TLS failed; the connection is then unusable.
  bool add(std::string_view plain);
  // Writes what is staged as a record of its own.
  bool seal();
  std::size_t staged() const { return stage_.size(); }
  // Gives the stage's memory back while the connection is idle.
  void release() { std::string().swap(stage_); }

 private:
  bool write(std::string_view plain);

  SSL* ssl_;
  std::string stage_;
};

}  // namespace velto::http::detail
