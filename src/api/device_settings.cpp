#include "api/device_settings.hpp"

#include <optional>
#include <string>

#include "api/access.hpp"
#include "api/relay_reply.hpp"
#include "http/extract.hpp"
#include "ids/ids.hpp"
#include "log/log.hpp"
#include "profile/profile_store.hpp"
#include "records/signaling.hpp"
#include "signaling/session.hpp"

namespace velto::api {
namespace {

using http::Headers;
using http::Json;
using http::PathParams;
using http::Response;
using StatePtr = std::shared_ptr<state::AppState>;

// The frame rates a phone is asked for; the GET answers any other as "30".
bool is_accepted_frame_rate(std::string_view frame_rate) {
  return frame_rate.empty() || frame_rate == "auto" || frame_rate == "15" || frame_rate == "30" ||
         frame_rate == "60";
}

// Every field the update gives replaces the current one.
void merge_settings_update(records::DesiredCameraSettings& settings,
                           const records::DesiredCameraSettingsUpdate& update) {
  if (update.resolution) settings.resolution = *update.resolution;
  if (update.frame_rate) settings.frame_rate = *update.frame_rate;
  if (update.microphone_enabled) settings.microphone_enabled = *update.microphone_enabled;
  if (update.system_audio_enabled) settings.system_audio_enabled = *update.system_audio_enabled;
  if (update.background_mode) settings.background_mode = *update.background_mode;
  if (update.background_color) settings.background_color = *update.background_color;
  if (update.background_blur) settings.background_blur = *update.background_blur;
  if (update.beauty_strength) settings.beauty_strength = *update.beauty_strength;
  if (update.avatar_id) settings.avatar_id = *update.avatar_id;
  if (update.max_width) settings.max_width = *update.max_width;
  if (update.max_height) settings.max_height = *update.max_height;
}

// Who asks, as the relay needs it: the administrator's changes keep their
// session for good; the owner's requests say the phone is still there.
std::optional<signaling::Standing> standing_of(const state::AppState& state, const Headers& headers,
                                               std::string_view device_id) {
  if (has_admin_session(state, headers)) return signaling::Standing::administrator;
  if (check_owner(state, headers, device_id)) return signaling::Standing::verified;
  return std::nullopt;
}

// What a phone is told: beauty and avatar effects are not offered.
records::DesiredCameraSettings as_answered(records::DesiredCameraSettings settings) {
  if (!is_accepted_frame_rate(settings.frame_rate)) settings.frame_rate = "30";
  settings.beauty_strength = 0;
  settings.avatar_id = "none";
  return settings;
}

// A profile write that failed, now or when the deferred write came.
profile::DeferredFailure warn_unpersisted(std::string_view message) {
  return [message](const Error& error) {
    log::emit_limited(log::Level::warn, log::web, message, {log::error_field(error), log::cause_field(error)});
  };
}

// Only the fields the request gave go into the profile: the relay may hold
// defaults for fields it was never told (a fresh or reset session), and
// those must not replace what the profile stored. The profile takes them
// in memory at once and writes its file at most once a second, so that a
// client repeating its settings cannot keep the disk busy; the relay
// holds what the answer promises.
void write_through_to_profile(const state::AppState& state, const std::string& camera_id,
                              const records::DesiredCameraSettingsUpdate& update) {
  constexpr std::string_view resolution_failed = "failed to persist profile resolution";
  constexpr std::string_view filters_failed = "failed to persist profile filters";
  auto resolution = profile::update_camera_resolution(state.profiles, camera_id, update.resolution, update.frame_rate,
                                                      warn_unpersisted(resolution_failed));
  if (!resolution) warn_unpersisted(resolution_failed)(resolution.error());
  profile::CameraFiltersChange filters{update.background_mode, update.background_color, update.background_blur,
                                       std::nullopt, std::nullopt};
  // Beauty and avatar effects are not offered: stored as the relay keeps them.
  if (update.beauty_strength) filters.beauty_strength = 0;
  if (update.avatar_id) filters.avatar_id = "none";
  auto stored = profile::update_camera_filters(state.profiles, camera_id, filters, warn_unpersisted(filters_failed));
  if (!stored) warn_unpersisted(filters_failed)(stored.error());
}

Response get_settings(const StatePtr& state, const PathParams& path, const Headers& headers) {
  auto id = path.get("device_id");
  auto standing = standing_of(*state, headers, id);
  if (!standing) return Response::status_only(401);
  auto settings = state->signaling->desired_settings(ids::sanitize_id(id), *standing);
  if (!settings) return relay_failure(settings.error());
  return json_reply(records::write_desired_camera_settings(as_answered(std::move(*settings))));
}

Response post_settings(const StatePtr& state, const PathParams& path, const Headers& headers,
                       const records::DesiredCameraSettingsUpdate& update) {
  auto id = path.get("device_id");
  auto standing = standing_of(*state, headers, id);
  if (!standing) return Response::status_only(401);
  std::string key = ids::sanitize_id(id);

  // Only a frame rate the request sends is judged: one stored earlier (from
  // an imported profile, say) must not block a change of another field.
  if (update.frame_rate && !is_accepted_frame_rate(*update.frame_rate)) return Response::status_only(403);
  if (!signaling::fits_relay(update)) return Response::status_only(413);
  // Merge and store in one hold of the relay's lock, so that two concurrent
  // changes cannot lose each other's fields.
  auto stored = state->signaling->update_desired_settings(key, *standing, [&](records::DesiredCameraSettings& settings) {
    merge_settings_update(settings, update);
    settings.beauty_strength = 0;
    settings.avatar_id = "none";
    return true;
  });
  if (!stored) return relay_failure(stored.error());
  const records::DesiredCameraSettings& now = stored->value();  // the change above never refuses

  // A screen or avatar source keeps its settings in the relay only.
  if (key == ids::base_device_id(id)) write_through_to_profile(*state, key, update);

  // An owner may be anyone who claimed a new id.
  log::emit_limited(log::Level::info, log::web, "camera settings requested",
                    {{"device_id", key}, log::shown("microphone_enabled", now.microphone_enabled ? "true" : "false")});
  return Response::status_only(204);
}

}  // namespace

void bind_device_settings_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  handlers.bind("get_device_settings", http::handler([state](PathParams path, const Headers& headers) {
                  return get_settings(state, path, headers);
                }));
  handlers.bind("post_device_settings",
                http::handler([state](PathParams path, const Headers& headers,
                                      Json<records::parse_desired_camera_settings_update_body> body) {
                  return post_settings(state, path, headers, body.value);
                }));
}

}  // namespace velto::api
