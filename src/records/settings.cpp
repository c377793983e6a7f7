/*
 * Moves the application settings between structs and JSON: the file text and request bodies go
 * through different readers, the file is written in the pretty style, and the dashboard gets
 * compact text.
 */
#include "records/settings.hpp"

#include "records/json_forms.hpp"

namespace velto::records {

std::expected<AppConfig, json::ReadError> read_app_config(std::string_view text) {
  return json::read_json_text<AppConfig>(text);
}

std::expected<AppConfig, json::ReadError> parse_app_config_body(std::string_view body) {
  auto read = json::read_json_body<AppConfigBody>(body);
  if (!read) return std::unexpected(std::move(read.error()));
  // AppConfigBody adds no fields to AppConfig, so moving only its base part out loses nothing.
  return AppConfig(std::move(*read));
}

std::expected<NetworkSettings, json::ReadError> parse_network_settings_body(std::string_view body) {
  return json::read_json_body<NetworkSettings>(body);
}

Result<std::string> write_app_config_pretty(const AppConfig& config) {
  auto text = json::try_write_json(config, json::Style::pretty);
  if (!text) return fail(std::move(text.error()));
  return std::move(*text);
}

std::string network_settings_json(const NetworkSettings& network) {
  return json::write_json_compact(network);
}

}  // namespace velto::records
