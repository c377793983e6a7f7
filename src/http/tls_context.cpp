#include "http/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

namespace velto::http {
namespace {

constexpr long session_cache_size = 1024;

// The usual "intermediate" server profile: TLS 1.2 only with ECDHE key
// exchange and AEAD suites (no CBC, no SHA-1 MAC), and every TLS 1.3 suite.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls13_ciphersuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Every phone browser speaks both; a larger curve would only make a
// stranger's handshakes cost the server several times more.
constexpr const char* key_exchange_groups = "X25519:prime256v1";

// Key name, HMAC key and AES key of the session tickets, as OpenSSL 3
// hands them out.
constexpr std::size_t ticket_keys_size = 80;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memory_bio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

std::string openssl_error(std::string_view what) {
  std::string out(what);
  if (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

// Counts the PEM blocks that hold a private key, of any of their labels.
int count_private_keys(std::string_view pem) {
  auto bio = memory_bio(pem);
  int keys = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    std::string_view label(name);
    if (label.ends_with("PRIVATE KEY")) ++keys;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return keys;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void*) {
  // Our preference decides, not the client's order.
  static constexpr unsigned char preferred[] = "\x02h2\x08http/1.1";
  for (unsigned p = 0; p < sizeof preferred - 1; p += 1u + preferred[p]) {
    for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
      if (i + 1u + in[i] > inlen) break;
      if (in[i] == preferred[p] && std::memcmp(in + i + 1, preferred + p + 1, in[i]) == 0) {
        *out = in + i + 1;
        *outlen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(std::string_view cert_chain_pem,
                                                                    std::string_view private_key_pem) {
  namespace ssl = boost::asio::ssl;
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_set_cipher_list(native, tls12_ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(native, tls13_ciphersuites) != 1 ||
      SSL_CTX_set1_groups_list(native, key_exchange_groups) != 1)
    return fail(openssl_error("failed to set the cipher suites"));
  // Record buffers only while a record is in flight: an idle connection or
  // a handshake the client abandoned keeps none.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(native, 0);
  // Resumption by tickets needs no store; the session store is bounded so
  // that a burst of full handshakes cannot grow it for good.
  SSL_CTX_sess_set_cache_size(native, session_cache_size);

  std::vector<X509*> chain;
  {
    auto bio = memory_bio(cert_chain_pem);
    for (;;) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (!cert) {
        unsigned long err = ERR_peek_last_error();
        if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
          ERR_clear_error();
          break;
        }
        for (X509* c : chain) X509_free(c);
        return fail(openssl_error("invalid certificate in the certificate text"));
      }
      chain.push_back(cert);
    }
  }
  if (chain.empty()) return fail("no certificate in the certificate text");
  bool ok = SSL_CTX_use_certificate(native, chain.front()) == 1;
  for (std::size_t i = 1; ok && i < chain.size(); ++i) ok = SSL_CTX_add1_chain_cert(native, chain[i]) == 1;
  for (X509* c : chain) X509_free(c);
  if (!ok) return fail(openssl_error("failed to use the certificate chain"));

  auto keys = count_private_keys(private_key_pem);
  if (keys == 0) return fail("no private key in the key text");
  if (keys > 1) return fail("more than one private key in the key text");
  auto bio = memory_bio(private_key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return fail(openssl_error("invalid private key"));
  ok = SSL_CTX_use_PrivateKey(native, key) == 1;
  EVP_PKEY_free(key);
  if (!ok || SSL_CTX_check_private_key(native) != 1) {
    return fail(openssl_error("the private key does not match the certificate"));
  }

  SSL_CTX_set_alpn_select_cb(native, &select_alpn, nullptr);
  return ctx;
}

bool share_session_ticket_keys(boost::asio::ssl::context& from, boost::asio::ssl::context& to) {
  unsigned char keys[ticket_keys_size];
  bool ok = SSL_CTX_get_tlsext_ticket_keys(from.native_handle(), keys, sizeof keys) == 1 &&
            SSL_CTX_set_tlsext_ticket_keys(to.native_handle(), keys, sizeof keys) == 1;
  OPENSSL_cleanse(keys, sizeof keys);
  ERR_clear_error();
  return ok;
}

}  // namespace velto::http
