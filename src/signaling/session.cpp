/*
 * Applies the relay's admission, counting and eviction rules to sessions and receivers that the
 * caller passes in; it takes no lock and keeps no state of its own. An incoming value is measured
 * first, and the measuring functions answer none when it exceeds a bound. The report and candidate
 * counts are then kept beside the values, and session_bytes adds them up without writing any JSON
 * again. So whoever changes a report or a candidate list must change its count in the same step,
 * and count the session afterwards.
 */
#include "signaling/session.hpp"

#include <algorithm>
#include <limits>

#include "records/phone_reports.hpp"

namespace velto::signaling {
namespace {

constexpr std::string_view obs_id = "obs";
constexpr std::string_view viewer_prefix = "viewer-";

// The viewer that has gone longest without being named; never "obs".
ReceiverMap::iterator least_recently_used_viewer(ReceiverMap& receivers) {
  // Starting at the largest value and comparing with <= lets even a viewer whose last_used is that
  // maximum be chosen. The result is end() when the map holds no viewer.
  auto chosen = receivers.end();
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (auto it = receivers.begin(); it != receivers.end(); ++it) {
    if (it->first != obs_id && it->second.last_used <= oldest) {
      oldest = it->second.last_used;
      chosen = it;
    }
  }
  return chosen;
}

// Whether the tree holds at most `budget` values; stops counting beyond it.
bool within_values(const json::Value& value, std::size_t& budget) {
  // The budget is shared by the whole recursion, and each array, object or leaf takes one from it;
  // object keys take none. An array of 31 numbers uses up a budget of 32 and passes, while one of
  // 32 numbers fails at its last item.
  if (budget == 0) return false;
  --budget;
  if (value.is_array()) {
    for (const auto& item : value.as_array()) {
      if (!within_values(item, budget)) return false;
    }
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.as_object()) {
      if (!within_values(item, budget)) return false;
    }
  }
  return true;
}

}  // namespace

// A session never returns to unverified_only here: one request with a credential clears the flag,
// and from then on requests without one no longer renew last_used.
void touch_session(DeviceSession& session, Standing standing, std::chrono::steady_clock::time_point now) {
  switch (standing) {
    case Standing::unverified:
      // Text without a credential says nothing about whether anyone uses the device.
      if (session.unverified_only) session.last_used = now;
      return;
    case Standing::administrator:
      session.pinned = true;
      [[fallthrough]];
    case Standing::verified:
      session.unverified_only = false;
      session.last_used = now;
      return;
  }
}

// With the type "offer" (5 bytes), an sdp of up to 65531 bytes still fits the bound of 65536.
std::size_t stored_bytes(const records::WebRtcDescription& description) {
  return description.type.size() + description.sdp.size();
}

bool fits_relay(const records::WebRtcDescription& description) {
  return stored_bytes(description) <= max_description_bytes;
}

std::optional<std::size_t> stored_metadata_bytes(const records::PhoneMetadata& metadata) {
  std::size_t bytes = records::write_phone_metadata(metadata).size();
  if (bytes > max_metadata_bytes) return std::nullopt;
  return bytes;
}

std::optional<std::size_t> stored_capabilities_bytes(const records::PhoneCapabilities& capabilities) {
  // The counts are checked first, so a report with too many entries is refused before any JSON is
  // written for it.
  if (capabilities.cameras.size() > max_reported_cameras ||
      capabilities.resolution_results.size() > max_resolution_probes) {
    return std::nullopt;
  }
  std::size_t bytes = records::write_phone_capabilities(capabilities).size();
  if (bytes > max_capabilities_bytes) return std::nullopt;
  return bytes;
}

bool fits_relay(const records::PhoneMetadata& metadata) { return stored_metadata_bytes(metadata).has_value(); }

bool fits_relay(const records::PhoneCapabilities& capabilities) {
  return stored_capabilities_bytes(capabilities).has_value();
}

// A receiver's id counts twice, as map key and as its own field. A new session under "default"
// with an empty last_event counts 1024 + 7 for itself and 512 + 3 + 3 + 3 for "obs", 1552 in all.
std::size_t session_bytes(std::string_view key, const DeviceSession& session) {
  std::size_t bytes = session_cost + key.size() + session.last_event.size() + session.metadata_bytes +
                      session.capabilities_bytes;
  for (const auto& [id, receiver] : session.receivers) {
    bytes += receiver_cost + id.size() + receiver.id.size() + receiver.label.size() + receiver.phone_ice_bytes +
             receiver.receiver_ice_bytes;
    if (receiver.offer) bytes += stored_bytes(*receiver.offer);
    if (receiver.answer) bytes += stored_bytes(*receiver.answer);
  }
  return bytes;
}

