// The generated files as the openssl tool reads them, and a real TLS
// handshake over loopback with the bundle's PEM texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <regex>
#include <thread>

#include "cert/cert_fixture.hpp"
#include "cert/first_layout.hpp"
#include "support/namespace_harness.hpp"

namespace velto::cert {
namespace {

using testing::CertFolder;
using testing::slurp;
using velto::testing::run;
namespace fs = std::filesystem;

std::string openssl(const std::vector<std::string>& args, int* status = nullptr) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  int rc = run(argv, &out);
  if (status) *status = rc;
  return out;
}

std::string shell(const std::string& script) {
  std::string out;
  run({"sh", "-c", script}, &out);
  return out;
}

// The "X509v3 ..." headings of the extensions, in certificate order.
std::vector<std::string> extension_headings(const std::string& text) {
  std::vector<std::string> out;
  std::regex heading(R"(\n {12}(X509v3 [^\n]*?) ?\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), heading); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

std::time_t parse_date(const std::string& text, const std::string& key) {
  auto at = text.find(key + "=");
  if (at == std::string::npos) return 0;
  std::tm tm{};
  strptime(text.c_str() + at + key.size() + 1, "%b %d %H:%M:%S %Y GMT", &tm);
  return timegm(&tm);
}

// Lower-case hex of the first 20 bytes of SHA-256 over the public key bits.
std::string key_digest_hex(const fs::path& cert) {
  std::string out = shell("openssl x509 -in '" + cert.string() +
                          "' -noout -pubkey | openssl pkey -pubin -outform DER | tail -c 65 | "
                          "openssl dgst -sha256 -r");
  return out.substr(0, 40);
}

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

std::string without_colons_lower(std::string s) {
  std::string out;
  for (char c : s)
    if (c != ':' && c != ' ' && c != '\n') out += static_cast<char>(std::tolower(c));
  return out;
}

class OpensslChecks : public CertFolder {
 protected:
  // A peer that gives up mid-handshake must not end the test by SIGPIPE.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(OpensslChecks, CaCertificateIsExactlyAsSpecified) {
  std::time_t before = std::time(nullptr);
  prepare();
  std::time_t after = std::time(nullptr);
  fs::path ca = file(ca_cert_file);
  std::string text = openssl({"x509", "-in", ca.string(), "-noout", "-text"});

  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("Issuer: CN = Velto Local CA\n"), std::string::npos);
  EXPECT_NE(text.find("Subject: CN = Velto Local CA\n"), std::string::npos);
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos);
  EXPECT_EQ(extension_headings(text),
            (std::vector<std::string>{"X509v3 Subject Key Identifier:",
                                      "X509v3 Basic Constraints: critical"}));
  EXPECT_NE(text.find("critical\n                CA:TRUE\n"), std::string::npos);  // no pathlen

  std::string digest = key_digest_hex(ca);
  ASSERT_EQ(digest.size(), 40u);
  std::string ski = openssl({"x509", "-in", ca.string(), "-noout", "-ext", "subjectKeyIdentifier"});
  EXPECT_EQ(without_colons_lower(ski.substr(ski.find('\n') + 1)), digest);
  // The serial is the digest with the sign bit cleared, as a positive integer.
  int first = std::stoi(digest.substr(0, 2), nullptr, 16) & 0x7F;
  char first_hex[3];
  std::snprintf(first_hex, sizeof first_hex, "%02x", first);
  std::string serial_want = std::string(first_hex) + digest.substr(2);
  std::string serial = openssl({"x509", "-in", ca.string(), "-noout", "-serial"});
  auto significant = [](std::string hex) { return hex.erase(0, hex.find_first_not_of('0')); };
  EXPECT_EQ(significant(without_colons_lower(serial.substr(serial.find('=') + 1))),
            significant(serial_want));

  std::string dates = openssl({"x509", "-in", ca.string(), "-noout", "-dates"});
  std::time_t not_before = parse_date(dates, "notBefore"), not_after = parse_date(dates, "notAfter");
  EXPECT_GE(not_before, before - 60);
  EXPECT_LE(not_before, after - 60);
  EXPECT_EQ(not_after - not_before, 315'360'000 + 60);
  std::string der = openssl({"asn1parse", "-in", ca.string()});
  EXPECT_EQ(occurrences(der, "UTCTIME"), 2u);

  std::string key = slurp(file(ca_key_file));
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);  // PKCS #8
  EXPECT_NE(openssl({"pkey", "-in", file(ca_key_file).string(), "-noout", "-text"}).find("P-256"),
            std::string::npos);
}

