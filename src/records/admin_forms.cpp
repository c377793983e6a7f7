/*
 * Turns two request bodies into records and two records into compact answers. The key tables in
 * json_forms.hpp drive both directions, so a changed key there changes these forms without an edit
 * here.
 */
#include "records/admin_forms.hpp"

#include "records/json_forms.hpp"

namespace velto::records {

std::expected<PasswordRequest, json::ReadError> parse_password_request_body(std::string_view body) {
  return json::read_json_body<PasswordRequest>(body);
}

std::expected<ProfileDisplaySettings, json::ReadError> parse_profile_display_settings_body(
    std::string_view body) {
  return json::read_json_body<ProfileDisplaySettings>(body);
}

std::string write_settings_view(const SettingsView& view) { return json::write_json_compact(view); }

std::string write_pairing_status(const PairingStatus& status) { return json::write_json_compact(status); }

}  // namespace velto::records
