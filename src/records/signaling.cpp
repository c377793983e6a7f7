/*
 * Derives the settings a device should use from its camera record, and moves the relay's records
 * between JSON and structs. Each reader hands its body to one shared template and returns either
 * the record or the read error, and each writer returns compact text. The functions keep no state,
 * so they can be called in any order.
 */
#include "records/signaling.hpp"

#include "records/json_forms.hpp"

namespace velto::records {

DesiredCameraSettings desired_settings_from_camera(const CameraConfig& camera) {
  DesiredCameraSettings desired;
  desired.resolution = camera.resolution;
  desired.frame_rate = camera.frame_rate;
  // Has to be set here because the field defaults to false. Neither sound setting is taken from
  // the camera record.
  desired.microphone_enabled = true;
  desired.system_audio_enabled = false;
  desired.background_mode = camera.background_mode;
  desired.background_color = camera.background_color;
  desired.background_blur = camera.background_blur;
  desired.beauty_strength = camera.beauty_strength;
  desired.avatar_id = camera.avatar_id;
  // max_width and max_height have not been set, so they are still none, which leaves the size
  // uncapped whatever resolution was copied.
  return desired;
}

std::expected<WebRtcDescription, json::ReadError> parse_web_rtc_description_body(std::string_view body) {
  return json::read_json_body<WebRtcDescription>(body);
}

std::expected<IceCandidate, json::ReadError> parse_ice_candidate_body(std::string_view body) {
  return json::read_json_body<IceCandidate>(body);
}

std::expected<PhoneClientEvent, json::ReadError> parse_phone_client_event_body(std::string_view body) {
  return json::read_json_body<PhoneClientEvent>(body);
}

std::expected<ReceiverEvent, json::ReadError> parse_receiver_event_body(std::string_view body) {
  return json::read_json_body<ReceiverEvent>(body);
}

std::expected<DesiredCameraSettingsUpdate, json::ReadError> parse_desired_camera_settings_update_body(
    std::string_view body) {
  return json::read_json_body<DesiredCameraSettingsUpdate>(body);
}

std::string write_web_rtc_description(const std::optional<WebRtcDescription>& description) {
  return json::write_json_compact(description);
}

std::string write_ice_candidate(const IceCandidate& candidate) { return json::write_json_compact(candidate); }

std::string write_ice_candidates(const std::vector<IceCandidate>& candidates) {
  return json::write_json_compact(candidates);
}

std::string write_desired_camera_settings(const DesiredCameraSettings& settings) {
  return json::write_json_compact(settings);
}

std::string write_receiver_summary(const ReceiverSummary& summary) { return json::write_json_compact(summary); }

std::string write_receiver_summaries(const std::vector<ReceiverSummary>& summaries) {
  return json::write_json_compact(summaries);
}

std::string write_device_status(const DeviceStatus& status) { return json::write_json_compact(status); }

}  // namespace velto::records
