// One camera source of a profile.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/read_error.hpp"

namespace velto::records {

struct CameraConfig {
  std::string id;          // the device id phones connect with
  std::string name;
  std::string resolution;  // "1280x720", or empty
  std::string frame_rate = "auto";
  std::string rotate;
  std::string mirror;
  std::string fit;
  std::string background_mode;
  std::string background_color;
  std::uint8_t background_blur = 0;
  std::uint8_t beauty_strength = 0;
  std::string avatar_id;

  friend bool operator==(const CameraConfig&, const CameraConfig&) = default;
};

// The default of frame_rate when the key is absent.
inline constexpr std::string_view default_frame_rate = "auto";

// The body of POST /api/profiles/:profile_id/cameras. No value is normalised.
std::expected<CameraConfig, json::ReadError> parse_camera_config_body(std::string_view body);

}  // namespace velto::records
