/*
 * Plaintext given to TlsRecords is staged and handed to TLS in record-sized amounts, and the
 * ciphertext lands in a string of the caller's. divert_tls_output() arranges the second half by
 * swapping the SSL's write BIO for one that appends, so it has to run before the first add(). A
 * tail shorter than a record stays in stage_ until seal().
 */
#include "http/tls_records.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <new>

namespace velto::http::detail {
namespace {

int append_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  try {
    static_cast<std::string*>(BIO_get_data(bio))->append(data, size);
  } catch (const std::bad_alloc&) {
    // A C++ exception must not unwind through OpenSSL's C frames; the 0 makes SSL_write_ex fail
    // instead.
    return 0;
  }
  *written = size;
  return 1;
}

// OpenSSL flushes its write BIO during the handshake and takes a result of 0 as failure.
long append_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int append_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* append_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velto append");
    if (m) {
      BIO_meth_set_write_ex(m, &append_write);
      BIO_meth_set_ctrl(m, &append_ctrl);
      BIO_meth_set_create(m, &append_create);
    }
    return m;
  }();
  return method;
}

}  // namespace

bool divert_tls_output(SSL* ssl, std::string& out) {
  const BIO_METHOD* method = append_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return false;
  BIO_set_data(bio, &out);
  // Ownership of `bio` passes to `ssl`, which frees it.
  SSL_set0_wbio(ssl, bio);
  return true;
}

bool TlsRecords::write(std::string_view plain) {
  while (!plain.empty()) {
    std::size_t done = 0;
    if (SSL_write_ex(ssl_, plain.data(), plain.size(), &done) != 1) {
      ERR_clear_error();
      return false;
    }
    plain.remove_prefix(done);
  }
  return true;
}

bool TlsRecords::add(std::string_view plain) {
  while (!plain.empty()) {
    if (stage_.empty() && plain.size() >= record_size) {
      // With an empty stage, 40000 bytes send 32768 straight to TLS uncopied and stage 7232.
      std::size_t whole = plain.size() / record_size * record_size;
      if (!write(plain.substr(0, whole))) return false;
      plain.remove_prefix(whole);
      continue;
    }
    if (stage_.capacity() < record_size) stage_.reserve(record_size);
    std::size_t take = std::min(record_size - stage_.size(), plain.size());
    stage_.append(plain.substr(0, take));
    plain.remove_prefix(take);
    if (stage_.size() == record_size && !seal()) return false;
  }
  return true;
}

bool TlsRecords::seal() {
  if (stage_.empty()) return true;
  bool ok = write(stage_);
  stage_.clear();
  return ok;
}

}  // namespace velto::http::detail
