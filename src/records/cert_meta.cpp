/*
 * Reads and writes the certificate record as file text, indented on output, through the CertMeta
 * key table.
 */
#include "records/cert_meta.hpp"

#include "records/json_forms.hpp"

namespace velto::records {

std::expected<CertMeta, json::ReadError> read_cert_meta(std::string_view file_content) {
  return json::read_json_text<CertMeta>(file_content);
}

std::string write_cert_meta_pretty(const CertMeta& meta) { return json::write_json_pretty(meta); }

}  // namespace velto::records
