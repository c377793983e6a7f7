/*
 * Decodes a profiles document from either of two layouts and brings its values into fixed sets.
 * Both branches of decode_profile_document end in normalize_document, which hands each profile to
 * normalize_profile, which in turn hands each camera to normalize_camera. Ids are settled before
 * the selections that refer to them, and a missing default profile or camera is filled in on the
 * way. Nothing is shared between calls; the store runs the same functions over its edits, so a
 * loaded and an edited document obey the same rules.
 */
#include "profile/normalize.hpp"

#include <algorithm>
#include <cstdint>

#include "ids/ids.hpp"

namespace velto::profile {
namespace {

// Display name for the profile whose id is "default"; normalize_camera also looks for it on a
// camera.
constexpr std::string_view default_name = "defaultProfile";

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Names arrive as valid UTF-8 (the JSON reader checks it).
bool is_blank(std::string_view text) {
  // Decodes one code point per round and stops at the first that is not a space, so an empty text
  // counts as blank.
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0x41 means 1, 0xC2 means 2, 0xE3 means 3 and 0xF0
    // means 4.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut short by the end counts as not blank, and the loop below stays inside the
    // text.
    if (i + length > text.size()) return false;
    // The shifted mask keeps the payload bits of the lead byte. For U+3000, bytes E3 80 80, it is
    // 0x7F >> 3 = 0x0F, so c starts at 3, then becomes 0xC0 and finally 0x3000.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_unicode_space(c)) return false;
    i += length;
  }
  return true;
}

// An id made of separators alone leaves an empty slug and becomes "default", possibly next to
// another entry of that id.
std::string slug_or_default(std::string_view id) {
  std::string slug = profile_slug(id);
  return slug.empty() ? default_id() : slug;
}

}  // namespace

// The layout test picks one reader and that choice is final: a document that passes the test but
// fails to read is not tried as the older layout.
std::expected<ProfileDocument, json::ReadError> decode_profile_document(json::Value document) {
  if (records::is_current_profile_layout(document)) {
    auto current = records::read_profile_document_value(std::move(document));
    if (!current) return std::unexpected(std::move(current.error()));
    normalize_document(*current);
    return std::move(*current);
  }
  auto legacy = records::read_legacy_document_value(std::move(document));
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  ProfileDocument migrated;
  migrated.version = 1;
  migrated.selected_profile_id = default_id();
  CameraProfileSet profile = default_profile();
  // What the older layout calls profiles are cameras here, so its selection becomes the camera
  // selection of the single profile made.
  profile.selected_camera_id = legacy->selected_profile_id;
  // Replaces the camera that default_profile put in; if the old list is empty, normalize_profile
  // adds one again.
  profile.cameras = migrate_legacy_cameras(legacy->profiles);
  migrated.profiles.push_back(std::move(profile));
  normalize_document(migrated);
  return migrated;
}

std::vector<CameraConfig> migrate_legacy_cameras(
    const std::vector<records::LegacyCamera>& cameras) {
  std::vector<CameraConfig> out;
  out.reserve(cameras.size());
  for (const auto& camera : cameras) out.push_back(migrate_legacy_camera(camera));
  return out;
}

CameraConfig migrate_legacy_camera(const records::LegacyCamera& camera) {
  CameraConfig out;
  out.id = camera.id;
  out.name = camera.name;
  out.resolution = camera.resolution;
  out.rotate = camera.rotate;
  out.mirror = camera.mirror;
  out.fit = camera.fit;
  out.frame_rate = "auto";
  // Empty mode and colour are not final: the normalize_document call that ends the migration makes
  // them "none" and "#00ff00".
  out.background_mode = "";
  out.background_color = "";
  out.background_blur = 12;
  out.beauty_strength = 0;
  out.avatar_id = "none";
  return out;
}

void normalize_document(ProfileDocument& document) {
  document.version = 1;
  // Profiles go first because slugs can change their ids, and both checks below compare the final
  // ones.
  for (auto& profile : document.profiles) profile = normalize_profile(std::move(profile));
  auto has_id = [&](std::string_view id) {
    return std::any_of(document.profiles.begin(), document.profiles.end(),
                       [&](const auto& p) { return p.id == id; });
  };
  if (!has_id(default_id())) document.profiles.insert(document.profiles.begin(), default_profile());
  // Must follow the insertion above, so that the fallback id names an existing profile.
  if (!has_id(document.selected_profile_id)) document.selected_profile_id = default_id();
}

