/*
 * Turns a fixed list of routes and a set of handlers bound by name into a Router. The table fixes
 * the method, path, lane, body limit and user of a route, while a module hands in a handler and
 * perhaps a gate under a name from the table. bind rejects a name that the table lacks or that is
 * already taken. build_router then walks the table once, copies what is bound into the router and
 * wraps the gates of administrator routes. Binding has to come first, since a later bind does not
 * reach a router already built.
 */
#include "http/route_table.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace velto::http {
namespace {

// A row that stops after its handler takes the defaults of RouteEntry: it runs on the worker,
// takes no body and is open to anyone.
constexpr Runs worker = Runs::on_worker;
constexpr Runs blocking = Runs::blocking;
constexpr Runs hashing = Runs::hashing;
// Rows are positional, so one that ends in admin has to spell out the lane and the limit before
// it, as in `worker, 0, admin`, even where both are the defaults.
constexpr Who admin = Who::administrator;

// Body limits, checked from a request's head and as its body arrives, so
// that no body is buffered past its route's limit (413). A route that reads
// no body takes none (the default): its handler runs without what was sent.
// The relay's routes take twice what the relay keeps of the value they carry
// (signaling/session.hpp), room for a client's escapes and spacing; between
// the two the relay answers 413 itself.
constexpr std::size_t KiB = 1024;
// 4096 bytes, shared by routes in all three lanes: the password forms hash, the device settings
// write a file and the client event stays on the worker. A change here moves all of them.
constexpr std::size_t small_form = 4 * KiB;      // a password, a phone's client event, desired camera settings
constexpr std::size_t event_line = 16 * KiB;     // a viewer's line, logged cut to 1 KiB
constexpr std::size_t settings_form = 16 * KiB;  // a profile file's path, the chosen adapters
constexpr std::size_t camera_form = 16 * KiB;    // one camera source or its display settings
// 65536 bytes, four times what a single camera may take through camera_form.
constexpr std::size_t profile_form = 64 * KiB;   // one profile with its cameras
// 131072 bytes for a value of which the relay keeps 64 KiB. A body of 100 KiB passes this limit
// and is left for the relay to judge, while one of 130 KiB is refused without reaching it.
constexpr std::size_t description = 2 * 64 * KiB;
// The result, 4096 bytes, equals small_form, but this one follows the relay's 2 KiB and has to
// move with it.
constexpr std::size_t candidate = 2 * 2 * KiB;
constexpr std::size_t metadata = 2 * 16 * KiB;
constexpr std::size_t capabilities = 2 * 32 * KiB;
// Follows max_body_bytes, which is also the default limit of Router::add, instead of a number of
// its own.
constexpr std::size_t profile_document = max_body_bytes;

// Registration order; dispatch does not depend on it (a literal segment
// always wins over a parameter), but `allow` lists a path's methods in it.
// The fourth column: handlers that hash a password run in the hashing lane,
// those that write a file in the blocking lane. The fifth: the route's body
// limit. The sixth: routes only the administrator may use, refused from the
// head (401) so that a stranger's body is neither read nor parsed.
constexpr std::array table{
    // clang-format off
    RouteEntry{"GET", "/", "get_dashboard"},
    RouteEntry{"GET", "/favicon.png", "get_app_icon_png"},
    RouteEntry{"GET", "/manual/index.html", "get_manual_index_html"},
    RouteEntry{"GET", "/manual/ja/index.html", "get_manual_ja_index_html"},
    RouteEntry{"GET", "/manual/terms.html", "get_manual_terms_html"},
    RouteEntry{"GET", "/manual/ja/terms.html", "get_manual_ja_terms_html"},
    RouteEntry{"GET", "/manual/third-party-licenses.html", "get_manual_third_party_licenses_html"},
    RouteEntry{"GET", "/manual/manual.css", "get_manual_manual_css"},
    RouteEntry{"GET", "/manual/manual.js", "get_manual_manual_js"},
    RouteEntry{"GET", "/manual/img/velto-icon.png", "get_app_icon_png"},
    RouteEntry{"GET", "/manual/img/velto-preview-connect.png", "get_manual_img_velto_preview_connect_png"},
    RouteEntry{"GET", "/manual/img/velto-preview-camera.png", "get_manual_img_velto_preview_camera_png"},
    RouteEntry{"GET", "/fonts/oleo-script-regular.ttf", "get_fonts_oleo_script_regular_ttf"},
    RouteEntry{"GET", "/fonts/oleo-script-bold.ttf", "get_fonts_oleo_script_bold_ttf"},
    RouteEntry{"GET", "/avatars/male.svg", "get_avatar_male_svg"},
    RouteEntry{"GET", "/avatars/female.svg", "get_avatar_female_svg"},
    RouteEntry{"GET", "/avatars/male-v2.png", "get_avatar_male_v2_png"},
    RouteEntry{"GET", "/avatars/female-v2.png", "get_avatar_female_v2_png"},
    RouteEntry{"GET", "/avatars/male-v3-base.png", "get_avatar_male_v3_base_png"},
    RouteEntry{"GET", "/avatars/male-v4-base.png", "get_avatar_male_v4_base_png"},
    RouteEntry{"GET", "/avatars/male-v5-base.png", "get_avatar_male_v5_base_png"},
    RouteEntry{"GET", "/avatars/female-v3-base.png", "get_avatar_female_v3_base_png"},
    RouteEntry{"GET", "/avatars/female-v4-base.png", "get_avatar_female_v4_base_png"},
    RouteEntry{"GET", "/avatars/male-v3-left-eye-closed.png", "get_avatar_male_v3_left_eye_closed_png"},
    RouteEntry{"GET", "/avatars/male-v3-right-eye-closed.png", "get_avatar_male_v3_right_eye_closed_png"},
    RouteEntry{"GET", "/avatars/male-v3-mouth-open.png", "get_avatar_male_v3_mouth_open_png"},
    RouteEntry{"GET", "/avatars/female-v3-left-eye-closed.png", "get_avatar_female_v3_left_eye_closed_png"},
    RouteEntry{"GET", "/avatars/female-v3-right-eye-closed.png", "get_avatar_female_v3_right_eye_closed_png"},
    RouteEntry{"GET", "/avatars/female-v3-mouth-open.png", "get_avatar_female_v3_mouth_open_png"},
    RouteEntry{"GET", "/avatars/male-v3-brow-worried.png", "get_avatar_male_v3_brow_worried_png"},
    RouteEntry{"GET", "/avatars/male-v3-brow-angry.png", "get_avatar_male_v3_brow_angry_png"},
    RouteEntry{"GET", "/avatars/male-v3-eyes-smile.png", "get_avatar_male_v3_eyes_smile_png"},
    RouteEntry{"GET", "/avatars/male-v3-mouth-smile.png", "get_avatar_male_v3_mouth_smile_png"},
    RouteEntry{"GET", "/avatars/male-v3-mouth-frown.png", "get_avatar_male_v3_mouth_frown_png"},
    RouteEntry{"GET", "/avatars/male-v3-mouth-round.png", "get_avatar_male_v3_mouth_round_png"},
    RouteEntry{"GET", "/avatars/female-v3-brow-worried.png", "get_avatar_female_v3_brow_worried_png"},
    RouteEntry{"GET", "/avatars/female-v3-brow-angry.png", "get_avatar_female_v3_brow_angry_png"},
    RouteEntry{"GET", "/avatars/female-v3-eyes-smile.png", "get_avatar_female_v3_eyes_smile_png"},
    RouteEntry{"GET", "/avatars/female-v3-mouth-smile.png", "get_avatar_female_v3_mouth_smile_png"},
    RouteEntry{"GET", "/avatars/female-v3-mouth-frown.png", "get_avatar_female_v3_mouth_frown_png"},
    RouteEntry{"GET", "/avatars/female-v3-mouth-round.png", "get_avatar_female_v3_mouth_round_png"},
    RouteEntry{"GET", "/avatars/male-v3-eyes-wide.png", "get_avatar_male_v3_eyes_wide_png"},
    RouteEntry{"GET", "/avatars/male-v3-eyes-narrow.png", "get_avatar_male_v3_eyes_narrow_png"},
    RouteEntry{"GET", "/avatars/male-v3-mouth-small-open.png", "get_avatar_male_v3_mouth_small_open_png"},
    RouteEntry{"GET", "/avatars/female-v3-eyes-wide.png", "get_avatar_female_v3_eyes_wide_png"},
    RouteEntry{"GET", "/avatars/female-v3-eyes-narrow.png", "get_avatar_female_v3_eyes_narrow_png"},
    RouteEntry{"GET", "/avatars/female-v3-mouth-small-open.png", "get_avatar_female_v3_mouth_small_open_png"},
    RouteEntry{"GET", "/vendor/mediapipe/vision_bundle.mjs", "get_mediapipe_vision_bundle_mjs"},
    RouteEntry{"GET", "/vendor/mediapipe/selfie_multiclass_256x256.tflite", "get_mediapipe_selfie_multiclass_256x256_tflite"},
    RouteEntry{"GET", "/vendor/mediapipe/face_landmarker.task", "get_mediapipe_face_landmarker_task"},
    RouteEntry{"GET", "/vendor/mediapipe/wasm/vision_wasm_internal.js", "get_mediapipe_vision_wasm_internal_js"},
    RouteEntry{"GET", "/vendor/mediapipe/wasm/vision_wasm_internal.wasm", "get_mediapipe_vision_wasm_internal_wasm"},
    RouteEntry{"GET", "/vendor/mediapipe/wasm/vision_wasm_module_internal.js", "get_mediapipe_vision_wasm_module_internal_js"},
    RouteEntry{"GET", "/vendor/mediapipe/wasm/vision_wasm_module_internal.wasm", "get_mediapipe_vision_wasm_module_internal_wasm"},
    RouteEntry{"GET", "/vendor/mediapipe/wasm/vision_wasm_nosimd_internal.js", "get_mediapipe_vision_wasm_nosimd_internal_js"},
    RouteEntry{"GET", "/vendor/mediapipe/wasm/vision_wasm_nosimd_internal.wasm", "get_mediapipe_vision_wasm_nosimd_internal_wasm"},
    RouteEntry{"GET", "/cert", "get_ca_certificate"},
    RouteEntry{"GET", "/qr", "get_qr_code"},
    RouteEntry{"GET", "/camera/:camera_id", "get_camera_redirect"},
    RouteEntry{"GET", "/device/:device_id/screen", "get_device_screen_redirect"},
    RouteEntry{"GET", "/:device_id/camera", "get_phone_camera_page"},
    RouteEntry{"GET", "/:device_id/screen", "get_phone_screen_page"},
    RouteEntry{"GET", "/:device_id/avatar", "get_avatar_page_not_found"},
    RouteEntry{"GET", "/viewer/:device_id/camera", "get_viewer_camera_page"},
    RouteEntry{"GET", "/viewer/:device_id/screen", "get_viewer_screen_page"},
    RouteEntry{"GET", "/viewer/:device_id/avatar", "get_avatar_page_not_found"},
    RouteEntry{"GET", "/obs/:device_id/camera", "get_obs_camera_page"},
    RouteEntry{"GET", "/obs/:device_id/screen", "get_obs_screen_page"},
    RouteEntry{"GET", "/obs/:device_id/avatar", "get_avatar_page_not_found"},
    RouteEntry{"GET", "/third-party-licenses", "get_third_party_licenses_page"},
    RouteEntry{"GET", "/api/status", "get_status"},
    RouteEntry{"POST", "/api/admin/setup", "post_admin_setup", hashing, small_form},
    RouteEntry{"POST", "/api/admin/login", "post_admin_login", hashing, small_form},
    RouteEntry{"POST", "/api/admin/password", "post_admin_password", hashing, small_form, admin},
    RouteEntry{"GET", "/api/pairing/:device_id/status", "get_pairing_status"},
    RouteEntry{"GET", "/api/pairing/:device_id/access", "get_pairing_access"},
    RouteEntry{"POST", "/api/pairing/:device_id/claim", "post_pairing_claim", blocking},
    RouteEntry{"POST", "/api/pairing/:device_id/reset", "post_pairing_reset", blocking, 0, admin},
    RouteEntry{"GET", "/api/settings", "get_settings"},
    RouteEntry{"POST", "/api/settings", "post_settings", blocking, settings_form, admin},
    RouteEntry{"POST", "/api/network-settings", "post_network_settings", blocking, settings_form, admin},
    RouteEntry{"GET", "/:device_id", "get_connect_page"},
    RouteEntry{"GET", "/api/status/:device_id", "get_device_status"},
    RouteEntry{"GET", "/api/receivers", "get_receivers"},
    RouteEntry{"GET", "/api/receivers/:device_id", "get_device_receivers"},
    RouteEntry{"POST", "/api/session/reset", "post_session_reset", worker, 0, admin},
    RouteEntry{"POST", "/api/session/reset/:device_id", "post_device_session_reset", worker, 0, admin},
    RouteEntry{"GET", "/api/profiles", "get_profiles"},
    RouteEntry{"POST", "/api/profiles", "post_profiles", blocking, profile_form, admin},
    RouteEntry{"POST", "/api/profiles/import", "post_profiles_import", blocking, profile_document, admin},
    RouteEntry{"GET", "/api/profiles/export", "get_profiles_export"},
    RouteEntry{"DELETE", "/api/profiles/:profile_id", "delete_profiles", blocking, 0, admin},
    RouteEntry{"POST", "/api/profiles/:profile_id/select", "post_profiles_select", blocking, 0, admin},
    RouteEntry{"POST", "/api/profiles/:profile_id/cameras", "post_profiles_cameras", blocking, camera_form, admin},
    RouteEntry{"DELETE", "/api/profiles/:profile_id/cameras/:camera_id", "delete_profiles_cameras", blocking, 0, admin},
    RouteEntry{"POST", "/api/profiles/:profile_id/cameras/:camera_id/select", "post_profiles_cameras_select", blocking, 0, admin},
    RouteEntry{"POST", "/api/profiles/:profile_id/cameras/:camera_id/display", "post_profiles_cameras_display", blocking, camera_form, admin},
    RouteEntry{"POST", "/api/phone/preview-ready", "post_phone_preview_ready"},
    RouteEntry{"POST", "/api/phone/:device_id/preview-ready", "post_device_phone_preview_ready"},
    RouteEntry{"POST", "/api/phone/:device_id/client-event", "post_phone_client_event", worker, small_form},
    RouteEntry{"POST", "/api/phone/metadata", "post_phone_metadata", worker, metadata},
    RouteEntry{"POST", "/api/phone/:device_id/metadata", "post_device_phone_metadata", worker, metadata},
    RouteEntry{"POST", "/api/phone/:device_id/capabilities", "post_phone_capabilities", worker, capabilities},
    RouteEntry{"GET", "/api/device/:device_id/settings", "get_device_settings"},
    RouteEntry{"POST", "/api/device/:device_id/settings", "post_device_settings", blocking, small_form},
    RouteEntry{"POST", "/api/phone/offer/:receiver_id", "post_phone_offer", blocking, description},
    RouteEntry{"POST", "/api/phone/:device_id/offer/:receiver_id", "post_device_phone_offer", blocking, description},
    RouteEntry{"GET", "/api/receiver/:receiver_id/offer", "get_receiver_offer"},
    RouteEntry{"GET", "/api/receiver/:device_id/:receiver_id/offer", "get_device_receiver_offer"},
    RouteEntry{"POST", "/api/receiver/:receiver_id/answer", "post_receiver_answer", blocking, description},
    RouteEntry{"POST", "/api/receiver/:device_id/:receiver_id/answer", "post_device_receiver_answer", blocking, description},
    RouteEntry{"GET", "/api/phone/answer/:receiver_id", "get_phone_answer"},
    RouteEntry{"GET", "/api/phone/:device_id/answer/:receiver_id", "get_device_phone_answer"},
    RouteEntry{"GET", "/api/phone/ice/:receiver_id", "get_phone_ice"},
    RouteEntry{"POST", "/api/phone/ice/:receiver_id", "post_phone_ice", worker, candidate},
    RouteEntry{"GET", "/api/phone/:device_id/ice/:receiver_id", "get_device_phone_ice"},
    RouteEntry{"POST", "/api/phone/:device_id/ice/:receiver_id", "post_device_phone_ice", worker, candidate},
    RouteEntry{"GET", "/api/receiver/:receiver_id/ice", "get_receiver_ice"},
    RouteEntry{"POST", "/api/receiver/:receiver_id/ice", "post_receiver_ice", worker, candidate},
    RouteEntry{"GET", "/api/receiver/:device_id/:receiver_id/ice", "get_device_receiver_ice"},
    RouteEntry{"POST", "/api/receiver/:device_id/:receiver_id/ice", "post_device_receiver_ice", worker, candidate},
    RouteEntry{"POST", "/api/receiver/:device_id/:receiver_id/event", "post_receiver_event", worker, event_line},
    // clang-format on
};

}  // namespace

