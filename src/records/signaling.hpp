// What the signaling relay reads from request bodies and writes into answers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read_error.hpp"
#include "json/value.hpp"
#include "records/camera_config.hpp"
#include "records/phone_reports.hpp"

namespace velto::records {

struct WebRtcDescription {
  std::string type;
  std::string sdp;

  friend bool operator==(const WebRtcDescription&, const WebRtcDescription&) = default;
};

// One ICE candidate, kept as the value tree it was sent as.
struct IceCandidate {
  json::Value candidate;

  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct PhoneClientEvent {
  std::string phase;
  std::string detail;

  friend bool operator==(const PhoneClientEvent&, const PhoneClientEvent&) = default;
};

struct ReceiverEvent {
  std::string event;

  friend bool operator==(const ReceiverEvent&, const ReceiverEvent&) = default;
};

// The camera settings the PC wants one device to use.
struct DesiredCameraSettings {
  std::string resolution;
  std::string frame_rate;
  bool microphone_enabled = false;
  bool system_audio_enabled = false;
  std::string background_mode;
  std::string background_color;
  std::uint8_t background_blur = 0;
  std::uint8_t beauty_strength = 0;
  std::string avatar_id;
  std::optional<std::uint32_t> max_width;   // none: no cap
  std::optional<std::uint32_t> max_height;

  friend bool operator==(const DesiredCameraSettings&, const DesiredCameraSettings&) = default;
};

// A partial change of DesiredCameraSettings: none means "not given"; a JSON
// null reads like an absent key, also for the two caps.
struct DesiredCameraSettingsUpdate {
  std::optional<std::string> resolution;
  std::optional<std::string> frame_rate;
  std::optional<bool> microphone_enabled;
  std::optional<bool> system_audio_enabled;
  std::optional<std::string> background_mode;
  std::optional<std::string> background_color;
  std::optional<std::uint8_t> background_blur;
  std::optional<std::uint8_t> beauty_strength;
  std::optional<std::string> avatar_id;
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;

  friend bool operator==(const DesiredCameraSettingsUpdate&, const DesiredCameraSettingsUpdate&) = default;
};

// What the PC asks a phone to use for one camera source: every setting the
// camera stores (size, rate and effects), microphone on, system audio off,
// no size cap.
DesiredCameraSettings desired_settings_from_camera(const CameraConfig& camera);

struct ReceiverSummary {
  std::string id;
  std::string label;
  std::uint16_t priority = 0;
  bool has_offer = false;
  bool has_answer = false;
  std::uint64_t phone_ice_count = 0;
  std::uint64_t receiver_ice_count = 0;

  friend bool operator==(const ReceiverSummary&, const ReceiverSummary&) = default;
};

struct DeviceStatus {
  std::string device_id;
  bool phone_connected = false;
  std::optional<PhoneMetadata> phone_metadata;
  std::optional<PhoneCapabilities> phone_capabilities;
  DesiredCameraSettings desired_settings;
  std::vector<ReceiverSummary> receivers;  // higher priority first
  std::string last_event;

  friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

std::expected<WebRtcDescription, json::ReadError> parse_web_rtc_description_body(std::string_view body);
std::expected<IceCandidate, json::ReadError> parse_ice_candidate_body(std::string_view body);
std::expected<PhoneClientEvent, json::ReadError> parse_phone_client_event_body(std::string_view body);
std::expected<ReceiverEvent, json::ReadError> parse_receiver_event_body(std::string_view body);
std::expected<DesiredCameraSettingsUpdate, json::ReadError> parse_desired_camera_settings_update_body(
    std::string_view body);

// Compact writers. An absent description is written as null.
std::string write_web_rtc_description(const std::optional<WebRtcDescription>& description);
std::string write_ice_candidate(const IceCandidate& candidate);
std::string write_ice_candidates(const std::vector<IceCandidate>& candidates);
std::string write_desired_camera_settings(const DesiredCameraSettings& settings);
std::string write_receiver_summary(const ReceiverSummary& summary);
std::string write_receiver_summaries(const std::vector<ReceiverSummary>& summaries);
std::string write_device_status(const DeviceStatus& status);

}  // namespace velto::records
