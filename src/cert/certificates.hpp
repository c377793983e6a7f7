// The local certificate authority and the server certificate: made on first
// start, reused while the names and the HTTPS port stay the same.
//
// Folder $XDG_DATA_HOME/Velto/certificates (else ~/.local/share/...), 0700,
// its missing parents made 0700 as well:
//   velto-ca.pem          CA certificate                      0644
//   velto-ca-key.pem      CA private key (PKCS #8)            0600
//   velto-server.pem      server certificate alone            0644
//   velto-server-key.pem  server private key (PKCS #8)        0600
//   velto-cert-meta.json  the CertMeta the server cert is for 0644
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "network/local_network.hpp"
#include "records/cert_meta.hpp"

namespace velto::cert {

struct CertificateBundle {
  std::filesystem::path dir;
  // As prepared at start; while running, the state's CurrentCa is what is
  // offered for download, as the CA may be made anew at its end.
  std::string ca_pem;
  // For TLS, as prepared at start; a renewal while running hands its pair
  // to the HTTPS listeners directly.
  std::string server_cert_pem;
  std::string server_key_pem;   // never logged or served
  std::time_t ca_not_after = 0;  // the CA's end, 0 when unreadable
  std::optional<std::time_t> ca_replaced_at{};  // the CA was made anew at its end
};

inline constexpr const char* ca_cert_file = "velto-ca.pem";
inline constexpr const char* ca_key_file = "velto-ca-key.pem";
inline constexpr const char* server_cert_file = "velto-server.pem";
inline constexpr const char* server_key_file = "velto-server-key.pem";
inline constexpr const char* cert_meta_file = "velto-cert-meta.json";

// The server certificate's layout recorded in the metadata: 1 carried the
// names only, 2 adds what TLS clients require of a server certificate
// (usages, constraints, key identifiers). An older one is made anew.
inline constexpr std::uint32_t server_cert_layout = 2;

// A server certificate is replaced once it is this close to its end.
inline constexpr std::time_t renewal_margin_seconds = 30 * 24 * 60 * 60;

// Also true for a certificate that has expired already.
bool renewal_due(std::time_t not_after, std::time_t now);

// The CA lasts ten years; on its last day every phone that trusts it would
// refuse Velto, so it is made anew then, as when its files are missing,
// and this long before, the log and the dashboard say that it will be.
inline constexpr std::time_t ca_notice_seconds = 30 * 24 * 60 * 60;

enum class CaEnd { far, near, reached };
// `not_after` 0 (unreadable) is far: such a CA fails where it is used.
CaEnd ca_end(std::time_t not_after, std::time_t now);

// The CA as it stands while the program runs.
struct CaStanding {
  std::string pem;            // offered for download
  std::time_t not_after = 0;  // 0 when unreadable
  std::optional<std::time_t> replaced_at{};  // made anew at its end, at start or while running
};

// The CA of the running program, read by the CA download and the dashboard
// and replaced by the daily check; no lock for readers.
class CurrentCa {
 public:
  explicit CurrentCa(CaStanding standing) : standing_(std::make_shared<const CaStanding>(std::move(standing))) {}
  std::shared_ptr<const CaStanding> get() const { return standing_.load(); }
  void replace(CaStanding standing) { standing_.store(std::make_shared<const CaStanding>(std::move(standing))); }

 private:
  std::atomic<std::shared_ptr<const CaStanding>> standing_;
};

// UTC, "2036-12-17T09:30:00Z".
std::string utc_date(std::time_t t);

struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// Fails with "local data directory is unavailable" when neither an absolute
// XDG_DATA_HOME nor an absolute HOME is set. Creates nothing.
Result<std::filesystem::path> certificate_dir();

// "localhost", "127.0.0.1", "::1", the mDNS host name, the fully qualified
// name and every LAN IPv4 address; sorted by bytes, without repeats.
std::vector<std::string> certificate_san_list(const network::LocalNetwork& network);

// What the server certificate is made for: the names, the bound HTTPS
// port and the current layout.
records::CertMeta server_cert_meta(const network::LocalNetwork& network, std::uint16_t https_port);

bool all_files_exist(const std::vector<std::filesystem::path>& paths);

Result<records::CertMeta> load_cert_meta(const std::filesystem::path& path);

// Writes both CA files, replacing any; neither appears unless both could
// be written.
Result<> generate_local_ca(const std::filesystem::path& ca_cert, const std::filesystem::path& ca_key,
                           std::time_t now = std::time(nullptr));

Result<> generate_server_certificate(const records::CertMeta& meta,
                                     const std::filesystem::path& ca_cert,
                                     const std::filesystem::path& ca_key,
                                     const std::filesystem::path& server_cert,
                                     const std::filesystem::path& server_key,
                                     const std::filesystem::path& meta_file,
                                     std::time_t now = std::time(nullptr));

// The certificate step of start-up, in certificate_dir(): the CA when both
// of its files are missing (an error when one is), a new server certificate
// when the CA is new, a server file is missing, the metadata differs from
// the names and port or cannot be read, the server key is not the
// certificate's own, the certificate has an older layout, or its renewal
// is due. While both CA files exist the CA is kept until its end: then
// it is made anew, and the server certificate with it (a warning says
// so, and another in the 30 days before).
Result<CertificateBundle> prepare_certificates(const network::LocalNetwork& network,
                                               std::uint16_t https_port, std::time_t now = std::time(nullptr));

// The check while running: when the certificate being served is due for
// renewal, a new one for `meta` by the CA in `dir` (its files written as at
// start-up), else nothing.
Result<std::optional<ServerCertificate>> renew_server_certificate(const std::filesystem::path& dir,
                                                                  const records::CertMeta& meta,
                                                                  const std::string& served_cert_pem,
                                                                  std::time_t now);

struct RenewedCa {
  CaStanding ca;
  ServerCertificate server;
};

// The check of the CA while running, after the one at start: its warning
// in the 30 days before its end, and at its end a new CA and a server
// certificate by it for `meta`, written as at start-up; else nothing.
Result<std::optional<RenewedCa>> renew_local_ca(const std::filesystem::path& dir, const records::CertMeta& meta,
                                                const CaStanding& current, std::time_t now);

}  // namespace velto::cert