// The view covers an array with static storage, so it stays valid for the whole run. It includes
// entries for which no handler is bound.
std::span<const RouteEntry> route_table() {
  return table;
}

// Stores a handler under a copy of its name. One binding serves every row with that name:
// get_app_icon_png is bound once and answers both /favicon.png and /manual/img/velto-icon.png,
// behind the same gate.
void RouteHandlers::bind(std::string_view name, Handler handler, Gate gate) {
  // Without this check a misspelt name would be stored and its route silently left out by
  // build_router.
  bool known = std::any_of(table.begin(), table.end(), [&](const RouteEntry& e) { return e.handler == name; });
  if (!known) throw std::invalid_argument("no route names the handler " + std::string(name));
  // emplace leaves an existing entry as it was and reports false, so the first binding stays in
  // force when the second throws. The empty last member is `later`, which bind_later fills.
  if (!handlers_.emplace(std::string(name), Bound{std::move(handler), std::move(gate), {}}).second) {
    throw std::invalid_argument("handler bound twice: " + std::string(name));
  }
}

// Goes through bind for the same checks, so a name is bound with one of the two methods and not
// with both.
void RouteHandlers::bind_later(std::string_view name, LaterHandler later, Gate gate) {
  bind(name, Handler{}, std::move(gate));
  // The lookup cannot miss, since bind has either just inserted the name or thrown. The handler
  // beside it stays empty, which is how find comes to return null for this name.
  handlers_.find(name)->second.later = std::move(later);
}

