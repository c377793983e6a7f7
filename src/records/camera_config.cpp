/*
 * Reads one camera source from a request body through the CameraConfig key table, which supplies
 * the defaults.
 */
#include "records/camera_config.hpp"

#include "records/json_forms.hpp"

namespace velto::records {

std::expected<CameraConfig, json::ReadError> parse_camera_config_body(std::string_view body) {
  return json::read_json_body<CameraConfig>(body);
}

}  // namespace velto::records
