// One camera source of a profile.
#pragma once

#include <cstddef>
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

// What the effect and size texts that a phone is asked for may hold, with
// room to spare: a size such as "1920x1080", a background mode of its set
// ("chroma"), a colour "#rrggbb", a short avatar id. The relay refuses
// desired settings beyond them and the profile store keeps none.
inline constexpr std::size_t max_resolution_bytes = 32;
inline constexpr std::size_t max_background_mode_bytes = 16;
inline constexpr std::size_t max_background_color_bytes = 16;
inline constexpr std::size_t max_avatar_id_bytes = 64;

// The body of POST /api/profiles/:profile_id/cameras. No value is normalised.
std::expected<CameraConfig, json::ReadError> parse_camera_config_body(std::string_view body);

}  // namespace velto::records
