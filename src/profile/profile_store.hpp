// The profile store: profiles.json and the one ProfileDocument behind it.
//
// Every change is one writer turn: it works on a copy, writes the whole
// document atomically and only then puts the copy in place, so file and
// memory agree after every call; a failed write changes neither. The
// device-settings changes are the exception: phones and the dashboard send
// them at will, so memory takes them at once and the file follows within
// deferred_profile_write_interval, with any other change, `flush_profiles`
// or the release of the last store copy (a kill loses at most that last
// interval of them). Readers
// copy under a short lock and never wait for a write. Ids are compared
// exactly and a lookup takes the first match.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/error.hpp"
#include "json/value.hpp"
#include "profile/normalize.hpp"
#include "records/admin_forms.hpp"

namespace velto::profile {

inline constexpr std::string_view poisoned_message = "profile store mutex poisoned";

struct ProfileRecord;  // the shared, locked document

struct SourceIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using SourceIds = std::unordered_set<std::string, SourceIdHash, std::equal_to<>>;

inline constexpr std::chrono::milliseconds deferred_profile_write_interval{1000};
// Told of each failed try of a deferred write (on the writer's thread); the
// change stays in memory and the write is tried again, backing off.
using DeferredFailure = std::function<void(const Error&)>;

struct ProfileStore {
  std::filesystem::path path;
  std::shared_ptr<ProfileRecord> record;
};

enum class CameraDeleteOutcome { removed, not_removed, profile_unknown };

// The given file, else $XDG_CONFIG_HOME/Velto/profiles.json; the normalised
// document is written back at once (a missing file is created), unless the
// file holds exactly that already. Deferred changes reach the file at most
// once per `write_interval`.
Result<ProfileStore> load_profile_store(std::optional<std::filesystem::path> profile_file,
                                        std::chrono::milliseconds write_interval = deferred_profile_write_interval);

// Creates the folder and replaces the file with the document's pretty form.
Result<void> persist_profiles(const std::filesystem::path& path, const ProfileDocument& document);
Result<void> save_profiles(const ProfileStore& store);
// Writes what deferred changes left unwritten now; nothing when there is none.
Result<void> flush_profiles(const ProfileStore& store);

Result<ProfileDocument> profiles_snapshot(const ProfileStore& store);

// Whether a camera of any profile has this id: a source the PC asks phones
// for, whose claims and relay places come before made-up ids. Reads a copy
// published with every change and takes no lock, so other stores may ask
// while they hold their own.
bool names_source(const ProfileStore& store, std::string_view device_id);
// Another value whenever what names_source answers may have changed.
std::shared_ptr<const void> source_ids_generation(const ProfileStore& store);
// The selected camera of the selected profile (first entries as fallbacks).
Result<std::optional<CameraConfig>> selected_camera(const ProfileStore& store);

// A document in either layout; a decoding error changes nothing.
Result<ProfileDocument> import_profiles(const ProfileStore& store, json::Value document);

Result<std::optional<CameraProfileSet>> select_profile(const ProfileStore& store,
                                                       std::string_view profile_id);
Result<ProfileDocument> save_profile(const ProfileStore& store, CameraProfileSet profile);
// False for "default" and for an unknown id.
Result<bool> delete_profile(const ProfileStore& store, std::string_view profile_id);

Result<std::optional<CameraConfig>> select_camera(const ProfileStore& store,
                                                  std::string_view profile_id,
                                                  std::string_view camera_id);
// None when the profile is unknown.
Result<std::optional<ProfileDocument>> save_camera(const ProfileStore& store,
                                                   std::string_view profile_id,
                                                   CameraConfig camera);
Result<CameraDeleteOutcome> delete_camera(const ProfileStore& store, std::string_view profile_id,
                                          std::string_view camera_id);
Result<std::optional<CameraConfig>> update_camera_display(
    const ProfileStore& store, std::string_view profile_id, std::string_view camera_id,
    const records::ProfileDisplaySettings& display);

// The effect fields a change gives; those it leaves out keep their stored values.
struct CameraFiltersChange {
  std::optional<std::string> background_mode;
  std::optional<std::string> background_color;
  std::optional<std::uint8_t> background_blur;
  std::optional<std::uint8_t> beauty_strength;
  std::optional<std::string> avatar_id;
};

// These two change a camera of the selected profile only, and only in the
// fields given; a change that gives none writes nothing and answers the camera.
// Deferred changes: they are in memory (and seen by every read) on return.
Result<std::optional<CameraConfig>> update_camera_filters(const ProfileStore& store, std::string_view camera_id,
                                                          const CameraFiltersChange& change,
                                                          DeferredFailure on_failure = {});
Result<std::optional<CameraConfig>> update_camera_resolution(const ProfileStore& store,
                                                             std::string_view camera_id,
                                                             std::optional<std::string_view> resolution,
                                                             std::optional<std::string_view> frame_rate,
                                                             DeferredFailure on_failure = {});

}  // namespace velto::profile