TEST_F(OpensslChecks, ServerCertificateChainsToTheCaWithItsNamesInOrder) {
  std::time_t before = std::time(nullptr);
  prepare();
  fs::path server = file(server_cert_file);
  int status = -1;
  std::string verdict = openssl({"verify", "-CAfile", file(ca_cert_file).string(), server.string()}, &status);
  EXPECT_EQ(status, 0) << verdict;
  EXPECT_NE(verdict.find(": OK"), std::string::npos);

  std::string text = openssl({"x509", "-in", server.string(), "-noout", "-text"});
  EXPECT_NE(text.find("Issuer: CN = Velto Local CA\n"), std::string::npos);
  EXPECT_NE(text.find("Subject: CN = Velto Local Server\n"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos);
  EXPECT_EQ(extension_headings(text),
            (std::vector<std::string>{"X509v3 Basic Constraints: critical", "X509v3 Key Usage: critical",
                                      "X509v3 Extended Key Usage:", "X509v3 Subject Key Identifier:",
                                      "X509v3 Authority Key Identifier:", "X509v3 Subject Alternative Name:"}));
  EXPECT_NE(text.find("IP Address:10.0.0.5, IP Address:127.0.0.1, IP Address:192.168.1.20, "
                      "IP Address:0:0:0:0:0:0:0:1, DNS:Studio-PC.local, DNS:localhost, "
                      "DNS:studio-pc.corp.example\n"),
            std::string::npos)
      << text;

  std::string serial = openssl({"x509", "-in", server.string(), "-noout", "-serial"});
  std::string digest = key_digest_hex(server);
  EXPECT_EQ(without_colons_lower(serial.substr(serial.find('=') + 1)).back(), digest.back());
  std::string dates = openssl({"x509", "-in", server.string(), "-noout", "-dates"});
  std::time_t not_before = parse_date(dates, "notBefore"), not_after = parse_date(dates, "notAfter");
  EXPECT_GE(not_before, before - 60);
  EXPECT_EQ(not_after - not_before, 71'280'000 + 60);

  std::string pem = slurp(server);
  EXPECT_EQ(occurrences(pem, "BEGIN CERTIFICATE"), 1u);
  EXPECT_EQ(slurp(file(server_key_file)).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(cert, &X509_free);
}

struct ParsedBundle {
  X509Ptr cert;
  X509Ptr ca;
};

ParsedBundle parse(const CertificateBundle& bundle) { return {parse(bundle.server_cert_pem), parse(bundle.ca_pem)}; }

// From notBefore to notAfter; -1 when the times cannot be read.
long validity_seconds(const X509* cert) {
  int days = 0, seconds = 0;
  if (!ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert))) return -1;
  return days * 86400L + seconds;
}

// The extension's value as `openssl x509 -text` prints it, "" when absent.
std::string extension_text(X509* cert, int nid, bool* critical) {
  int at = X509_get_ext_by_NID(cert, nid, -1);
  if (at < 0) return "";
  X509_EXTENSION* ext = X509_get_ext(cert, at);
  *critical = X509_EXTENSION_get_critical(ext);
  BIO* out = BIO_new(BIO_s_mem());
  X509V3_EXT_print(out, ext, 0, 0);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(out);
  return text;
}

std::string hex(const ASN1_OCTET_STRING* octets) {
  std::string out;
  char byte[3];
  for (int i = 0; octets && i < ASN1_STRING_length(octets); ++i) {
    std::snprintf(byte, sizeof byte, "%02X", ASN1_STRING_get0_data(octets)[i]);
    out += (i ? ":" : "") + std::string(byte);
  }
  return out;
}

TEST_F(OpensslChecks, ServerCertificateCarriesWhatTlsClientsRequire) {
  auto [cert, ca] = parse(prepare());
  ASSERT_TRUE(cert && ca);
  struct Case {
    int nid;
    bool critical;
    std::string text;
  };
  const std::string ski = hex(X509_get0_subject_key_id(cert.get()));
  const std::string ca_ski = hex(X509_get0_subject_key_id(ca.get()));
  ASSERT_EQ(ski.size(), 59u);  // 20 bytes
  EXPECT_EQ(without_colons_lower(ski), key_digest_hex(file(server_cert_file)));
  const Case cases[] = {
      {NID_basic_constraints, true, "CA:FALSE"},
      {NID_key_usage, true, "Digital Signature"},
      {NID_ext_key_usage, false, "TLS Web Server Authentication"},
      {NID_subject_key_identifier, false, ski},
      {NID_authority_key_identifier, false, ca_ski},
      {NID_subject_alt_name, false,
       "IP Address:10.0.0.5, IP Address:127.0.0.1, IP Address:192.168.1.20, IP Address:0:0:0:0:0:0:0:1, "
       "DNS:Studio-PC.local, DNS:localhost, DNS:studio-pc.corp.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(OBJ_nid2ln(c.nid));
    bool critical = false;
    std::string text = extension_text(cert.get(), c.nid, &critical);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(critical, c.critical);
  }
  EXPECT_EQ(X509_get_ext_count(cert.get()), static_cast<int>(std::size(cases)));

  const long validity = validity_seconds(cert.get());
  EXPECT_LE(validity, 825 * 86400L + 60);
  EXPECT_GE(validity, 824 * 86400L);
}

// The checks Apple's TLS stack makes of a server certificate beyond the
// chain: an extended key usage with serverAuth, at most 825 days of
// validity, names in the subject alternative names, a SHA-2 signature.
std::vector<std::string> apple_refusals(X509* cert) {
  std::vector<std::string> refusals;
  if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER))
    refusals.push_back("no serverAuth extended key usage");
  const long validity = validity_seconds(cert);
  if (validity < 0 || validity > 825 * 86400L + 60)
    refusals.push_back("valid longer than 825 days");
  if (X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) < 0) refusals.push_back("no subject alternative names");
  int digest = NID_undef;
  if (!X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr) || digest == NID_sha1)
    refusals.push_back("SHA-1 signature");
  return refusals;
}

