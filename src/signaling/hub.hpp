// The signaling relay: one lock over every device session. Each operation
// takes the lock once, does all its work and its log event under it, and
// hands back copies. Reads of a device without a session answer what a new
// session holds and store nothing; writes create the session.
//
// Every operation fails only with "signaling state mutex poisoned" (a holder
// left by an exception) or at a bound of session.hpp: a value beyond its
// byte bound fails with `too_large_message`; a write that needs a new
// session when `max_sessions` are held and none may be dropped fails with
// `session_limit_message` (the administrator's writes and those of a
// configured source never do: they add the session beyond the bound, and
// such a session is kept for good), and so does a write to a made-up
// session whose contents would take the made-up sessions' bytes past
// `HubOptions::made_up_bytes` when no other may be dropped to make room; a
// candidate beyond its list's bound fails with `candidate_limit_message`.
//
// Who a write comes from is the operation's: a client event has no
// credential; `set_desired_settings` and `reset_session` are the
// administrator's; the desired-settings read and update take the caller's
// standing; every other operation is a phone owner's or a receiver's.
//
// A phone counts as connected from its offer or report for as long as its
// owner's requests keep coming (the pages poll every second); after
// `phone_idle_limit` without one it counts as gone until the next offer or
// report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "admission/policy.hpp"
#include "common/error.hpp"
#include "common/guarded.hpp"
#include "records/signaling.hpp"
#include "signaling/session.hpp"

namespace velto::signaling {

inline constexpr std::string_view poisoned_message = "signaling state mutex poisoned";
inline constexpr std::string_view session_limit_message = "signaling session limit reached";
inline constexpr std::string_view candidate_limit_message = "ICE candidate limit reached";
inline constexpr std::string_view too_large_message = "signaling value too large";

using records::DesiredCameraSettings;
using records::IceCandidate;
using records::WebRtcDescription;

// A viewer receiver that has made no request of its own (offer read,
// answer, its candidates posted or read) for `viewer_idle_limit` leaves its
// session, so that phones stop serving closed viewer tabs. "obs" never leaves.
// A session without a request with a credential for `session_idle_limit`
// may be dropped to make room for a new device (the camera page and the
// receivers make one every few seconds).
//
// The sources the PC asks phones for (`configured`: the ids a profile
// names) always find a session and are never dropped; `max_sessions` bounds
// only the others, so a stranger's made-up ids can neither refuse nor evict
// a configured source's phone. It is asked under the hub's lock and must
// take no lock itself. The same holds for `made_up_bytes`, the bound on what
// the made-up sessions' contents hold together: a store that would pass it
// first drops the sessions that may go, the oldest first, and is refused
// when none may (the administrator's is not: what it stores is small). An
// id the profiles stop naming counts again at once, past the bound if need
// be; made-up writes are then refused until enough sessions have gone.
struct HubOptions {
  std::chrono::steady_clock::duration viewer_idle_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration session_idle_limit = std::chrono::seconds(60);
  std::chrono::steady_clock::duration phone_idle_limit = std::chrono::seconds(10);
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  std::function<bool(std::string_view device_id)> configured = {};  // none: no id is
  // Changes whenever `configured` may answer otherwise (the profiles were
  // saved); the hub then asks again for every session it holds, once,
  // before it next makes a session. None: `configured` never changes.
  std::function<std::shared_ptr<const void>()> configured_generation = {};
  std::size_t made_up_bytes = admission::policy::relay_made_up_bytes;
};

class SignalingHub {
 public:
  explicit SignalingHub(HubOptions options = {});  // holds the session "default"

  Result<records::DeviceStatus> device_status(std::string_view device_id);
  Result<std::vector<records::ReceiverSummary>> list_receivers(std::string_view device_id);
  Result<bool> register_receiver(std::string_view device_id, std::string_view receiver_id);

  // The bool results say whether the value was stored (false: refused
  // receiver id, or a viewer the phone names that no receiver made).
  Result<bool> set_phone_offer(std::string_view device_id, std::string_view receiver_id,
                               WebRtcDescription offer);
  Result<std::optional<WebRtcDescription>> phone_offer(std::string_view device_id,
                                                       std::string_view receiver_id);
  Result<bool> set_receiver_answer(std::string_view device_id, std::string_view receiver_id,
                                   WebRtcDescription answer);
  Result<std::optional<WebRtcDescription>> receiver_answer(std::string_view device_id,
                                                           std::string_view receiver_id);
  Result<bool> add_phone_ice(std::string_view device_id, std::string_view receiver_id,
                             IceCandidate candidate);
  Result<std::vector<IceCandidate>> phone_ice(std::string_view device_id,
                                              std::string_view receiver_id);
  Result<bool> add_receiver_ice(std::string_view device_id, std::string_view receiver_id,
                                IceCandidate candidate);
  Result<std::vector<IceCandidate>> receiver_ice(std::string_view device_id,
                                                 std::string_view receiver_id);

