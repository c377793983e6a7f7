/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and hands them out as PEM text. Both makers
 * take the same path: a new key, certificate_body for the common fields, the extensions, and
 * sign_and_encode last, because the signature covers all that was set before it. The CA
 * certificate names and signs itself, while a server certificate takes its issuer name and
 * signature from CA texts that are parsed and matched first. OpenSSL objects sit in unique_ptr
 * aliases that free them on early returns.
 */
#include "cert/x509.hpp"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

namespace velto::cert {
namespace {

// Both lifetimes count from `now`, so with the backdating a certificate spans 60 s more than its
// lifetime.
constexpr long ca_lifetime_seconds = 315'360'000;      // 3650 days
constexpr long server_lifetime_seconds = 71'280'000;   // 825 days
// A client whose clock runs up to a minute behind still finds a new certificate valid.
constexpr long backdate_seconds = 60;

// The free function is a template argument, so the deleter has no state, and unique_ptr does not
// call it for null.
template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Integer = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using Octets = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using Constraints = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

// The failed step with OpenSSL's reason, and an empty error queue after it.
std::unexpected<Error> openssl_failure(const std::string& what) {
  // The queue gives its oldest entry first, usually the one nearest the cause, and that text is
  // kept. The loop still runs to the end, or a later failure on this thread would report
  // leftovers.
  std::string reason;
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (reason.empty()) reason = text;
  }
  return std::unexpected(reason.empty() ? Error(what) : Error(reason).context(what));
}

Result<Key> new_p256_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return openssl_failure("key generation failed");
  return key;
}

// The BIO reads the string's bytes in place, so `text` must outlive it. The result may be null,
// which callers check before parsing.
Bio text_bio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// SHA-256 of the subject public key bits, cut to 20 bytes: both the serial
// number (with the sign bit cleared) and the subject key identifier.
Result<std::array<unsigned char, 20>> key_digest(X509* cert) {
  // Points into the certificate, which keeps ownership; the key must already be set on it. For
  // P-256 these are 65 bytes: 0x04 and two coordinates of 32 bytes.
  const unsigned char* bits = nullptr;
  int length = 0;
  if (!X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, X509_get_X509_PUBKEY(cert)))
    return openssl_failure("public key encoding failed");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bits, static_cast<std::size_t>(length), digest);
  std::array<unsigned char, 20> out;
  std::copy_n(digest, out.size(), out.begin());
  return out;
}

// A length of -1 lets OpenSSL measure the C string. Null means failure, with the reason left in
// the error queue for the caller.
Name common_name(const char* cn) {
  Name name(X509_NAME_new());
  if (name && !X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(cn), -1, -1, 0))
    name.reset();
  return name;
}

// Version, names, validity, key and serial; extensions and signature follow.
Result<Cert> certificate_body(EVP_PKEY* key, const char* subject_cn, X509_NAME* issuer,
                              std::time_t now, long lifetime) {
  Cert cert(X509_new());
  Name subject = common_name(subject_cn);
  // The first step that fails ends the chain. A null `issuer` makes the certificate its own
  // issuer, as a root needs. The setters copy the names, so `subject` can be freed on return.
  if (!cert || !subject || !X509_set_version(cert.get(), X509_VERSION_3) ||
      !X509_set_subject_name(cert.get(), subject.get()) ||
      !X509_set_issuer_name(cert.get(), issuer ? issuer : subject.get()) ||
      // ASN1_TIME_set writes UTCTime before 2050 and GeneralizedTime after.
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - backdate_seconds) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + lifetime) ||
      !X509_set_pubkey(cert.get(), key))
    return openssl_failure("certificate encoding failed");

  // Reads the key back from the certificate, so it has to follow X509_set_pubkey.
  auto digest = key_digest(cert.get());
  if (!digest) return std::unexpected(std::move(digest.error()));
  auto serial_bytes = *digest;
  // A DER integer with its top bit set needs a zero byte in front, which would make 21 bytes where
  // X.509 allows 20. A digest that starts with 0x9C gives a serial that starts with 0x1C.
  serial_bytes[0] &= 0x7F;
  Bignum bn(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
  Integer serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial || !X509_set_serialNumber(cert.get(), serial.get()))
    return openssl_failure("certificate encoding failed");
  return cert;
}