// Null stands for two cases: a name that was not bound, and one bound through bind_later. The
// pointer leads into the map and outlasts further binds, because a std::map does not move its
// entries when others are inserted.
const Handler* RouteHandlers::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() || !it->second.handler ? nullptr : &it->second.handler;
}

// The mirror of find: null also for a name bound through bind.
const LaterHandler* RouteHandlers::find_later(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() || !it->second.later ? nullptr : &it->second.later;
}

// An empty gate is reported as null, so a caller can test the pointer alone.
const Gate* RouteHandlers::gate(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() || !it->second.gate ? nullptr : &it->second.gate;
}

namespace {

// The administrator's session first, then the route's own gate.
Gate administrator_gate(std::function<bool(const Request&)> check, const Gate* own) {
  // The lambda holds copies of both functions. Keeping the pointer `own` instead would tie the
  // router to the RouteHandlers it leads into, which may be gone when requests arrive.
  return [check = std::move(check), own = own ? *own : Gate{}](const Request& request) -> std::optional<Response> {
    // A missing check counts as a failed one, so an administrator route without
    // administrator_check bound answers 401 to every request. Testing for it first also keeps an
    // empty std::function from being called, which would throw std::bad_function_call.
    if (!check || !check(request)) return Response::status_only(401);
    // Reached once the check has passed, so the route's own gate can count on that. An answer from
    // it turns the request away, and nullopt lets it go on.
    return own ? own(request) : std::nullopt;
  };
}

}  // namespace

