// Shared by the profile and camera endpoints: the document answer, the
// store-failure answer, the refusal of ids no phone could claim and the
// selection turn.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "http/message.hpp"
#include "records/profiles.hpp"
#include "state/app_state.hpp"

namespace velto::api {

// 200 with the whole document as compact JSON.
http::Response document_answer(const records::ProfileDocument& document);
// A fresh snapshot of the stored document as the answer.
http::Response current_document(const state::AppState& state);
// Logs the failed store operation (its outermost message) and answers 500.
http::Response store_failure(std::string_view message, const Error& error, unsigned code = 500);

// 422 with the reason as plain text when one of these sources has an id, as
// the store keeps it, longer than a phone's claim takes: no phone could ever
// pair with it. None when every id can be claimed.
std::optional<http::Response> refuse_unclaimable_sources(std::span<const records::CameraConfig> cameras);

// Selections change the profile store and then the relay; one at a time, so
// that both end with the same camera source when two of them race.
std::unique_lock<std::mutex> selection_turn();

}  // namespace velto::api
