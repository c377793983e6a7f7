// The small forms of the administration interface and the web pages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/read_error.hpp"

namespace velto::records {

struct PasswordRequest {
  std::string password;

  friend bool operator==(const PasswordRequest&, const PasswordRequest&) = default;
};

// The three texts are stored as they arrive: the key table asks that they be present and sets no
// rule for their values, so code using them must check the values itself.
struct ProfileDisplaySettings {
  std::string rotate;
  std::string mirror;
  std::string fit;

  friend bool operator==(const ProfileDisplaySettings&, const ProfileDisplaySettings&) = default;
};

// These two ports also initialise the default members of SettingsView, so changing one here
// changes what the settings answer reports.
inline constexpr std::uint16_t default_http_port = 46392;
inline constexpr std::uint16_t default_https_port = 46393;

// The answer of GET /api/settings.
struct SettingsView {
  // Absent means that no value is set, which stays distinct from the port in use and from the
  // default port below.
  std::optional<std::uint16_t> http_port;
  std::optional<std::uint16_t> https_port;
  std::optional<std::string> profile_file;  // the path's text
  std::optional<std::string> language;
  // Both active ports stay 0 until the code that builds the view fills them in.
  std::uint16_t http_active_port = 0;
  std::uint16_t https_active_port = 0;
  std::uint16_t http_default_port = default_http_port;
  std::uint16_t https_default_port = default_https_port;
  // A flag stands in for the password here: the view has no member for the salt or the digest.
  bool password_configured = false;

  friend bool operator==(const SettingsView&, const SettingsView&) = default;
};

// The answer of GET /api/pairing/:device_id/status.
struct PairingStatus {
  bool paired = false;

  friend bool operator==(const PairingStatus&, const PairingStatus&) = default;
};

std::expected<PasswordRequest, json::ReadError> parse_password_request_body(std::string_view body);
std::expected<ProfileDisplaySettings, json::ReadError> parse_profile_display_settings_body(
    std::string_view body);

std::string write_settings_view(const SettingsView& view);
std::string write_pairing_status(const PairingStatus& status);

}  // namespace velto::records
