#include "api/selection.hpp"

#include "api/access.hpp"
#include "api/answers.hpp"
#include "log/log.hpp"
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

std::unique_lock<std::mutex> selection_turn() {
  static std::mutex turn;
  return std::unique_lock(turn);
}

}  // namespace velto::api
