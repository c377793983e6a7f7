// settings.json: the application settings and their JSON forms.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "json/read_error.hpp"

namespace velto::records {

// One network of the connection history.
struct NetworkHistory {
  std::string network_id;
  std::uint64_t successful_connections = 0;
  std::optional<std::uint64_t> last_connected_at;  // Unix seconds

  friend bool operator==(const NetworkHistory&, const NetworkHistory&) = default;
};

// The connection settings (the "network" section).
struct NetworkSettings {
  bool mdns_enabled = true;
  bool ipv4_enabled = true;
  std::vector<std::string> adapter_ids;  // empty: every adapter
  std::vector<NetworkHistory> connection_history;

  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};

// The stored administrator password.
struct PasswordHash {
  std::string salt;    // 22 characters of unpadded PHC Base64
  std::string digest;  // the whole PHC string

  friend bool operator==(const PasswordHash&, const PasswordHash&) = default;
};

struct AppConfig {
  std::optional<std::uint16_t> http_port;
  std::optional<std::uint16_t> https_port;
  std::optional<std::filesystem::path> profile_file;
  std::optional<std::string> language;
  std::optional<PasswordHash> admin_password;
  std::map<std::string, std::string> device_owners;  // device id -> owner digest
  NetworkSettings network;
  // The owned devices no receiver has answered yet, oldest claim first: the
  // ones a new claim may replace when the registry is full. An owned device
  // not listed (also every one a version without this list stored) stays.
  std::vector<std::string> unconnected_device_owners;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// What a request body of a whole AppConfig reads into (records/json_forms.hpp).
struct AppConfigBody : AppConfig {};

// The whole text of settings.json; only whitespace may follow the object.
std::expected<AppConfig, json::ReadError> read_app_config(std::string_view text);

// Request bodies, with the key path of a failure.
std::expected<AppConfig, json::ReadError> parse_app_config_body(std::string_view body);
std::expected<NetworkSettings, json::ReadError> parse_network_settings_body(std::string_view body);

// The whole of settings.json. Fails only for a profile_file that is not
// valid UTF-8 ("path contains invalid UTF-8 characters").
Result<std::string> write_app_config_pretty(const AppConfig& config);

// Compact JSON of the connection settings, for the dashboard page.
std::string network_settings_json(const NetworkSettings& network);

}  // namespace velto::records
