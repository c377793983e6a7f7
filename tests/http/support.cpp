/*
 * Runs a server inside the test process and talks to it with two clients: libcurl for whole
 * requests and a raw socket for exact bytes. The move into a private network happens during static
 * initialisation, then TestServer binds a free port that the test passes on to the client. The TLS
 * server and libcurl both take their certificates from test_certs(), so verification succeeds
 * without touching the system's trust store. Failed exchanges are reported through Reply::error or
 * return values, while failed setup of a server or certificate extension throws.
 */
#include "support.hpp"

#include <curl/curl.h>
#include <net/if.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "http/listener.hpp"

namespace velto::http::test {

bool enter_private_network() {
  // The static runs the move once; later calls return the first outcome instead of unsharing
  // again, which would leave a running server behind in the old namespace.
  static const bool entered = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    // The socket is just a handle for the interface ioctls; nothing is sent through it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace starts with `lo` down. The current flags are read first so that setting
    // IFF_UP keeps the others.
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up;
  }();
  return entered;
}

namespace {

// Before main, while the process has one thread: a namespace entered later
// would hold only the thread that entered it.
const bool in_private_network = enter_private_network();

std::string pem_of(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the text has to be copied before the caller
  // frees the BIO.
  return std::string(data, static_cast<std::size_t>(len));
}

EVP_PKEY* new_p256_key() { return EVP_EC_gen("P-256"); }

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" and "keyid" are computed from these two certificates. The subject's public key must
  // already be set, and the issuer must already carry its subject key identifier when "keyid" is
  // asked for.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  // X509_add_ext stores a copy, at the end for -1, so the extension made here still has to be
  // freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The caller owns the result and still has to set the issuer, add extensions and sign.
X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  // Versions are encoded from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates small clock differences; the certificate runs out a day
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

TestCerts make_certs() {
  EVP_PKEY* ca_key = new_p256_key();
  X509* ca = new_cert(ca_key, "Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions set above.
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = new_p256_key();
  X509* cert = new_cert(key, "localhost", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  // The client compares the host of its URL with this list, so a test that connects by another
  // name or address fails verification.
  add_ext(cert, ca, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  add_ext(cert, ca, NID_authority_key_identifier, "keyid");
  X509_sign(cert, ca_key, EVP_sha256());

  TestCerts out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, ca);
  out.ca_pem = pem_of(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  out.server_cert_pem = pem_of(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  // Without a cipher the key is written as unencrypted PKCS#8, so no passphrase is needed to load
  // it.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.server_key_pem = pem_of(b);
  BIO_free(b);
  X509_free(ca);
  X509_free(cert);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

const TestCerts& test_certs() {
  static const TestCerts certs = make_certs();
  return certs;
}

// Each call makes fresh keys, so this set's server certificate does not verify against the CA of
// test_certs().
TestCerts make_test_certs() { return make_certs(); }

std::string field(const log::Event& event, std::string_view key) {
  for (const auto& f : event.fields) {
    if (f.key == key) return f.value;
  }
  // Tells a missing field from one that is present but empty.
  return "<absent>";
}

std::string transport_name(Transport t) {
  switch (t) {
    case Transport::h1: return "h1";
    case Transport::h2c: return "h2c";
    case Transport::h1_tls: return "h1_tls";
    case Transport::h2_tls: return "h2_tls";
  }
  return "?";
}

bool is_tls(Transport t) { return t == Transport::h1_tls || t == Transport::h2_tls; }

namespace {

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // libcurl may deliver a body in many pieces, and treats a return value other than the piece's
  // size as an error that ends the transfer.
  return size * n;
}

// libcurl passes one complete header line per call. "X-At: 10:30\r\n" is cut at its first colon
// and stored as "x-at" with the value "10:30".
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
  auto& headers = *static_cast<std::map<std::string, std::string>*>(out);
  std::string line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a 100 Continue comes before the real head
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the head has no colon; it still has to be reported as consumed.
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
  headers[name] = value;
  return size * n;
}

}  // namespace

Reply fetch(const Fetch& f) { return fetch_series(f, 1, nullptr).front(); }

std::vector<Reply> fetch_series(const Fetch& f, int count, long* connections) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  (void)initialised;
  std::vector<Reply> replies(static_cast<std::size_t>(count));
  CURL* curl = curl_easy_init();
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" with
  // port 8080 becomes "[::1]:8080".
  std::string host = f.host.find(':') != std::string::npos ? "[" + f.host + "]" : f.host;
  std::string url = std::string(is_tls(f.transport) ? "https://" : "http://") + host + ":" +
                    std::to_string(f.port) + f.target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from resolving dot segments, so a target such as "/a/../b" reaches the server
  // unchanged.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 120000L);  // an Argon2id hash on a loaded machine
  // Signals would be delivered to a process that also runs the server's threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (getenv("VELTO_CURL_VERBOSE")) curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  switch (f.transport) {
    case Transport::h1:
    case Transport::h1_tls:
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      break;
    case Transport::h2c:
      // Sends the HTTP/2 preface at once over plain TCP, with no Upgrade request first.
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
      break;
    case Transport::h2_tls:
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, f.alpn_h1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
      break;
  }
  curl_blob ca{const_cast<char*>(test_certs().ca_pem.data()), test_certs().ca_pem.size(), CURL_BLOB_COPY};
  if (is_tls(f.transport)) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  if (f.no_alpn) curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 0L);
  if (f.method == "HEAD") {
    // NOBODY also tells libcurl that no body follows. With "HEAD" as a mere custom method it would
    // wait for the bytes that Content-Length announces.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (f.method != "GET" || f.body) {
    // Replaces just the method word. POSTFIELDS below would otherwise turn a GET with a body into
    // a POST.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, f.method.c_str());
  }
  if (f.body) {
    // libcurl keeps this pointer without copying, so `f` must outlive the transfers. The explicit
    // size lets bodies contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, f.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(f.body->size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : f.headers) list = curl_slist_append(list, h.c_str());
  if (f.body) list = curl_slist_append(list, "Expect:");  // no 100-continue pause unless a test asks
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collect_header);
  if (connections) *connections = 0;
  for (auto& reply : replies) {
    // Only the destinations change between rounds; keeping the same handle is what lets libcurl
    // reuse its connection.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &reply.http_version);
    long opened = 0;
    // Counts new connections for this transfer alone, 0 on reuse: three requests over one kept
    // connection add up to 1.
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened);
    if (connections) *connections += opened;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return replies;
}

TestServer::TestServer(Router router, bool tls, ServerOptions options, unsigned workers, admission::LaneLimits blocking,
                       admission::LaneLimits hashing)
    : runtime_(workers, blocking, hashing) {
  enter_private_network();
  // Port 0 lets the system choose a free port, so servers can run side by side; port_ holds the
  // choice.
  auto bound = bind_dual_stack(runtime_.io(), tls ? "HTTPS" : "HTTP", 0);
  if (!bound) throw std::runtime_error(bound.error().to_string());
  port_ = bound->port;
  auto shared = std::make_shared<const Router>(std::move(router));
  for (auto& listener : bound->listeners) {
    if (tls) {
      tasks_.push_back(serve_https(runtime_, std::move(listener), test_certs().server_cert_pem,
                                   test_certs().server_key_pem, shared, options));
    } else {
      tasks_.push_back(serve_http(runtime_, std::move(listener), shared, options));
    }
  }
}

TestServer::~TestServer() {
  // This runs before the members are destroyed, and runtime_, declared first, goes last, so the
  // tasks are aborted while their runtime still exists.
  for (auto& t : tasks_) t.abort();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check catches a condition that came true during the final sleep, and gives a zero
  // limit one try.
  return done();
}

}  // namespace velto::http::test

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

