/*
 * Changes the camera list of a profile for the administrator. Each handler checks the admin
 * session, makes one call into the profile store and turns its result into an answer: a store
 * error goes to store_failure, an empty result becomes 404, and success returns a profile
 * document. Delete and select go on to touch live state once the store has changed: delete calls
 * unnamed_sources_ended, select hands the camera's settings to the signaling relay. The bound
 * route handlers share ownership of the state.
 */
#include "api/cameras.hpp"

#include <utility>

#include "api/access.hpp"
#include "api/answers.hpp"
#include "api/profiles.hpp"
#include "api/selection.hpp"
#include "api/standing.hpp"
#include "http/extract.hpp"
#include "profile/profile_store.hpp"

namespace velto::api {

// The source check comes before the save, so a refused camera leaves the profile as it was. It
// reads `body` as a list of one, which is why the move into the store has to come after it.
http::Response post_profiles_cameras(const state::AppState& state, const http::Headers& headers,
                                     std::string_view profile_id, records::CameraConfig body) {
  if (!has_admin_session(state, headers)) return status(401);
  if (auto refused = refuse_unclaimable_sources({&body, 1})) return std::move(*refused);
  auto saved = profile::save_camera(state.profiles, profile_id, std::move(body));
  if (!saved) return store_failure("failed to save camera", saved.error());
  // The result has two layers: the outer one fails when the store does, the inner one is empty
  // when there was nothing to save into.
  if (!*saved) return status(404);
  return document_answer(**saved);
}

http::Response delete_profiles_cameras(const state::AppState& state, const http::Headers& headers,
                                       std::string_view profile_id, std::string_view camera_id) {
  if (!has_admin_session(state, headers)) return status(401);
  auto outcome = profile::delete_camera(state.profiles, profile_id, camera_id);
  if (!outcome) return store_failure("failed to delete camera", outcome.error());
  switch (*outcome) {
    case profile::CameraDeleteOutcome::not_removed:
      return status(400);
    case profile::CameraDeleteOutcome::profile_unknown:
      return status(404);
    case profile::CameraDeleteOutcome::removed:
      break;
  }
  // Reached only after a removal. The call gets no camera id, so it has to follow the delete, when
  // the store no longer names the source.
  unnamed_sources_ended(state);
  return current_document(state);
}

http::Response post_profiles_cameras_select(const state::AppState& state, const http::Headers& headers,
                                            std::string_view profile_id, std::string_view camera_id) {
  if (!has_admin_session(state, headers)) return status(401);
  {
    // Held over both the store's change and the relay's, so that two selects at once cannot leave
    // the profile on one camera and the relay with the settings of the other. The block ends it
    // before the answer is built.
    auto turn = selection_turn();
    auto selected = profile::select_camera(state.profiles, profile_id, camera_id);
    if (!selected) return store_failure("failed to select camera", selected.error());
    if (!*selected) return status(404);
    // The settings and the id both come from the camera the store returned, not from the request's
    // path.
    or_fault(state.signaling->set_desired_settings((*selected)->id, records::desired_settings_from_camera(**selected)));
  }
  return current_document(state);
}

http::Response post_profiles_cameras_display(const state::AppState& state, const http::Headers& headers,
                                             std::string_view profile_id, std::string_view camera_id,
                                             const records::ProfileDisplaySettings& body) {
  if (!has_admin_session(state, headers)) return status(401);
  // Only the profile changes here: the relay is not told of display settings.
  auto updated = profile::update_camera_display(state.profiles, profile_id, camera_id, body);
  if (!updated) return store_failure("failed to update profile display settings", updated.error());
  if (!*updated) return status(404);
  return current_document(state);
}

void bind_camera_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  handlers.bind("post_profiles_cameras",
                http::handler([state](http::PathParams path, const http::Headers& headers,
                                      http::Json<records::parse_camera_config_body> body) {
                  return post_profiles_cameras(*state, headers, path.get("profile_id"), std::move(body.value));
                }));
  handlers.bind("delete_profiles_cameras",
                http::handler([state](const http::Headers& headers, http::PathParams path) {
                  return delete_profiles_cameras(*state, headers, path.get("profile_id"), path.get("camera_id"));
                }));
  handlers.bind("post_profiles_cameras_select",
                http::handler([state](const http::Headers& headers, http::PathParams path) {
                  return post_profiles_cameras_select(*state, headers, path.get("profile_id"),
                                                      path.get("camera_id"));
                }));
  handlers.bind("post_profiles_cameras_display",
                http::handler([state](http::PathParams path, const http::Headers& headers,
                                      http::Json<records::parse_profile_display_settings_body> body) {
                  return post_profiles_cameras_display(*state, headers, path.get("profile_id"),
                                                       path.get("camera_id"), *body);
                }));
}

}  // namespace velto::api
