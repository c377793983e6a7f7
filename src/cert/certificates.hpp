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

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "network/local_network.hpp"
#include "records/cert_meta.hpp"

namespace velto::cert {

struct CertificateBundle {
  std::filesystem::path dir;
  std::string ca_pem;           // offered for download
  // For TLS, as prepared at start; a renewal while running hands its pair
  // to the HTTPS listeners directly.
  std::string server_cert_pem;
  std::string server_key_pem;   // never logged or served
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

// Writes both CA files; neither appears unless both could be written.
Result<> generate_local_ca(const std::filesystem::path& ca_cert, const std::filesystem::path& ca_key);

Result<> generate_server_certificate(const records::CertMeta& meta,
                                     const std::filesystem::path& ca_cert,
                                     const std::filesystem::path& ca_key,
                                     const std::filesystem::path& server_cert,
                                     const std::filesystem::path& server_key,
                                     const std::filesystem::path& meta_file);

// The certificate step of start-up, in certificate_dir(): the CA when both
// of its files are missing (an error when one is), a new server certificate
// when the CA is new, a server file is missing, the metadata differs from
// the names and port or cannot be read, the server key is not the
// certificate's own, the certificate has an older layout, or its renewal
// is due. The CA is never replaced while both of its files exist.
Result<CertificateBundle> prepare_certificates(const network::LocalNetwork& network,
                                               std::uint16_t https_port);

// The check while running: when the certificate being served is due for
// renewal, a new one for `meta` by the CA in `dir` (its files written as at
// start-up), else nothing.
Result<std::optional<ServerCertificate>> renew_server_certificate(const std::filesystem::path& dir,
                                                                  const records::CertMeta& meta,
                                                                  const std::string& served_cert_pem,
                                                                  std::time_t now);

}  // namespace velto::cert