CameraProfileSet normalize_profile(CameraProfileSet profile) {
  // Settled first, since the name rule below depends on the final id.
  profile.id = slug_or_default(profile.id);
  if (is_blank(profile.name)) {
    profile.name = profile.id == default_id() ? std::string(default_name) : profile.id;
  }
  for (auto& camera : profile.cameras) camera = normalize_camera(std::move(camera));
  if (profile.cameras.empty()) profile.cameras.push_back(default_camera());
  // Tested only after the cameras have their final ids and an empty list has been filled, so
  // front() below exists.
  bool selected_exists =
      std::any_of(profile.cameras.begin(), profile.cameras.end(),
                  [&](const auto& c) { return c.id == profile.selected_camera_id; });
  if (!selected_exists) profile.selected_camera_id = profile.cameras.front().id;
  return profile;
}

CameraConfig normalize_camera(CameraConfig camera) {
  camera.id = slug_or_default(camera.id);
  if (camera.id == default_id() && camera.name == default_name) camera.name = default_id();
  if (is_blank(camera.name)) camera.name = camera.id;
  if (camera.resolution == "1080x1080") camera.resolution = "1920x1080";
  camera.resolution = bounded_resolution(camera.resolution);
  camera.rotate = normalize_rotate(camera.rotate);
  camera.mirror = normalize_mirror(camera.mirror);
  camera.fit = normalize_fit(camera.fit);
  camera.background_mode = normalize_background_mode(camera.background_mode);
  camera.background_color = normalize_background_color(camera.background_color);
  // The fields are unsigned, so only the upper end needs a limit: 45 becomes 30.
  camera.background_blur = std::min(camera.background_blur, max_background_blur);
  camera.beauty_strength = std::min(camera.beauty_strength, max_beauty_strength);
  camera.avatar_id = normalize_avatar(camera.avatar_id);
  return camera;
}

std::string bounded_resolution(std::string_view resolution) {
  return resolution.size() <= records::max_resolution_bytes ? std::string(resolution) : std::string();
}

std::string normalize_rotate(std::string_view rotate) {
  return is_one_of(rotate, {"90", "180", "270"}) ? std::string(rotate) : "0";
}

std::string normalize_mirror(std::string_view mirror) {
  return is_one_of(mirror, {"h", "v"}) ? std::string(mirror) : "none";
}

std::string normalize_fit(std::string_view fit) {
  return fit == "cover" || fit == "real" ? std::string(fit) : "contain";
}

std::string normalize_background_mode(std::string_view mode) {
  return is_one_of(mode, {"blur", "image", "chroma"}) ? std::string(mode) : "none";
}

std::string normalize_background_color(std::string_view color) {
  // Short forms are not expanded: "#0f0" has four characters and gives the default.
  if (color.size() != 7 || color[0] != '#') return "#00ff00";
  std::string out = "#";
  for (char c : color.substr(1)) {
    if (c >= '0' && c <= '9') {
      out.push_back(c);
    } else if (c >= 'a' && c <= 'f') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'F') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      return "#00ff00";
    }
  }
  return out;
}

std::string normalize_avatar(std::string_view avatar) {
  return is_one_of(avatar, {"male", "female"}) ? std::string(avatar) : "none";
}

std::string profile_slug(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  ids::map_id_chars(text, mapped);  // the same character rule; "-" stays a separator
  std::string slug;
  slug.reserve(mapped.size());
  for (char c : mapped) {
    // Writing "-" only after another character drops leading separators and merges runs:
    // "--front--door-" becomes "front-door-" here.
    if (c != '-') {
      slug.push_back(c);
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  // Runs are already merged, so at most one "-" can be left at the end.
  if (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

ProfileDocument default_document() {
  ProfileDocument document;
  document.version = 1;
  document.selected_profile_id = default_id();
  document.profiles.push_back(default_profile());
  return document;
}

CameraProfileSet default_profile() {
  CameraProfileSet profile;
  profile.id = default_id();
  profile.name = std::string(default_name);
  profile.selected_camera_id = default_id();
  profile.cameras.push_back(default_camera());
  return profile;
}

// These values already meet the rules of normalize_camera, which returns such a camera unchanged.
CameraConfig default_camera() {
  CameraConfig camera;
  camera.id = default_id();
  camera.name = default_id();
  camera.resolution = "";
  camera.frame_rate = "auto";
  camera.rotate = "0";
  camera.mirror = "none";
  camera.fit = "contain";
  camera.background_mode = "none";
  camera.background_color = "#00ff00";
  camera.background_blur = 12;
  camera.beauty_strength = 0;
  camera.avatar_id = "none";
  return camera;
}

std::string default_id() {
  return "default";
}

}  // namespace velto::profile