// The subject key identifier: the same digest as the serial number.
Result<> add_subject_key_identifier(X509* cert) {
  // The sign bit stays as it is here: a digest that starts with 0x9C keeps that byte, though the
  // serial starts with 0x1C.
  auto digest = key_digest(cert);
  if (!digest) return std::unexpected(std::move(digest.error()));
  Octets ski(ASN1_OCTET_STRING_new());
  if (!ski || !ASN1_OCTET_STRING_set(ski.get(), digest->data(), static_cast<int>(digest->size())) ||
      !X509_add1_ext_i2d(cert, NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_APPEND))
    return openssl_failure("certificate encoding failed");
  return {};
}

// What TLS clients require of a server certificate besides its names:
// Apple's stack refuses one without serverAuth, also under a trusted root.
Result<> add_server_usage(X509* cert, X509* issuer) {
  // The context lets the authority key identifier below be read from `issuer`; there is no request
  // or revocation list to refer to.
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
  };
  for (const auto& [nid, value] : extensions) {
    // X509_add_ext stores a copy, so the extension is freed whether or not it was added; freeing
    // null does nothing.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool added = ext && X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!added) return openssl_failure("certificate encoding failed");
  }
  if (auto ski = add_subject_key_identifier(cert); !ski) return ski;
  // The issuer's own subject key identifier, so that clients pick the right CA.
  X509_EXTENSION* aki = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always");
  // "always" makes this step fail when the issuer has no subject key identifier, so a CA
  // certificate without one cannot sign here. make_ca_certificate adds it for that reason.
  bool added = aki && X509_add_ext(cert, aki, -1);
  X509_EXTENSION_free(aki);
  if (!added) return openssl_failure("certificate encoding failed");
  return {};
}

Result<PemPair> sign_and_encode(X509* cert, EVP_PKEY* signer, EVP_PKEY* own_key) {
  // Returns the signature's size, so zero or less is a failure. `signer` only signs; the key
  // written out below is `own_key`, so the CA key does not end up in a server's pair.
  if (X509_sign(cert, signer, EVP_sha256()) <= 0) return openssl_failure("certificate signing failed");
  Bio cert_out(BIO_new(BIO_s_mem()));
  Bio key_out(BIO_new(BIO_s_mem()));
  // With no cipher given, the private key's PEM is not encrypted.
  if (!cert_out || !key_out || !PEM_write_bio_X509(cert_out.get(), cert) ||
      !PEM_write_bio_PrivateKey(key_out.get(), own_key, nullptr, nullptr, 0, nullptr, nullptr))
    return openssl_failure("PEM encoding failed");
  return PemPair{bio_text(cert_out.get()), bio_text(key_out.get())};
}

}  // namespace

std::vector<SanEntry> san_entries(const std::vector<std::string>& sans) {
  std::vector<SanEntry> out;
  for (const auto& text : sans) {
    unsigned char v4[4], v6[16];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1)
      out.push_back({SanEntry::Kind::ip, {}, {v4, v4 + 4}});
    else if (inet_pton(AF_INET6, text.c_str(), v6) == 1)
      out.push_back({SanEntry::Kind::ip, {}, {v6, v6 + 16}});
    else
      out.push_back({SanEntry::Kind::dns, text, {}});
  }
  return out;
}

Result<PemPair> make_ca_certificate(std::time_t now) {
  auto key = new_p256_key();
  if (!key) return std::unexpected(std::move(key.error()));
  auto cert = certificate_body(key->get(), "Velto Local CA", nullptr, now, ca_lifetime_seconds);
  if (!cert) return std::unexpected(std::move(cert.error()));

  if (auto ski = add_subject_key_identifier(cert->get()); !ski) return std::unexpected(std::move(ski.error()));
  Constraints constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return openssl_failure("certificate encoding failed");
  constraints->ca = 0xFF;  // cA TRUE, no path length
  // The 1 marks the extension critical.
  if (!X509_add1_ext_i2d(cert->get(), NID_basic_constraints, constraints.get(), 1, X509V3_ADD_APPEND))
    return openssl_failure("certificate encoding failed");
  // The same key signs and is written out, which makes the certificate self-signed.
  return sign_and_encode(cert->get(), key->get(), key->get());
}

