// What the relay keeps per device id and per receiver, and the rules by
// which sessions and receivers come into being.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/signaling.hpp"

namespace velto::signaling {

// Bounds no household reaches; they keep outside input from growing memory
// without limit. At `max_sessions` a write naming a new device fails; at
// `max_receivers` a new viewer replaces the least recently used viewer; at
// `max_candidates` a further candidate of that list is refused.
inline constexpr std::size_t max_sessions = 1024;
inline constexpr std::size_t max_receivers = 32;  // "obs" included
inline constexpr std::size_t max_candidates = 256;

inline constexpr std::string_view waiting_status = "WebRTC signaling is waiting for a phone.";
inline constexpr std::string_view reset_status = "Session reset. Scan the phone QR again.";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct ReceiverState {
  std::string id;
  std::string label;
  std::vector<records::IceCandidate> phone_ice;
  std::vector<records::IceCandidate> receiver_ice;
  std::optional<records::WebRtcDescription> offer;
  std::optional<records::WebRtcDescription> answer;
  std::uint16_t priority = 0;
  std::uint64_t last_used = 0;  // the hub's use count when last named; picks the viewer to drop
  // When the receiver itself last made a request (or, until then, when it
  // was created); a viewer unseen for long has been closed.
  std::chrono::steady_clock::time_point last_seen = std::chrono::steady_clock::time_point::min();
};

using ReceiverMap = std::unordered_map<std::string, ReceiverState, StringHash, std::equal_to<>>;

struct DeviceSession {
  std::optional<records::PhoneMetadata> phone_metadata;
  std::optional<records::PhoneCapabilities> phone_capabilities;
  records::DesiredCameraSettings desired_settings;
  std::string last_event;
  ReceiverMap receivers;
  bool phone_connected = false;
};

// Microphone on, everything else empty, zero or none.
records::DesiredCameraSettings default_desired_settings();

ReceiverState new_receiver_state(std::string_view id, std::string_view label,
                                 std::uint16_t priority);

// No reports, default desired settings, the given status text and the one
// receiver "obs".
DeviceSession new_device_session(std::string_view last_event);

// "obs" exactly, or any id beginning "viewer-" (case-sensitive).
bool is_accepted_receiver_id(std::string_view receiver_id);

// The receiver stored under the id, created when accepted and missing;
// nullptr for a refused id. `use` becomes the receiver's last_used. A session
// at `max_receivers` drops its least recently used viewer to make room.
ReceiverState* ensure_receiver(DeviceSession& session, std::string_view receiver_id,
                               std::uint64_t use);

// Removes every viewer whose last_seen lies before `cutoff`; "obs" stays.
void drop_viewers_unseen_since(DeviceSession& session, std::chrono::steady_clock::time_point cutoff);

// One row per receiver, higher priority first ("obs", then the viewers in
// no defined order).
std::vector<records::ReceiverSummary> receiver_summaries(const DeviceSession& session);

}  // namespace velto::signaling