// Copies handlers, gates and checks into the router, so `handlers` may be destroyed afterwards.
// With both names bound, GET /api/settings goes in on the worker with a limit of 0 and no
// administrator check, and POST /api/settings in the blocking lane with 16384 bytes and the check
// ahead of the body.
Router build_router(const RouteHandlers& handlers) {
  Router router;
  // Has to come before the routes: Router::insert looks up the bound of each parameter as it adds
  // a route and stores it there, so a bound set after the loop below would apply to none of them.
  for (const auto& [name, bytes] : handlers.parameter_bounds()) router.bound_parameter(name, bytes);
  // Query bounds are read on each request instead, so for them the order does not matter.
  for (const auto& [name, bytes] : handlers.query_bounds()) router.bound_query_field(name, bytes);
  for (const auto& entry : table) {
    const Handler* h = handlers.find(entry.handler);
    const LaterHandler* later = handlers.find_later(entry.handler);
    // Leaves the row out. With get_settings bound and post_settings not, POST /api/settings gets
    // 405 with `allow` set to GET,HEAD.
    if (!h && !later) continue;
    const Gate* gate = handlers.gate(entry.handler);
    // An administrator route gets a gate even where its module bound none, so the check does not
    // depend on the module. On other routes a missing gate becomes an empty Gate, which the router
    // takes as none.
    Gate chosen = entry.who == Who::administrator ? administrator_gate(handlers.administrator_check(), gate)
                                                  : (gate ? *gate : Gate{});
    // Follows the table and not the presence of a gate: a gate bound to a route open to anyone
    // does not stop the body from being read first.
    const bool before_body = entry.who == Who::administrator;
    if (later) {
      // Throws std::invalid_argument when the row says worker, so a later handler bound to such a
      // route stops the set-up instead of failing on a request.
      router.add_later(entry.method, entry.pattern, *later, entry.runs, entry.body_limit, std::move(chosen),
                       before_body);
    } else {
      router.add(entry.method, entry.pattern, *h, entry.runs, entry.body_limit, std::move(chosen), before_body);
    }
  }
  // May be empty; Router::classify then returns a default Proof.
  router.set_classifier(handlers.classifier());
  return router;
}

}  // namespace velto::http