namespace {

bool within(const std::string& text, std::size_t bound) { return text.size() <= bound; }
bool within(const std::optional<std::string>& text, std::size_t bound) { return !text || text->size() <= bound; }

// One template serves full settings and updates, since the two overloads of within take plain and
// optional texts. An absent text fits, and lengths are bytes, not characters.
template <class Settings>
bool texts_fit(const Settings& s) {
  return within(s.resolution, records::max_resolution_bytes) &&
         within(s.background_mode, records::max_background_mode_bytes) &&
         within(s.background_color, records::max_background_color_bytes) &&
         within(s.avatar_id, records::max_avatar_id_bytes);
}

}  // namespace

bool fits_relay(const records::DesiredCameraSettings& settings) { return texts_fit(settings); }
bool fits_relay(const records::DesiredCameraSettingsUpdate& update) { return texts_fit(update); }

std::optional<std::size_t> stored_candidate_bytes(const records::IceCandidate& candidate) {
  constexpr std::size_t most_values = max_candidate_bytes / candidate_value_bytes;
  std::size_t budget = most_values;
  // The tree is walked before it is written, so a candidate of more than 32 values (2048 / 64)
  // costs no JSON text.
  if (!within_values(candidate.candidate, budget)) return std::nullopt;
  std::size_t bytes = records::write_ice_candidate(candidate).size();
  // The values used are 32 less what is left of the budget. An object of four plain members is 5
  // values, so it counts at least 320 bytes even when its text is 100 bytes long.
  bytes = std::max(bytes, (most_values - budget) * candidate_value_bytes);
  if (bytes > max_candidate_bytes) return std::nullopt;
  return bytes;
}

void clear_candidates(ReceiverState& receiver) {
  receiver.phone_ice.clear();
  receiver.receiver_ice.clear();
  // session_bytes reads these counts, not the lists, so they must fall to zero together with them.
  receiver.phone_ice_bytes = 0;
  receiver.receiver_ice_bytes = 0;
}

records::DesiredCameraSettings default_desired_settings() {
  records::DesiredCameraSettings settings;
  settings.microphone_enabled = true;
  return settings;
}

ReceiverState new_receiver_state(std::string_view id, std::string_view label,
                                 std::uint16_t priority) {
  ReceiverState receiver;
  receiver.id = std::string(id);
  receiver.label = std::string(label);
  receiver.priority = priority;
  return receiver;
}

// The flags, last_used and bytes keep their defaults, so the caller has to note the first request
// and count the contents.
DeviceSession new_device_session(std::string_view last_event) {
  DeviceSession session;
  session.desired_settings = default_desired_settings();
  session.last_event = std::string(last_event);
  session.receivers.emplace(std::string(obs_id), new_receiver_state(obs_id, "OBS", 100));
  return session;
}

bool is_accepted_receiver_id(std::string_view receiver_id) {
  return receiver_id == obs_id || receiver_id.starts_with(viewer_prefix);
}

// A new receiver's last_seen stays at time_point::min(), so the caller must set it before the next
// drop_viewers_unseen_since, or a new viewer is removed at once.
ReceiverState* ensure_receiver(DeviceSession& session, std::string_view receiver_id,
                               std::uint64_t use) {
  if (!is_accepted_receiver_id(receiver_id)) return nullptr;
  auto& receivers = session.receivers;
  if (auto it = receivers.find(receiver_id); it != receivers.end()) {
    it->second.last_used = use;
    return &it->second;
  }
  // Only a missing receiver gets this far, so naming an existing one at the bound drops nothing.
  // With "obs" and 31 viewers held, a further viewer replaces one and the size stays 32.
  if (receivers.size() >= max_receivers) {
    if (auto victim = least_recently_used_viewer(receivers); victim != receivers.end()) {
      receivers.erase(victim);
    }
  }
  ReceiverState receiver = receiver_id == obs_id ? new_receiver_state(receiver_id, "OBS", 100)
                                                 : new_receiver_state(receiver_id, "Viewer", 50);
  receiver.last_used = use;
  auto [it, inserted] = receivers.emplace(std::string(receiver_id), std::move(receiver));
  return &it->second;
}

void drop_viewers_unseen_since(DeviceSession& session, std::chrono::steady_clock::time_point cutoff) {
  // A viewer last seen exactly at the cutoff stays. "obs" needs its exemption because its
  // last_seen may still be the minimum.
  std::erase_if(session.receivers,
                [&](const auto& entry) { return entry.first != obs_id && entry.second.last_seen < cutoff; });
}

std::vector<records::ReceiverSummary> receiver_summaries(const DeviceSession& session) {
  std::vector<records::ReceiverSummary> rows;
  rows.reserve(session.receivers.size());
  for (const auto& [id, receiver] : session.receivers) {
    rows.push_back(records::ReceiverSummary{
        .id = receiver.id,
        .label = receiver.label,
        .priority = receiver.priority,
        .has_offer = receiver.offer.has_value(),
        .has_answer = receiver.answer.has_value(),
        .phone_ice_count = receiver.phone_ice.size(),
        .receiver_ice_count = receiver.receiver_ice.size(),
    });
  }
  // Receivers of equal priority keep the map's iteration order, which can change as receivers come
  // and go.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.priority > b.priority; });
  return rows;
}

}  // namespace velto::signaling
