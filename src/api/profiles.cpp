/*
 * Serves the profiles document to the dashboard. Each handler demands an administrator session
 * first, then works on the profile store, and all but the export answer with the whole document.
 * Import, save and delete call unnamed_sources_ended once the store has taken the change;
 * selecting instead passes the chosen camera's settings on to the relay. A change the store fails
 * to make is logged and answered through store_failure, while snapshots and the relay update go
 * through or_fault.
 */
#include "api/profiles.hpp"

#include <utility>

#include "api/access.hpp"
#include "api/answers.hpp"
#include "api/selection.hpp"
#include "api/standing.hpp"
#include "http/extract.hpp"
#include "json/parse.hpp"
#include "log/log.hpp"
#include "profile/normalize.hpp"
#include "profile/profile_store.hpp"

namespace velto::api {

http::Response get_profiles(const state::AppState& state, const http::Headers& headers) {
  if (!has_admin_session(state, headers)) return status(401);
  return current_document(state);
}

http::Response post_profiles_import(const state::AppState& state, const http::Headers& headers,
                                    json::Value body) {
  if (!has_admin_session(state, headers)) return status(401);
  // A value that is no profiles document is the client's fault; a file that
  // cannot be written afterwards is the server's.
  auto decoded = profile::decode_profile_document(body);
  // Decoding serves only to tell a bad document from a failed write. Its result is dropped and the
  // original body goes to the store, so the body must not be moved from before this point.
  if (!decoded) {
    log::error(log::web, "failed to import profiles", {{"error", decoded.error().to_string()}});
    return status(400);
  }
  // A source no phone could claim is taken as the store loads it at start
  // (and exports it): refusing it would make an export unimportable. The
  // dashboard marks such sources.
  auto imported = profile::import_profiles(state.profiles, std::move(body));
  // The body has been shown to decode by now, so an error here is answered with 500 rather than
  // 400.
  if (!imported) return store_failure("failed to import profiles", imported.error());
  unnamed_sources_ended(state);
  return document_answer(*imported);
}

http::Response get_profiles_export(const state::AppState& state, const http::Headers& headers) {
  if (!has_admin_session(state, headers)) return status(401);
  auto document = or_fault(profile::profiles_snapshot(state.profiles));
  // Uses the pretty writer, unlike the compact document of the other answers, because this text
  // ends up as a file.
  auto answer = http::Response::with_body(200, "application/json; charset=utf-8",
                                          records::write_profile_document_pretty(document));
  // Makes a browser save the answer under this name instead of displaying it.
  answer.headers.add("content-disposition", "attachment; filename=\"velto-profiles.json\"");
  return answer;
}

http::Response post_profiles(const state::AppState& state, const http::Headers& headers,
                             records::CameraProfileSet body) {
  if (!has_admin_session(state, headers)) return status(401);
  // Runs before the save, so one refused camera keeps the whole set out of the store. Import
  // deliberately has no such check.
  if (auto refused = refuse_unclaimable_sources(body.cameras)) return std::move(*refused);
  auto saved = profile::save_profile(state.profiles, std::move(body));
  if (!saved) return store_failure("failed to save profile", saved.error());
  unnamed_sources_ended(state);
  return document_answer(*saved);
}

http::Response delete_profiles(const state::AppState& state, const http::Headers& headers,
                               std::string_view profile_id) {
  if (!has_admin_session(state, headers)) return status(401);
  auto removed = profile::delete_profile(state.profiles, profile_id);
  if (!removed) return store_failure("failed to delete profile", removed.error());
  // False is no store failure, only a profile that was not removed, so nothing is logged and
  // unnamed_sources_ended is not called.
  if (!*removed) return status(400);
  unnamed_sources_ended(state);
  return current_document(state);
}

http::Response post_profiles_select(const state::AppState& state, const http::Headers& headers,
                                    std::string_view profile_id) {
  if (!has_admin_session(state, headers)) return status(401);
  {
    // Held until the end of the block, across both the store change and the relay update. The
    // document returned afterwards is read outside the turn and may already show a later
    // selection.
    auto turn = selection_turn();
    auto selected = profile::select_profile(state.profiles, profile_id);
    if (!selected) return store_failure("failed to select profile", selected.error());
    if (!*selected) return status(404);
    const auto& cameras = (*selected)->cameras;
    // A profile without cameras can still be selected; the relay's desired settings then stay as
    // they were.
    if (!cameras.empty()) {
      // The first camera is the fallback. With cameras a, b and c, a selected id of b stops the
      // loop at b, while an id that matches none leaves a. The pointer refers into selected, so it
      // must not be used beyond this block.
      const records::CameraConfig* camera = &cameras.front();
      for (const auto& c : cameras) {
        if (c.id == (*selected)->selected_camera_id) {
          camera = &c;
          break;
        }
      }
      or_fault(state.signaling->set_desired_settings(camera->id, records::desired_settings_from_camera(*camera)));
    }
  }
  return current_document(state);
}

void bind_profile_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  handlers.bind("get_profiles", http::handler([state](const http::Headers& headers) {
                  return get_profiles(*state, headers);
                }));
  // Accepts any JSON value; whether it is a profiles document is decided in post_profiles_import,
  // which also logs the refusal.
  handlers.bind("post_profiles_import",
                http::handler([state](const http::Headers& headers, http::Json<json::parse_json_body> body) {
                  return post_profiles_import(*state, headers, std::move(body.value));
                }));
  handlers.bind("get_profiles_export", http::handler([state](const http::Headers& headers) {
                  return get_profiles_export(*state, headers);
                }));
  handlers.bind("post_profiles", http::handler([state](const http::Headers& headers,
                                                       http::Json<records::parse_camera_profile_set_body> body) {
                  return post_profiles(*state, headers, std::move(body.value));
                }));
  handlers.bind("delete_profiles", http::handler([state](const http::Headers& headers, http::PathParams path) {
                  return delete_profiles(*state, headers, path.get("profile_id"));
                }));
  handlers.bind("post_profiles_select",
                http::handler([state](const http::Headers& headers, http::PathParams path) {
                  return post_profiles_select(*state, headers, path.get("profile_id"));
                }));
}

}  // namespace velto::api
