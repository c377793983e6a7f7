/*
 * Holds the answers, the id check and the lock that profile and camera changes have in common.
 * Snapshots go through or_fault, whereas a failed change is logged and answered by store_failure.
 */
#include "api/selection.hpp"

#include <string>

#include "api/access.hpp"
#include "api/answers.hpp"
#include "auth/device_owners.hpp"
#include "log/log.hpp"
#include "profile/normalize.hpp"
#include "profile/profile_store.hpp"

namespace velto::api {

http::Response document_answer(const records::ProfileDocument& document) {
  return json_answer(records::write_profile_document_compact(document));
}

http::Response current_document(const state::AppState& state) {
  return document_answer(or_fault(profile::profiles_snapshot(state.profiles)));
}

http::Response store_failure(std::string_view message, const Error& error, unsigned code) {
  log::error(log::web, message, {log::error_field(error), log::cause_field(error)});
  return status(code);
}

std::optional<http::Response> refuse_unclaimable_sources(std::span<const records::CameraConfig> cameras) {
  for (const auto& camera : cameras) {
    // Measured after slugging, since that form is the one stored; an id of exactly the maximum
    // length still passes.
    std::string id = profile::profile_slug(camera.id);
    if (id.size() <= auth::max_claimed_id_bytes) continue;
    // Its beginning is enough to find it; the body may hold megabytes of it.
    return http::Response::with_body(
        422, "text/plain; charset=utf-8",
        "source id \"" + id.substr(0, 32) + "...\" is longer than " + std::to_string(auth::max_claimed_id_bytes) +
            " characters: no phone can pair with it");
  }
  return std::nullopt;
}

std::unique_lock<std::mutex> selection_turn() {
  // One mutex for all callers. The lock moves to the caller, who must keep it in a named variable:
  // a discarded result unlocks at once.
  static std::mutex turn;
  return std::unique_lock(turn);
}

}  // namespace velto::api
