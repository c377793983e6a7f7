// profiles.json in its current layout, and the older layout it replaced.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/read_error.hpp"
#include "json/value.hpp"
#include "records/camera_config.hpp"

namespace velto::records {

struct CameraProfileSet {
  std::string id;
  std::string name;
  std::string selected_camera_id;
  std::vector<CameraConfig> cameras;

  friend bool operator==(const CameraProfileSet&, const CameraProfileSet&) = default;
};

struct ProfileDocument {
  std::uint16_t version = 1;
  std::string selected_profile_id;
  std::vector<CameraProfileSet> profiles;

  friend bool operator==(const ProfileDocument&, const ProfileDocument&) = default;
};

// One entry of the older layout: a flat camera configuration.
struct LegacyCamera {
  std::string id;
  std::string name;
  std::string resolution;
  std::string rotate;
  std::string mirror;
  std::string fit;

  friend bool operator==(const LegacyCamera&, const LegacyCamera&) = default;
};

struct LegacyDocument {
  std::string selected_profile_id;
  std::vector<LegacyCamera> profiles;

  friend bool operator==(const LegacyDocument&, const LegacyDocument&) = default;
};

// True when a parsed profiles document is in the current layout: an object
// whose "profiles" is a non-empty array whose first element is an object
// with the key "cameras". Everything else is the older layout.
bool is_current_profile_layout(const json::Value& document);

// Readers of a parsed document (file or import body); errors carry neither
// position nor key path. Neither applies the layout test.
std::expected<ProfileDocument, json::ReadError> read_profile_document_value(json::Value document);
std::expected<LegacyDocument, json::ReadError> read_legacy_document_value(json::Value document);

// The body of POST /api/profiles: one profile, with key paths.
std::expected<CameraProfileSet, json::ReadError> parse_camera_profile_set_body(std::string_view body);

// profiles.json and the export download.
std::string write_profile_document_pretty(const ProfileDocument& document);
// The 200 answers of the profile and camera source endpoints.
std::string write_profile_document_compact(const ProfileDocument& document);

}  // namespace velto::records
