// The certificate generator (OpenSSL 3): ECDSA P-256 keys, SHA-256
// signatures, PEM certificates and PKCS #8 PEM keys.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace velto::cert {

// One subject alternative name: an IP address (4 or 16 bytes) or a DNS name.
struct SanEntry {
  enum class Kind { dns, ip } kind = Kind::dns;
  std::string dns;
  std::vector<std::uint8_t> ip;

  friend bool operator==(const SanEntry&, const SanEntry&) = default;
};

// An IP entry for each text that is an IPv4 or IPv6 address, else a DNS
// entry; same order.
std::vector<SanEntry> san_entries(const std::vector<std::string>& sans);

struct PemPair {
  std::string certificate;
  std::string private_key;
};

// A self-signed CA "Velto Local CA" valid from now-60 s for 3650 days.
Result<PemPair> make_ca_certificate(std::time_t now);

// "Velto Local Server" for `sans`, valid from now-60 s for 825 days, signed
// by the CA of the two PEM texts: basic constraints cA false and key usage
// digitalSignature (both critical), extended key usage serverAuth, subject
// and authority key identifiers, then the names. Fails when the CA key is not the key of
// the CA certificate, or a DNS name is not ASCII.
Result<PemPair> make_server_certificate(const std::vector<SanEntry>& sans,
                                        const std::string& ca_certificate_pem,
                                        const std::string& ca_key_pem, std::time_t now);

// The end of the certificate's validity, in Unix seconds.
Result<std::time_t> certificate_not_after(const std::string& certificate_pem);

// Whether both texts parse and the key is the certificate's own.
bool key_matches_certificate(const std::string& certificate_pem, const std::string& key_pem);

}  // namespace velto::cert