  Result<void> mark_preview_ready(std::string_view device_id);
  Result<void> reset_session(std::string_view device_id);
  Result<void> set_phone_metadata(std::string_view device_id, records::PhoneMetadata metadata);
  Result<void> set_phone_capabilities(std::string_view device_id,
                                      records::PhoneCapabilities capabilities);
  Result<void> set_desired_settings(std::string_view device_id, DesiredCameraSettings settings);
  // A read by the owner (`verified`) counts as the phone's request; any
  // other standing only reads.
  Result<DesiredCameraSettings> desired_settings(std::string_view device_id,
                                                 Standing standing = Standing::administrator);
  // Read, change and store in one hold of the lock, so that concurrent
  // changes cannot lose each other's fields. `change` edits a copy of the
  // current settings and returns false to refuse (nothing is stored, no
  // session is made); it must not call into the hub or take other locks.
  // The stored settings, or none when refused; `too_large_message` when
  // the changed settings do not fit the relay. An administrator's change
  // is never refused a session and keeps it, as `set_desired_settings`,
  // which is not checked: what it stores comes from the profile store,
  // which keeps the same bounds.
  Result<std::optional<DesiredCameraSettings>> update_desired_settings(
      std::string_view device_id, Standing standing,
      const std::function<bool(DesiredCameraSettings&)>& change);
  Result<void> record_client_event(std::string_view device_id, std::string_view phase,
                                   std::string_view detail);

  // How many device sessions the relay holds.
  Result<std::size_t> session_count();
  // What the made-up sessions hold together, as counted against the bound.
  Result<std::size_t> made_up_bytes();

 private:
  struct State {
    SessionMap sessions;
    std::uint64_t uses = 0;  // counts operations that name a receiver
    std::size_t made_up = 0;  // sessions of ids no profile names
    std::size_t made_up_bytes = 0;  // their `bytes` together
    std::shared_ptr<const void> configured_generation;  // the profiles the flags were set by
    // The sessions that may be dropped, in the order they go: those only
    // requests without credential made, then the others, each oldest first.
    DropOrder unverified_order;
    DropOrder used_order;
  };

  // The one prologue of every operation: takes the lock and runs `work` on
  // the whole state (with_state), on the device's session, made if missing
  // (with_session), or on what a read of the device sees, made or not
  // (read_session). `work` returns a value, a Result or nothing.
  template <class Work>
  auto with_state(Work&& work);
  // The device's session, made when missing, with room made by dropping
  // another when the relay is full.
  using Entry = SessionMap::value_type;
  Result<Entry*> ensure_session(State& state, std::string_view device_id, Standing standing) const;
  // Room for `incoming` more bytes in the made-up session `entry` (none: a
  // new session), made by dropping others; nothing to do for a configured one.
  Result<void> make_room(State& state, const Entry* entry, std::size_t incoming, Standing standing) const;
  // Counts the session's contents again after they changed.
  void settle(State& state, Entry& entry) const;
  void drop(State& state, SessionMap::iterator gone) const;
  // `adds`: at most what the write's value adds to the session; `replaced`,
  // when given, what of the session's count the value replaces.
  template <class Work>
  auto with_session(std::string_view device_id, Standing standing, std::size_t adds,
                    std::size_t DeviceSession::*replaced, Work&& work);
  template <class Work>
  auto read_session(std::string_view device_id, Work&& work);
  // A write for one receiver, which creates the session: false for a
  // refused receiver id. The receiver's own writes create it; the phone's
  // find only receivers that exist. A read copies one field of an existing
  // receiver, or answers the field's empty value. `side` says who asks:
  // requests of the receiver itself mark it seen.
  enum class Side { phone, receiver };
  // `adds` and `replaced` as for with_session, for the receiver's values.
  template <class Work>
  Result<bool> with_receiver(std::string_view device_id, std::string_view receiver_id, Side side, std::size_t adds,
                             std::size_t (*replaced)(const ReceiverState&), Work&& work);
  template <class Field>
  Result<Field> read_receiver(std::string_view device_id, std::string_view receiver_id, Side side,
                              Field ReceiverState::*field);
  void mark_seen(ReceiverState& receiver, Side side) const;
  // A request of the phone's owner; `connects` for the offer and reports,
  // which make the phone count as connected.
  void hear_phone(DeviceSession& session, bool connects) const;
  bool phone_counts_connected(const DeviceSession& session) const;
  bool configured(std::string_view device_id) const;
  // Notes a request of this standing on an existing session.
  void note(State& state, SessionMap::value_type& entry, Standing standing) const;
  // Puts the session where its flags and last_used place it among those that may be dropped.
  void place(State& state, SessionMap::value_type& entry) const;
  // Asks `configured` again for every session when the profiles changed.
  void refresh_configured(State& state) const;
  // The session to drop for a new one or for bytes, never `keep`, or none
  // when every session is worth keeping.
  const std::string* droppable(const State& state, std::chrono::steady_clock::time_point active_since,
                               const std::string* keep = nullptr) const;
  void drop_idle_viewers(DeviceSession& session) const;

  HubOptions options_;

  Guarded<State> state_;
};

// The one hub of the process, shared by reference count.
std::shared_ptr<SignalingHub> new_signaling_hub(HubOptions options = {});

}  // namespace velto::signaling
