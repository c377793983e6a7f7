#include "signaling/session.hpp"

#include <algorithm>
#include <limits>

namespace velto::signaling {
namespace {

constexpr std::string_view obs_id = "obs";
constexpr std::string_view viewer_prefix = "viewer-";

// The viewer that has gone longest without being named; never "obs".
ReceiverMap::iterator least_recently_used_viewer(ReceiverMap& receivers) {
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

}  // namespace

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

ReceiverState* ensure_receiver(DeviceSession& session, std::string_view receiver_id,
                               std::uint64_t use) {
  if (!is_accepted_receiver_id(receiver_id)) return nullptr;
  auto& receivers = session.receivers;
  if (auto it = receivers.find(receiver_id); it != receivers.end()) {
    it->second.last_used = use;
    return &it->second;
  }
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
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.priority > b.priority; });
  return rows;
}

}  // namespace velto::signaling