namespace velto::http::test {

// When a step fails, fd_ ends up as -1 and connected() is false; nothing is thrown.
RawConnection::RawConnection(const std::string& host, std::uint16_t port, const std::string& source) {
  bool v6 = host.find(':') != std::string::npos;
  fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  if (!source.empty()) {
    // The port stays 0, so the system picks the local port and only the address is fixed.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  // Every send leaves at once as segments of its own, so a test decides
  // where a request is cut.
  int on = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would kill the test process.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// -1: closed or error, 0: timeout, else bytes read.
long read_some(int fd, std::string& out, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int rc = poll(&p, 1, static_cast<int>(limit.count()));
  if (rc == 0) return 0;
  if (rc < 0) return -1;
  char buf[16384];
  auto n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return -1;
  out.append(buf, static_cast<std::size_t>(n));
  return n;
}

}  // namespace

std::string RawConnection::read_until_close(std::chrono::milliseconds limit) {
  std::string out = std::exchange(pending_, {});
  // The limit starts afresh with each read, so a peer that keeps trickling data can hold this
  // longer than `limit` in total.
  while (read_some(fd_, out, limit) > 0) {
  }
  return out;
}

std::string RawConnection::read_until(std::string_view needle, std::chrono::milliseconds limit) {
  std::string out = std::exchange(pending_, {});
  auto until = std::chrono::steady_clock::now() + limit;
  // The whole buffer is searched each time, so a needle split across two reads is still found.
  while (out.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || read_some(fd_, out, left) <= 0) break;
  }
  auto at = out.find(needle);
  if (at != std::string::npos) {
    // Bytes past the needle are kept for the next read: waiting for a blank line in
    // "...\r\n\r\nabc" returns the head and leaves "abc" in pending_.
    pending_ = out.substr(at + needle.size());
    out.resize(at + needle.size());
  }
  return out;
}

bool RawConnection::closed_within(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Data that arrives before the close is thrown away, and the one deadline keeps running
    // meanwhile. A reset counts as closed too, since read_some answers -1 for errors.
    std::string ignored;
    long n = read_some(fd_, ignored, left);
    if (n < 0) return true;
    if (n == 0) return false;
  }
}

}  // namespace velto::http::test
