// The JSON form of every record: its name in error texts and its keys in
// declaration order, which is also the order of the array form and the order
// in which the writers emit the keys. Only the record sources include this.
#pragma once

#include "json/record.hpp"
#include "records/admin_forms.hpp"
#include "records/camera_config.hpp"
#include "records/cert_meta.hpp"
#include "records/phone_reports.hpp"
#include "records/profiles.hpp"
#include "records/settings.hpp"
#include "records/signaling.hpp"

namespace velto::json {

// ---- settings.json ------------------------------------------------------------

template <>
struct RecordTraits<records::NetworkHistory> {
  using R = records::NetworkHistory;
  static constexpr std::string_view name = "NetworkHistory";
  // Each entry ties a key to a member pointer, and its place counts as well: in the array form a
  // value is known only by position, here network_id first and last_connected_at third. Moving or
  // inserting an entry therefore changes which member an array element fills.
  static constexpr auto fields = std::tuple{
      required_field("network_id", &R::network_id),
      required_field("successful_connections", &R::successful_connections),
      optional_field("last_connected_at", &R::last_connected_at),
  };
};

template <>
struct RecordTraits<records::NetworkSettings> {
  using R = records::NetworkSettings;
  static constexpr std::string_view name = "NetworkSettings";
  // The two switches are required once a network object is present, so an empty object is refused
  // although AppConfig accepts a missing "network" key. The unary plus turns each captureless
  // lambda into a plain function pointer, the same kind of argument as &empty_text further down.
  static constexpr auto fields = std::tuple{
      required_field("mdns_enabled", &R::mdns_enabled),
      required_field("ipv4_enabled", &R::ipv4_enabled),
      defaulted_field("adapter_ids", &R::adapter_ids, +[] { return std::vector<std::string>{}; }),
      defaulted_field("connection_history", &R::connection_history,
                      +[] { return std::vector<records::NetworkHistory>{}; }),
  };
};

template <>
struct RecordTraits<records::PasswordHash> {
  using R = records::PasswordHash;
  static constexpr std::string_view name = "PasswordHash";
  // Salt and digest belong together, so a hash with one of them missing is an error. Having no
  // password at all is expressed one level up, where admin_password is optional.
  static constexpr auto fields = std::tuple{
      required_field("salt", &R::salt),
      required_field("digest", &R::digest),
  };
};

// The keys of settings.json that a POST /api/settings body may hold too.
inline constexpr auto app_config_body_fields = [] {
  using R = records::AppConfig;
  // Both the file record and the request record take this one list, so a key added here is
  // accepted in settings.json and in the request body alike. Calling the lambda at once keeps the
  // alias R local while the tuple remains a compile-time constant.
  return std::tuple{
      optional_field("http_port", &R::http_port),
      optional_field("https_port", &R::https_port),
      optional_field("profile_file", &R::profile_file),
      optional_field("language", &R::language),
      optional_field("admin_password", &R::admin_password),
      defaulted_field("device_owners", &R::device_owners, +[] { return StringMap{}; }),
      defaulted_field("network", &R::network, +[] { return records::NetworkSettings{}; }),
  };
}();

template <>
struct RecordTraits<records::AppConfig> {
  using R = records::AppConfig;
  static constexpr std::string_view name = "AppConfig";
  // The seven shared entries come first and the server's own list is appended as the eighth, so
  // the shared keys hold the same array positions in both records. A new shared key would push
  // unconnected_device_owners from eighth to ninth place in the array form.
  static constexpr auto fields = std::tuple_cat(
      app_config_body_fields, std::tuple{defaulted_field("unconnected_device_owners", &R::unconnected_device_owners,
                                                         +[] { return std::vector<std::string>{}; })});
};

// The body of POST /api/settings: settings.json without the server's own
// list of unconnected owners, which a request neither sets nor must spell
// (a key it holds by that name is skipped like any other).
template <>
struct RecordTraits<records::AppConfigBody> {
  // The same name as the file record, so error texts for a request body speak of AppConfig too.
  static constexpr std::string_view name = "AppConfig";
  // The pointers in this list point into AppConfig, so the body record has to offer these members
  // through that type, as a class derived from it does.
  static constexpr auto fields = app_config_body_fields;
};

// ---- velto-cert-meta.json -------------------------------------------------------

template <>
struct RecordTraits<records::CertMeta> {
  using R = records::CertMeta;
  static constexpr std::string_view name = "CertMeta";
  // A file holding just "sans" and "https_port" reads as layout 1, the same value as the member's
  // initializer. Keep the default at 1 when a newer layout is introduced, or old files would claim
  // extensions they were made without.
  static constexpr auto fields = std::tuple{
      required_field("sans", &R::sans),
      required_field("https_port", &R::https_port),
      defaulted_field("layout", &R::layout, +[] { return std::uint32_t{1}; }),
  };
};

// ---- profiles.json ------------------------------------------------------------

inline std::string empty_text() { return {}; }
// Shared by background_blur and beauty_strength; the return type matches these members.
inline std::uint8_t zero_u8() { return 0; }

template <>
struct RecordTraits<records::CameraConfig> {
  using R = records::CameraConfig;
  static constexpr std::string_view name = "CameraConfig";
  // The six required keys are exactly those of LegacyCamera; the other six have defaults. A camera
  // that spells out only the required ones gets frame_rate "auto", empty background and avatar
  // texts, and 0 for blur and beauty. A key added later needs a default as well, or stored
  // documents without it would stop loading. Note that frame_rate sits fourth, between resolution
  // and rotate, which matters to the array form.
  static constexpr auto fields = std::tuple{
      required_field("id", &R::id),
      required_field("name", &R::name),
      required_field("resolution", &R::resolution),
      defaulted_field("frame_rate", &R::frame_rate, +[] { return std::string(records::default_frame_rate); }),
      required_field("rotate", &R::rotate),
      required_field("mirror", &R::mirror),
      required_field("fit", &R::fit),
      defaulted_field("background_mode", &R::background_mode, &empty_text),
      defaulted_field("background_color", &R::background_color, &empty_text),
      defaulted_field("background_blur", &R::background_blur, &zero_u8),
      defaulted_field("beauty_strength", &R::beauty_strength, &zero_u8),
      defaulted_field("avatar_id", &R::avatar_id, &empty_text),
  };
};

template <>
struct RecordTraits<records::CameraProfileSet> {
  using R = records::CameraProfileSet;
  static constexpr std::string_view name = "CameraProfileSet";
  // Each element of cameras is read by the CameraConfig table above. Nothing here ties
  // selected_camera_id to an id in that list, so a caller that needs the match has to test it.
  static constexpr auto fields = std::tuple{
      required_field("id", &R::id),
      required_field("name", &R::name),
      required_field("selected_camera_id", &R::selected_camera_id),
      required_field("cameras", &R::cameras),
  };
};

template <>
struct RecordTraits<records::ProfileDocument> {
  using R = records::ProfileDocument;
  static constexpr std::string_view name = "ProfileDocument";
  // The version must be spelled out in the document; the member's initializer of 1 does not make
  // up for a missing key, since the entry is required and has no default.
  static constexpr auto fields = std::tuple{
      required_field("version", &R::version),
      required_field("selected_profile_id", &R::selected_profile_id),
      required_field("profiles", &R::profiles),
  };
};

// One flat camera per entry, without a nested "cameras" key. That absence is what
// is_current_profile_layout tells the layouts apart by.
template <>
struct RecordTraits<records::LegacyCamera> {
  using R = records::LegacyCamera;
  static constexpr std::string_view name = "LegacyCamera";
  static constexpr auto fields = std::tuple{
      required_field("id", &R::id),
      required_field("name", &R::name),
      required_field("resolution", &R::resolution),
      required_field("rotate", &R::rotate),
      required_field("mirror", &R::mirror),
      required_field("fit", &R::fit),
  };
};

template <>
struct RecordTraits<records::LegacyDocument> {
  using R = records::LegacyDocument;
  static constexpr std::string_view name = "LegacyDocument";
  // The key "profiles" also occurs in ProfileDocument, but its elements here are LegacyCamera. A
  // current entry read through this table fails, because it has no "resolution" of its own, so the
  // layout has to be chosen before reading.
  static constexpr auto fields = std::tuple{
      required_field("selected_profile_id", &R::selected_profile_id),
      required_field("profiles", &R::profiles),
  };
};

// ---- phone reports ----------------------------------------------------------

inline bool no() { return false; }

template <>
struct RecordTraits<records::PhoneMetadata> {
  using R = records::PhoneMetadata;
  static constexpr std::string_view name = "PhoneMetadata";
  // Sizes and frame rate may be missing from a report, while the texts must be there even if
  // empty. A report without the three audio flags is still accepted and counts them as false.
  // Unlike the text of the same name in CameraConfig, frame_rate is a number here.
  static constexpr auto fields = std::tuple{
      required_field("camera_label", &R::camera_label),
      required_field("camera_mode", &R::camera_mode),
      required_field("device_id", &R::device_id),
      required_field("requested_resolution", &R::requested_resolution),
      optional_field("actual_width", &R::actual_width),
      optional_field("actual_height", &R::actual_height),
      required_field("actual_aspect_ratio", &R::actual_aspect_ratio),
      optional_field("frame_rate", &R::frame_rate),
      required_field("orientation", &R::orientation),
      defaulted_field("microphone_enabled", &R::microphone_enabled, &no),
      defaulted_field("system_audio_enabled", &R::system_audio_enabled, &no),
      defaulted_field("system_audio_available", &R::system_audio_available, &no),
  };
};

template <>
struct RecordTraits<records::CameraDeviceInfo> {
  using R = records::CameraDeviceInfo;
  static constexpr std::string_view name = "CameraDeviceInfo";
  static constexpr auto fields = std::tuple{
      required_field("device_id", &R::device_id),
      required_field("label", &R::label),
      required_field("kind", &R::kind),
  };
};

template <>
struct RecordTraits<records::CameraCapabilityRange> {
  using R = records::CameraCapabilityRange;
  static constexpr std::string_view name = "CameraCapabilityRange";
  // With every bound optional, an empty object is a valid range record and yields eight absent
  // values. A reader of the record must test each bound by itself, since a minimum can arrive
  // without its maximum.
  static constexpr auto fields = std::tuple{
      optional_field("width_min", &R::width_min),
      optional_field("width_max", &R::width_max),
      optional_field("height_min", &R::height_min),
      optional_field("height_max", &R::height_max),
      optional_field("frame_rate_min", &R::frame_rate_min),
      optional_field("frame_rate_max", &R::frame_rate_max),
      optional_field("zoom_min", &R::zoom_min),
      optional_field("zoom_max", &R::zoom_max),
  };
};

template <>
struct RecordTraits<records::ResolutionProbe> {
  using R = records::ResolutionProbe;
  static constexpr std::string_view name = "ResolutionProbe";
  // The error text is required whether or not the probe succeeded, so a successful one has to send
  // it too, for instance as an empty string. The measured size and rate may be left out.
  static constexpr auto fields = std::tuple{
      required_field("requested", &R::requested),
      required_field("success", &R::success),
      optional_field("actual_width", &R::actual_width),
      optional_field("actual_height", &R::actual_height),
      optional_field("actual_fps", &R::actual_fps),
      required_field("actual_aspect_ratio", &R::actual_aspect_ratio),
      required_field("error", &R::error),
  };
};

template <>
struct RecordTraits<records::PhoneCapabilities> {
  using R = records::PhoneCapabilities;
  static constexpr std::string_view name = "PhoneCapabilities";
  // Both lists must be present but may be empty. A missing "ranges" differs from an empty object:
  // the first leaves the member absent, the second gives a record whose bounds are absent.
  static constexpr auto fields = std::tuple{
      required_field("cameras", &R::cameras),
      required_field("active_device_id", &R::active_device_id),
      required_field("active_label", &R::active_label),
      optional_field("ranges", &R::ranges),
      required_field("resolution_results", &R::resolution_results),
  };
};

// ---- signaling ----------------------------------------------------------------

template <>
struct RecordTraits<records::WebRtcDescription> {
  using R = records::WebRtcDescription;
  static constexpr std::string_view name = "WebRtcDescription";
  static constexpr auto fields = std::tuple{
      required_field("type", &R::type),
      required_field("sdp", &R::sdp),
  };
};

template <>
struct RecordTraits<records::IceCandidate> {
  using R = records::IceCandidate;
  static constexpr std::string_view name = "IceCandidate";
  // The candidate is wrapped in an object under its key.
  static constexpr auto fields = std::tuple{required_field("candidate", &R::candidate)};
};

template <>
struct RecordTraits<records::PhoneClientEvent> {
  using R = records::PhoneClientEvent;
  static constexpr std::string_view name = "PhoneClientEvent";
  // Both keys are required, so an event without further detail still has to send "detail".
  static constexpr auto fields = std::tuple{
      required_field("phase", &R::phase),
      required_field("detail", &R::detail),
  };
};

template <>
struct RecordTraits<records::ReceiverEvent> {
  using R = records::ReceiverEvent;
  static constexpr std::string_view name = "ReceiverEvent";
  static constexpr auto fields = std::tuple{required_field("event", &R::event)};
};

template <>
struct RecordTraits<records::DesiredCameraSettingsUpdate> {
  using R = records::DesiredCameraSettingsUpdate;
  static constexpr std::string_view name = "DesiredCameraSettingsUpdate";
  // Every key is optional, so a request can name just the settings it changes, and an empty object
  // passes. Absence has to stay distinct from false and 0: a missing "microphone_enabled" says
  // nothing about the microphone, whereas false is a value.
  static constexpr auto fields = std::tuple{
      optional_field("resolution", &R::resolution),
      optional_field("frame_rate", &R::frame_rate),
      optional_field("microphone_enabled", &R::microphone_enabled),
      optional_field("system_audio_enabled", &R::system_audio_enabled),
      optional_field("background_mode", &R::background_mode),
      optional_field("background_color", &R::background_color),
      optional_field("background_blur", &R::background_blur),
      optional_field("beauty_strength", &R::beauty_strength),
      optional_field("avatar_id", &R::avatar_id),
      optional_field("max_width", &R::max_width),
      optional_field("max_height", &R::max_height),
  };
};

// Records below are only written; presence plays no part.

template <>
struct RecordTraits<records::DesiredCameraSettings> {
  using R = records::DesiredCameraSettings;
  static constexpr std::string_view name = "DesiredCameraSettings";
  // The same eleven keys in the same order as the update record above, so a new setting belongs in
  // both tables. Only max_width and max_height are marked optional here.
  static constexpr auto fields = std::tuple{
      required_field("resolution", &R::resolution),
      required_field("frame_rate", &R::frame_rate),
      required_field("microphone_enabled", &R::microphone_enabled),
      required_field("system_audio_enabled", &R::system_audio_enabled),
      required_field("background_mode", &R::background_mode),
      required_field("background_color", &R::background_color),
      required_field("background_blur", &R::background_blur),
      required_field("beauty_strength", &R::beauty_strength),
      required_field("avatar_id", &R::avatar_id),
      optional_field("max_width", &R::max_width),
      optional_field("max_height", &R::max_height),
  };
};

template <>
struct RecordTraits<records::ReceiverSummary> {
  using R = records::ReceiverSummary;
  static constexpr std::string_view name = "ReceiverSummary";
  // Reports whether an offer and an answer exist and how many ICE entries there are, not their
  // contents.
  static constexpr auto fields = std::tuple{
      required_field("id", &R::id),
      required_field("label", &R::label),
      required_field("priority", &R::priority),
      required_field("has_offer", &R::has_offer),
      required_field("has_answer", &R::has_answer),
      required_field("phone_ice_count", &R::phone_ice_count),
      required_field("receiver_ice_count", &R::receiver_ice_count),
  };
};

template <>
struct RecordTraits<records::DeviceStatus> {
  using R = records::DeviceStatus;
  static constexpr std::string_view name = "DeviceStatus";
  // The nested records are written by their own tables, so a key changed in one of those also
  // changes this answer. Metadata and capabilities are optional, which allows a status for a
  // device that has reported neither.
  static constexpr auto fields = std::tuple{
      required_field("device_id", &R::device_id),
      required_field("phone_connected", &R::phone_connected),
      optional_field("phone_metadata", &R::phone_metadata),
      optional_field("phone_capabilities", &R::phone_capabilities),
      required_field("desired_settings", &R::desired_settings),
      required_field("receivers", &R::receivers),
      required_field("last_event", &R::last_event),
  };
};

// ---- administration and page forms --------------------------------------------

template <>
struct RecordTraits<records::PasswordRequest> {
  using R = records::PasswordRequest;
  static constexpr std::string_view name = "PasswordRequest";
  // An empty password passes this table, which asks only that the key be present.
  static constexpr auto fields = std::tuple{required_field("password", &R::password)};
};

template <>
struct RecordTraits<records::ProfileDisplaySettings> {
  using R = records::ProfileDisplaySettings;
  static constexpr std::string_view name = "ProfileDisplaySettings";
  // All three keys must come together; a request cannot change one and leave out the rest.
  static constexpr auto fields = std::tuple{
      required_field("rotate", &R::rotate),
      required_field("mirror", &R::mirror),
      required_field("fit", &R::fit),
  };
};

template <>
struct RecordTraits<records::SettingsView> {
  using R = records::SettingsView;
  static constexpr std::string_view name = "SettingsView";
  // The first four keys are optional because they may be unset, while the ports in use, the
  // default ports and the password flag have a value in every view.
  static constexpr auto fields = std::tuple{
      optional_field("http_port", &R::http_port),
      optional_field("https_port", &R::https_port),
      optional_field("profile_file", &R::profile_file),
      optional_field("language", &R::language),
      required_field("http_active_port", &R::http_active_port),
      required_field("https_active_port", &R::https_active_port),
      required_field("http_default_port", &R::http_default_port),
      required_field("https_default_port", &R::https_default_port),
      required_field("password_configured", &R::password_configured),
  };
};

template <>
struct RecordTraits<records::PairingStatus> {
  using R = records::PairingStatus;
  static constexpr std::string_view name = "PairingStatus";
  // The answer is an object with one flag, so keys can be added later without changing its shape.
  static constexpr auto fields = std::tuple{required_field("paired", &R::paired)};
};

}  // namespace velto::json
