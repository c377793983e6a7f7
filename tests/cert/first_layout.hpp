// A server certificate as the first layout made it: its names and nothing
// else, signed by the CA in the folder; its metadata without a layout.
#pragma once

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cert/cert_fixture.hpp"
#include "cert/x509.hpp"

namespace velto::cert::testing {

// Reads the CA's certificate and key from dir, makes a fresh P-256 key, signs a certificate for it
// and writes both as PEM beside a small JSON record. The CA files must be in dir before the call;
// server files already there are overwritten.
inline void write_first_layout_server_files(const fs::path& dir, const records::CertMeta& meta) {
  // Both PEM readers take the same four arguments, so one generic lambda serves them. The BIO
  // points into text, which has to outlive it; the parsed object is the caller's to free.
  auto read_pem = [](const fs::path& p, auto reader) {
    std::string text = slurp(p);
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    auto* out = reader(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return out;
  };
  X509* ca = read_pem(dir / ca_cert_file, PEM_read_bio_X509);
  EVP_PKEY* ca_key = read_pem(dir / ca_key_file, PEM_read_bio_PrivateKey);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  std::time_t now = std::time(nullptr);
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Velto Local Server"), -1, -1, 0);
  X509_set_subject_name(cert, subject);
  X509_NAME_free(subject);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  ASN1_TIME_set(X509_getm_notBefore(cert), now - 60);
  // 825 days of 86,400 seconds. The start lies a minute back, so a clock slightly behind still
  // accepts the certificate.
  ASN1_TIME_set(X509_getm_notAfter(cert), now + 71'280'000);
  X509_set_pubkey(cert, key);
  std::string names;
  // OpenSSL parses the names from one comma-separated string, such as DNS:localhost,IP:127.0.0.1.
  for (const auto& entry : san_entries(meta.sans)) {
    if (!names.empty()) names += ",";
    if (entry.kind == SanEntry::Kind::dns) {
      names += "DNS:" + entry.dns;
    } else {
      char text[64];
      // Four address bytes mean IPv4, other lengths are read as IPv6.
      inet_ntop(entry.ip.size() == 4 ? AF_INET : AF_INET6, entry.ip.data(), text, sizeof text);
      names += std::string("IP:") + text;
    }
  }
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names.c_str());
  // The certificate takes a copy, so san is still freed here.
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signed last, because the signature covers the fields and extensions set above.
  X509_sign(cert, ca_key, EVP_sha256());

  BIO* out = BIO_new_file((dir / server_cert_file).c_str(), "w");
  PEM_write_bio_X509(out, cert);
  BIO_free(out);
  out = BIO_new_file((dir / server_key_file).c_str(), "w");
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(out);
  std::string meta_text = "{\n  \"sans\": [";
  for (std::size_t i = 0; i < meta.sans.size(); ++i)
    meta_text += std::string(i ? "," : "") + "\n    \"" + meta.sans[i] + "\"";
  meta_text += "\n  ],\n  \"https_port\": " + std::to_string(meta.https_port) + "\n}";
  std::ofstream(dir / cert_meta_file) << meta_text;
  X509_free(cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  X509_free(ca);
}

}  // namespace velto::cert::testing