// The chain as a TLS client builds it, for the purpose of a TLS server.
int verify_for_tls_server(X509* cert, X509* ca, const char* host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host, 0);
  int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return result;
}

TEST_F(OpensslChecks, ChainVerifiesForATlsServerAndPassesApplesChecks) {
  auto [cert, ca] = parse(prepare());
  ASSERT_TRUE(cert && ca);
  EXPECT_EQ(verify_for_tls_server(cert.get(), ca.get(), "Studio-PC.local"), X509_V_OK);
  EXPECT_EQ(verify_for_tls_server(cert.get(), ca.get(), "Studio-PC"), X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_EQ(apple_refusals(cert.get()), std::vector<std::string>{});

  // The certificate of the first layout chains as well but is what Apple refuses.
  testing::write_first_layout_server_files(dir_, {certificate_san_list(testing::studio_pc()), 46393});
  auto old = parse(slurp(file(server_cert_file)));
  ASSERT_TRUE(old);
  EXPECT_EQ(verify_for_tls_server(old.get(), ca.get(), "Studio-PC.local"), X509_V_OK);
  EXPECT_EQ(apple_refusals(old.get()), std::vector<std::string>{"no serverAuth extended key usage"});
}

// A TLS server on 127.0.0.1 with the bundle's certificate and key.
class LoopbackTlsServer {
 public:
  LoopbackTlsServer(const CertificateBundle& bundle, int connections) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(bundle.server_cert_pem.data(), static_cast<int>(bundle.server_cert_pem.size()));
    BIO* key = BIO_new_mem_buf(bundle.server_key_pem.data(), static_cast<int>(bundle.server_key_pem.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    ok_ = x && k && SSL_CTX_use_certificate(ctx_, x) == 1 && SSL_CTX_use_PrivateKey(ctx_, k) == 1;
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);

    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = ok_ && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 8) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
    if (ok_)
      thread_ = std::thread([this, connections] {
        for (int i = 0; i < connections; ++i) {
          int client = accept(fd_, nullptr, nullptr);
          if (client < 0) return;
          SSL* ssl = SSL_new(ctx_);
          SSL_set_fd(ssl, client);
          if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
          SSL_free(ssl);
          close(client);
        }
      });
  }
  ~LoopbackTlsServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

// Connects and verifies the server for `name` (a DNS name or an address)
// against the CA of `ca_pem` alone.
bool handshake_verifies(int port, const std::string& ca_pem, const std::string& name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
  BIO_free(bio);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool verified = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    unsigned char raw[16];
    if (inet_pton(AF_INET, name.c_str(), raw) == 1 || inet_pton(AF_INET6, name.c_str(), raw) == 1)
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    SSL_set_fd(ssl, fd);
    verified = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
    if (verified) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  close(fd);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return verified;
}

TEST_F(OpensslChecks, TlsHandshakeVerifiesEveryNameAgainstTheCa) {
  CertificateBundle bundle = prepare();
  const std::pair<const char*, bool> names[] = {
      {"localhost", true},      {"Studio-PC.local", true}, {"studio-pc.corp.example", true},
      {"127.0.0.1", true},      {"192.168.1.20", true},    {"10.0.0.5", true},
      {"::1", true},            {"Studio-PC", false},      {"192.168.1.21", false},
  };
  LoopbackTlsServer server(bundle, static_cast<int>(std::size(names)));
  ASSERT_TRUE(server.ok());
  for (const auto& [name, want] : names)
    EXPECT_EQ(handshake_verifies(server.port(), bundle.ca_pem, name), want) << name;
}

TEST_F(OpensslChecks, ServerCertificateOfAnotherCaDoesNotVerify) {
  CertificateBundle first = prepare();
  fs::remove(file(ca_cert_file));
  fs::remove(file(ca_key_file));
  CertificateBundle second = prepare();
  LoopbackTlsServer server(second, 2);
  ASSERT_TRUE(server.ok());
  EXPECT_FALSE(handshake_verifies(server.port(), first.ca_pem, "localhost"));
  EXPECT_TRUE(handshake_verifies(server.port(), second.ca_pem, "localhost"));
}

}  // namespace
}  // namespace velto::cert
