/*
 * Converts the two phone reports between request bodies and compact JSON. Reader and writer of a
 * report share one key table, so what is read can be written back under the same keys.
 */
#include "records/phone_reports.hpp"

#include "records/json_forms.hpp"

namespace velto::records {

std::expected<PhoneMetadata, json::ReadError> parse_phone_metadata_body(std::string_view body) {
  return json::read_json_body<PhoneMetadata>(body);
}

std::expected<PhoneCapabilities, json::ReadError> parse_phone_capabilities_body(std::string_view body) {
  return json::read_json_body<PhoneCapabilities>(body);
}

std::string write_phone_metadata(const PhoneMetadata& metadata) { return json::write_json_compact(metadata); }

std::string write_phone_capabilities(const PhoneCapabilities& capabilities) {
  return json::write_json_compact(capabilities);
}

}  // namespace velto::records
