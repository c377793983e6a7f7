// What the relay keeps per device id and per receiver, and the rules by
// which sessions and receivers come into being.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/signaling.hpp"

namespace velto::signaling {

// Bounds no household reaches; they keep outside input from growing memory
// without limit. At `max_sessions` of ids no profile names, a write naming
// a new such id drops the session that is least worth keeping (the hub
// keeps them in drop order; the ids of configured sources are neither
// counted nor dropped, and the profiles bound them); at
// `max_receivers` a new viewer replaces the least recently used viewer; at
// `max_candidates` or `max_candidate_list_bytes` a further candidate of that
// list is refused.
inline constexpr std::size_t max_sessions = 1024;
inline constexpr std::size_t max_receivers = 32;  // "obs" included
inline constexpr std::size_t max_candidates = 256;

// What one stored value may hold, measured as its compact JSON text (a
// description by its two texts). Browsers send far less: an offer of audio
// and video is 4 to 10 KiB, a candidate 100 to 300 bytes, the camera page's
// metadata under 1 KiB and its capabilities a few KiB. The counts keep a
// report of many empty entries, each small as text but not in memory, in line.
inline constexpr std::size_t max_description_bytes = 64 * 1024;
inline constexpr std::size_t max_candidate_bytes = 2 * 1024;
// A candidate is "any JSON value"; each value of its tree counts as at least
// this many bytes, about what it takes in memory, so that a list of tiny
// values cannot hold more than its bytes say. A browser's candidate is one
// object of four members, a few hundred bytes of text.
inline constexpr std::size_t candidate_value_bytes = 64;
inline constexpr std::size_t max_candidate_list_bytes = 16 * 1024;
inline constexpr std::size_t max_metadata_bytes = 16 * 1024;
inline constexpr std::size_t max_capabilities_bytes = 32 * 1024;
inline constexpr std::size_t max_reported_cameras = 32;
inline constexpr std::size_t max_resolution_probes = 64;
// What an empty session and an empty receiver count against the bound on
// made-up sessions' bytes besides their texts: about what their records and
// map entries take in memory (a session's desired settings included, whose
// texts are bounded to a few dozen bytes).
inline constexpr std::size_t session_cost = 1024;
inline constexpr std::size_t receiver_cost = 512;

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
  std::size_t phone_ice_bytes = 0;  // compact JSON of the list's candidates
  std::size_t receiver_ice_bytes = 0;
  std::uint64_t last_used = 0;  // the hub's use count when last named; picks the viewer to drop
  // When the receiver itself last made a request (or, until then, when it
  // was created); a viewer unseen for long has been closed.
  std::chrono::steady_clock::time_point last_seen = std::chrono::steady_clock::time_point::min();
};

using ReceiverMap = std::unordered_map<std::string, ReceiverState, StringHash, std::equal_to<>>;

// Who makes a request, as far as the relay needs to know: nobody in
// particular (no credential), an owner or receiver that proved itself, or
// the administrator (and start-up).
enum class Standing { unverified, verified, administrator };

// The keys of the sessions that may be dropped, the one least worth keeping
// first; the hub keeps each session's place in it, so that finding what to
// drop reads one entry instead of every session.
// Each entry holds the session's key and the last_used it was placed by.
using DropOrder = std::list<std::pair<const std::string*, std::chrono::steady_clock::time_point>>;
struct DropPlace {
  DropOrder* order = nullptr;  // none: pinned or configured, never dropped
  DropOrder::iterator at{};
};

struct DeviceSession {
  std::optional<records::PhoneMetadata> phone_metadata;
  std::optional<records::PhoneCapabilities> phone_capabilities;
  records::DesiredCameraSettings desired_settings;
  std::string last_event;
  ReceiverMap receivers;
  bool phone_connected = false;  // since its offer or report, while phone_heard is recent
  std::chrono::steady_clock::time_point phone_heard{};  // the owner's last request

  // What decides which session goes when the relay is full.
  bool unverified_only = false;  // made by a request without credential, and no other since
  bool pinned = false;           // the administrator chose its settings
  // The last request with a credential (or, while unverified_only, the last request).
  std::chrono::steady_clock::time_point last_used{};
  // Kept by the hub: whether a profile names the id (as of the profiles it
  // last saw), and the session's place among those that may be dropped.
  bool configured = false;
  DropPlace drop{};
  // What the stored reports count (compact JSON), and the whole session as
  // last counted by `session_bytes`.
  std::size_t metadata_bytes = 0;
  std::size_t capabilities_bytes = 0;
  std::size_t bytes = 0;
};

// Microphone on, everything else empty, zero or none.
records::DesiredCameraSettings default_desired_settings();

ReceiverState new_receiver_state(std::string_view id, std::string_view label,
                                 std::uint16_t priority);

// No reports, default desired settings, the given status text and the one
// receiver "obs".
DeviceSession new_device_session(std::string_view last_event);

using SessionMap = std::unordered_map<std::string, DeviceSession, StringHash, std::equal_to<>>;

// Notes a request of this standing on the session.
void touch_session(DeviceSession& session, Standing standing, std::chrono::steady_clock::time_point now);

// Whether a value fits the bounds above.
bool fits_relay(const records::WebRtcDescription& description);
bool fits_relay(const records::PhoneMetadata& metadata);
bool fits_relay(const records::PhoneCapabilities& capabilities);
// Its texts within the bounds of records/camera_config.hpp; for a change,
// every text it gives, also one the relay then does not keep.
bool fits_relay(const records::DesiredCameraSettings& settings);
bool fits_relay(const records::DesiredCameraSettingsUpdate& update);
// What the report counts (its compact JSON length), or none when it does
// not fit the relay.
std::optional<std::size_t> stored_metadata_bytes(const records::PhoneMetadata& metadata);
std::optional<std::size_t> stored_capabilities_bytes(const records::PhoneCapabilities& capabilities);
std::size_t stored_bytes(const records::WebRtcDescription& description);
// What the session stored under `key` holds: its costs, texts, reports and
// every receiver's negotiation.
std::size_t session_bytes(std::string_view key, const DeviceSession& session);
// What the candidate counts against the bounds (its compact JSON length, or
// candidate_value_bytes per value when that is more), or none when it does
// not fit max_candidate_bytes.
std::optional<std::size_t> stored_candidate_bytes(const records::IceCandidate& candidate);

// "obs" exactly, or any id beginning "viewer-" (case-sensitive).
bool is_accepted_receiver_id(std::string_view receiver_id);

// Empties both candidate lists.
void clear_candidates(ReceiverState& receiver);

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
