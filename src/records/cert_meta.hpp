// velto-cert-meta.json: what the current server certificate was made for.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/read_error.hpp"

namespace velto::records {

struct CertMeta {
  std::vector<std::string> sans;  // DNS names and IP addresses, in certificate order
  std::uint16_t https_port = 0;
  // Which extensions the certificate was made with; files of the first
  // layout (names only) lack the key, which older readers skip.
  std::uint32_t layout = 1;

  friend bool operator==(const CertMeta&, const CertMeta&) = default;
};

std::expected<CertMeta, json::ReadError> read_cert_meta(std::string_view file_content);
std::string write_cert_meta_pretty(const CertMeta& meta);

}  // namespace velto::records
