// A blocking TLS client for tests: one handshake to 127.0.0.1 with chosen
// versions and suites, then what the server presented and agreed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

namespace velto::test {

struct TlsOffer {
  int version = 0;             // both bounds; 0: 1.2 up to 1.3
  std::string tls12_ciphers;   // empty: OpenSSL's defaults
  std::string tls13_suites;
  std::string groups;          // key exchange groups; empty: OpenSSL's defaults
  SSL_SESSION* resume = nullptr;  // borrowed
  std::string request;         // sent after the handshake; the answer is read
};

class TlsProbe {
 public:
  TlsProbe(std::uint16_t port, const TlsOffer& offer) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(ctx_, offer.version ? offer.version : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, offer.version ? offer.version : TLS1_3_VERSION);
    // An old version or suite is offered only below the library's default level.
    SSL_CTX_set_security_level(ctx_, 0);
    if (!offer.tls12_ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, offer.tls12_ciphers.c_str());
    if (!offer.tls13_suites.empty()) SSL_CTX_set_ciphersuites(ctx_, offer.tls13_suites.c_str());
    if (!offer.groups.empty()) SSL_CTX_set1_groups_list(ctx_, offer.groups.c_str());
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (offer.resume) SSL_set_session(ssl_, offer.resume);
    connected_ = SSL_connect(ssl_) == 1;
    if (connected_ && !offer.request.empty()) answer_ = exchange(offer.request);
    ERR_clear_error();
  }
  ~TlsProbe() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsProbe(const TlsProbe&) = delete;
  TlsProbe& operator=(const TlsProbe&) = delete;

  bool connected() const { return connected_; }
  bool reused() const { return connected_ && SSL_session_reused(ssl_) == 1; }
  std::string version() const { return connected_ ? SSL_get_version(ssl_) : ""; }
  std::string cipher() const { return connected_ ? SSL_get_cipher_name(ssl_) : ""; }
  // The key exchange group agreed on, by OpenSSL's short name.
  std::string group() const {
    const int nid = connected_ ? SSL_get_negotiated_group(ssl_) : NID_undef;
    const char* name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    return name ? name : "";
  }
  const std::string& answer() const { return answer_; }

  // The server certificate as PEM ("" without one).
  std::string peer_certificate() const {
    if (!connected_) return "";
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return "";
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    X509_free(cert);
    return pem;
  }

  // The session to resume with; the caller frees it. For TLS 1.3 the
  // tickets arrive after the handshake, so read an answer first.
  SSL_SESSION* session() const { return connected_ ? SSL_get1_session(ssl_) : nullptr; }

  // Sends `request` and returns what arrives until the first read that ends.
  std::string exchange(const std::string& request) {
    if (!connected_ || SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return "";
    char buffer[4096];
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    ERR_clear_error();
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  std::string answer_;
};

}  // namespace velto::test