Result<PemPair> make_server_certificate(const std::vector<SanEntry>& sans,
                                        const std::string& ca_certificate_pem,
                                        const std::string& ca_key_pem, std::time_t now) {
  Bio ca_key_in = text_bio(ca_key_pem);
  Key ca_key(ca_key_in ? PEM_read_bio_PrivateKey(ca_key_in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca_key) return openssl_failure("CA key is not a PEM private key");
  Bio ca_cert_in = text_bio(ca_certificate_pem);
  Cert ca_cert(ca_cert_in ? PEM_read_bio_X509(ca_cert_in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca_cert) return openssl_failure("CA certificate is not a PEM certificate");
  // With a key that is not the CA's, signing would still succeed, but clients could not verify the
  // result against the CA certificate.
  if (X509_check_private_key(ca_cert.get(), ca_key.get()) != 1) {
    // fail does not read OpenSSL's queue, so the mismatch entry is dropped here before it can turn
    // up in a later error.
    ERR_clear_error();
    return fail("CA key does not match the CA certificate");
  }

  // Owns the list and each name pushed onto it, so a return from the loop frees the entries
  // already added.
  Names names(sk_GENERAL_NAME_new_null());
  if (!names) return openssl_failure("certificate encoding failed");
  for (const auto& san : sans) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    // Addresses are stored as raw octets, DNS names as IA5String. Until GENERAL_NAME_set0_value
    // hands `value` to `name`, the two are freed separately; after that, freeing `name` frees
    // both.
    ASN1_STRING* value = san.kind == SanEntry::Kind::ip ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    if (!name || !value) {
      GENERAL_NAME_free(name);
      ASN1_STRING_free(value);
      return openssl_failure("certificate encoding failed");
    }
    if (san.kind == SanEntry::Kind::dns) {
      // A DNS name is an IA5String: ASCII only.
      bool ascii = std::all_of(san.dns.begin(), san.dns.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (!ascii || !ASN1_STRING_set(value, san.dns.data(), static_cast<int>(san.dns.size()))) {
        GENERAL_NAME_free(name);
        ASN1_STRING_free(value);
        // A non-ASCII name leaves no OpenSSL error behind, so it gets a message of its own.
        if (!ascii) return fail("DNS name is not ASCII: " + san.dns);
        return openssl_failure("certificate encoding failed");
      }
      GENERAL_NAME_set0_value(name, GEN_DNS, value);
    } else {
      if (!ASN1_STRING_set(value, san.ip.data(), static_cast<int>(san.ip.size()))) {
        GENERAL_NAME_free(name);
        ASN1_STRING_free(value);
        return openssl_failure("certificate encoding failed");
      }
      GENERAL_NAME_set0_value(name, GEN_IPADD, value);
    }
    if (!sk_GENERAL_NAME_push(names.get(), name)) {
      GENERAL_NAME_free(name);
      return openssl_failure("certificate encoding failed");
    }
  }

  auto key = new_p256_key();
  if (!key) return std::unexpected(std::move(key.error()));
  // Clients find the issuer by name, so this must be the CA certificate's own subject, not a name
  // built anew.
  auto cert = certificate_body(key->get(), "Velto Local Server", X509_get_subject_name(ca_cert.get()),
                               now, server_lifetime_seconds);
  if (!cert) return std::unexpected(std::move(cert.error()));
  if (auto usage = add_server_usage(cert->get(), ca_cert.get()); !usage)
    return std::unexpected(std::move(usage.error()));
  // Not critical, since the subject is not empty. Appended last, just before signing.
  if (!X509_add1_ext_i2d(cert->get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND))
    return openssl_failure("certificate encoding failed");
  return sign_and_encode(cert->get(), ca_key.get(), key->get());
}

Result<std::time_t> certificate_not_after(const std::string& certificate_pem) {
  Bio in = text_bio(certificate_pem);
  Cert cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  std::tm tm{};
  // A null certificate ends the test before its end date is read.
  if (!cert || !ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm))
    return openssl_failure("certificate is not a PEM certificate");
  // The fields are in UTC, and mktime would read them as local time. A CA certificate made at
  // `now` gives `now` + 315,360,000.
  return timegm(&tm);
}

bool key_matches_certificate(const std::string& certificate_pem, const std::string& key_pem) {
  Bio key_in = text_bio(key_pem);
  Key key(key_in ? PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr) : nullptr);
  Bio cert_in = text_bio(certificate_pem);
  Cert cert(cert_in ? PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr) : nullptr);
  // Text that does not parse counts as no match, the same as a wrong key.
  bool match = key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
  // No match is an answer here, not an error, so OpenSSL's reasons are dropped.
  ERR_clear_error();
  return match;
}

}  // namespace velto::cert
