// The fixed shape of every profiles document the system keeps: the layout
// test, the migration of the older layout, and the value rules.
//
// A normalised document has version 1, a profile "default", every profile at
// least one camera, both selections naming existing entries, slug ids,
// non-blank names and every camera value in its set. Ids are not made unique:
// lookups take the first match.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/read_error.hpp"
#include "json/value.hpp"
#include "records/camera_config.hpp"
#include "records/profiles.hpp"

namespace velto::profile {

using records::CameraConfig;
using records::CameraProfileSet;
using records::ProfileDocument;

// Current layout when it passes the layout test, else the older layout;
// the reader's error of the chosen layout, unchanged, on failure.
std::expected<ProfileDocument, json::ReadError> decode_profile_document(json::Value document);

std::vector<CameraConfig> migrate_legacy_cameras(const std::vector<records::LegacyCamera>& cameras);
CameraConfig migrate_legacy_camera(const records::LegacyCamera& camera);

void normalize_document(ProfileDocument& document);
CameraProfileSet normalize_profile(CameraProfileSet profile);
CameraConfig normalize_camera(CameraConfig camera);

// No size is checked, but one longer than records::max_resolution_bytes
// is no size a camera has: it becomes "" (none chosen).
std::string bounded_resolution(std::string_view resolution);
std::string normalize_rotate(std::string_view rotate);  // "90", "180", "270", else "0"
std::string normalize_mirror(std::string_view mirror);  // "h", "v", else "none"
std::string normalize_fit(std::string_view fit);        // "cover", "real", else "contain"
std::string normalize_background_mode(
    std::string_view mode);  // "blur", "image", "chroma", else "none"
std::string normalize_background_color(
    std::string_view color);                            // "#rrggbb" lowered, else "#00ff00"
std::string normalize_avatar(std::string_view avatar);  // "male", "female", else "none"

inline constexpr std::uint8_t max_background_blur = 30;
inline constexpr std::uint8_t max_beauty_strength = 100;

// ASCII letters, digits and "_" kept; every other character is a separator;
// pieces joined by single "-". May be empty.
std::string profile_slug(std::string_view text);

ProfileDocument default_document();
CameraProfileSet default_profile();
CameraConfig default_camera();
std::string default_id();

}  // namespace velto::profile
