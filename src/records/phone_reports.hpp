// What a phone source reports about its camera. The server checks only the
// JSON form and hands the reports back unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read_error.hpp"

namespace velto::records {

// What the phone says about the camera in use. The requested resolution is text, while the actual
// size is numeric and may be missing.
struct PhoneMetadata {
  std::string camera_label;
  std::string camera_mode;
  std::string device_id;  // the browser's camera id, not the source's device id
  std::string requested_resolution;
  std::optional<std::uint32_t> actual_width;
  std::optional<std::uint32_t> actual_height;
  std::string actual_aspect_ratio;
  // Absent when the report gives no rate, so it must be tested before use.
  std::optional<double> frame_rate;
  std::string orientation;
  // These flags are also false when the report lacks their keys, so false does not prove that the
  // phone said so.
  bool microphone_enabled = false;
  bool system_audio_enabled = false;
  bool system_audio_available = false;

  friend bool operator==(const PhoneMetadata&, const PhoneMetadata&) = default;
};

struct CameraDeviceInfo {
  std::string device_id;
  std::string label;
  std::string kind;

  friend bool operator==(const CameraDeviceInfo&, const CameraDeviceInfo&) = default;
};

// Limits stand alone: any of them can be absent, and nothing here makes a minimum smaller than its
// maximum.
struct CameraCapabilityRange {
  std::optional<double> width_min;
  std::optional<double> width_max;
  std::optional<double> height_min;
  std::optional<double> height_max;
  std::optional<double> frame_rate_min;
  std::optional<double> frame_rate_max;
  std::optional<double> zoom_min;
  std::optional<double> zoom_max;

  friend bool operator==(const CameraCapabilityRange&, const CameraCapabilityRange&) = default;
};

// The outcome of trying one resolution. Nothing ties success to the other members, so a reader
// should not infer it from an empty error or a present size.
struct ResolutionProbe {
  std::string requested;
  bool success = false;
  std::optional<std::uint32_t> actual_width;
  std::optional<std::uint32_t> actual_height;
  std::optional<double> actual_fps;
  std::string actual_aspect_ratio;
  std::string error;

  friend bool operator==(const ResolutionProbe&, const ResolutionProbe&) = default;
};

// Nothing here checks that active_device_id occurs among the cameras, so a lookup must allow for
// no match.
struct PhoneCapabilities {
  std::vector<CameraDeviceInfo> cameras;
  std::string active_device_id;
  std::string active_label;
  // Absent when the report has no ranges at all, as opposed to a record without any bounds.
  std::optional<CameraCapabilityRange> ranges;
  std::vector<ResolutionProbe> resolution_results;

  friend bool operator==(const PhoneCapabilities&, const PhoneCapabilities&) = default;
};

std::expected<PhoneMetadata, json::ReadError> parse_phone_metadata_body(std::string_view body);
std::expected<PhoneCapabilities, json::ReadError> parse_phone_capabilities_body(std::string_view body);

// Compact JSON objects, every key written.
std::string write_phone_metadata(const PhoneMetadata& metadata);
std::string write_phone_capabilities(const PhoneCapabilities& capabilities);

}  // namespace velto::records
