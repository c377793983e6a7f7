/*
 * Relays offers, answers, ICE candidates, settings and reports between phones and receivers,
 * holding them in one session per device id behind a single lock. Requests reach that state
 * through with_state, often by way of with_session, with_receiver, read_session or read_receiver.
 * Writers find or make the session, make room for the new bytes, change it and then settle its
 * size. Ids outside the configured set count as made up: they are bounded in number and in total
 * bytes, and two lists ordered by last use tell which session goes first. Reads do not create
 * sessions.
 */
#include "signaling/hub.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "log/log.hpp"

namespace velto::signaling {
namespace {

// What a status text of the hub takes, besides a receiver id it names.
constexpr std::size_t status_bytes = 64;

// What a write adds at most: the new value less the one it replaces.
std::size_t growth(std::size_t adds, std::size_t replaced) { return adds > replaced ? adds - replaced : 0; }

// What a new offer replaces of its receiver: the whole negotiation.
std::size_t negotiation_bytes(const ReceiverState& receiver) {
  // An absent offer or answer counts as 0. The candidate lists are covered by the running totals
  // kept in the receiver, so no list is walked here.
  return (receiver.offer ? stored_bytes(*receiver.offer) : 0) + (receiver.answer ? stored_bytes(*receiver.answer) : 0) +
         receiver.phone_ice_bytes + receiver.receiver_ice_bytes;
}
// What a new answer replaces. The offer and both candidate lists outlive an answer, so only the
// old answer is taken off.
std::size_t answer_bytes(const ReceiverState& receiver) {
  return receiver.answer ? stored_bytes(*receiver.answer) : 0;
}

// What a read of a device without a session answers.
const DeviceSession& unseen_session() {
  // Made once on first use and shared by later reads. It is const and lies outside the session
  // map, so asking about an unknown id uses up no session and no bytes of the limit.
  static const DeviceSession session = new_device_session(waiting_status);
  return session;
}

// For "Phone offer" and the id "tv" the text is "Phone offer received for tv." The longest `what`
// used here, "Receiver ICE candidate", adds 22 + 14 + 1 = 37 bytes to the id, which stays within
// status_bytes.
std::string receiver_status(std::string_view what, std::string_view receiver_id) {
  std::string text(what);
  text += " received for ";
  text += receiver_id;
  text += '.';
  return text;
}

void log_receiver_event(log::Level level, std::string_view message, std::string_view device_id,
                        std::string_view receiver_id) {
  log::emit(level, log::signaling, message,
            {{"device_id", std::string(device_id)}, {"receiver_id", std::string(receiver_id)}});
}

}  // namespace

SignalingHub::SignalingHub(HubOptions options)
    : options_(std::move(options)), state_(std::string(poisoned_message)) {
  auto state = state_.lock();
  // This session does not come from ensure_session, so it is counted by hand: made_up goes up if
  // the id is not configured, and settle adds the bytes. place puts a pinned session in neither
  // drop list, yet it can still take one of the made-up places.
  DeviceSession session = new_device_session(waiting_status);
  session.pinned = true;  // the device of the routes without a device id
  session.configured = configured("default");
  if (!session.configured) ++(*state)->made_up;
  // Remembered now, so that the first new device causes a recount only if the configured set has
  // changed since.
  if (options_.configured_generation) (*state)->configured_generation = options_.configured_generation();
  auto [it, inserted] = (*state)->sessions.emplace("default", std::move(session));
  settle(**state, *it);
}

std::shared_ptr<SignalingHub> new_signaling_hub(HubOptions options) {
  return std::make_shared<SignalingHub>(std::move(options));
}

namespace {

// The map may be const or not, and the pointer follows it. nullptr means there is no session; the
// lookup creates none.
template <class Map>
auto* find_session(Map& sessions, std::string_view device_id) {
  auto it = sessions.find(device_id);
  return it == sessions.end() ? nullptr : &it->second;
}

// What `work` returns, as a Result.
template <class T>
struct AsResult {
  using type = Result<T>;
};
// Work that already returns a Result keeps its type, so with_state does not yield a Result inside
// a Result.
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};

// Gives the answer of `work` one shape: void becomes an empty Result<void>, a plain T is wrapped
// on return, and a Result<T> passes through. The void case needs its own branch because there is
// no value to return.
template <class Work, class... Args>
auto run_as_result(Work& work, Args&... args) ->
    typename AsResult<std::invoke_result_t<Work&, Args&...>>::type {
  if constexpr (std::is_void_v<std::invoke_result_t<Work&, Args&...>>) {
    work(args...);
    return {};
  } else {
    return work(args...);
  }
}

// The receiver of an existing session, without creating either.
ReceiverState* find_receiver(DeviceSession* session, std::string_view receiver_id,
                             std::uint64_t use) {
  if (session == nullptr) return nullptr;
  auto it = session->receivers.find(receiver_id);
  if (it == session->receivers.end()) return nullptr;
  // A lookup counts as a use. The number is one the caller drew from state.uses, a running count
  // and not a time.
  it->second.last_used = use;
  return &it->second;
}

}  // namespace

// Finds the device's session or makes one, and marks it used either way. The pointer refers to the
// map's own entry, so callers rely on entries staying in place while others are dropped. A new
// made-up id is held to two limits, first the number of sessions and then their bytes; a
// configured id is held to neither.
Result<SignalingHub::Entry*> SignalingHub::ensure_session(State& state, std::string_view device_id,
                                                          Standing standing) const {
  auto now = options_.clock();
  if (auto it = state.sessions.find(device_id); it != state.sessions.end()) {
    note(state, *it, standing);
    return &*it;
  }
  // Comes before the id is judged and before made_up is compared with its limit, since a changed
  // configured set can alter both.
  refresh_configured(state);
  const bool made_up = !configured(device_id);
  if (made_up && state.made_up >= max_sessions) {
    if (const std::string* victim = droppable(state, now - options_.session_idle_limit)) {
      // `victim` points at the key inside the session that is about to go, so the log line has to
      // come before the drop.
      log::debug(log::signaling, "idle session dropped for a new device", {{"device_id", *victim}});
      drop(state, state.sessions.find(*victim));
    } else if (standing != Standing::administrator) {
      // An administrator is let past the count when nothing can be dropped; others are refused
      // here and no session is made.
      return fail(std::string(session_limit_message));
    }
  }
  DeviceSession fresh = new_device_session(waiting_status);
  if (made_up) {
    // The fresh session is not in the map yet, so it cannot be picked as its own victim and there
    // is no entry to keep.
    if (auto room = make_room(state, nullptr, session_bytes(device_id, fresh), standing); !room) {
      return std::unexpected(std::move(room.error()));
    }
  }
  fresh.unverified_only = standing == Standing::unverified;
  fresh.configured = !made_up;
  touch_session(fresh, standing, now);
  auto [it, inserted] = state.sessions.emplace(std::string(device_id), std::move(fresh));
  if (made_up) ++state.made_up;
  settle(state, *it);
  place(state, *it);
  return &*it;
}

// Drops sessions until `incoming` more bytes fit under options_.made_up_bytes. With a limit of
// 1000, 900 held and 200 coming in, dropping a session of 150 leaves 750, and 950 fits. `entry` is
// the session being written and is not picked itself. The total may already be over the limit,
// since an administrator is let through, so even an `incoming` of 0 can drop sessions.
Result<void> SignalingHub::make_room(State& state, const Entry* entry, std::size_t incoming,
                                     Standing standing) const {
  // Configured sessions are outside the byte total, so their growth needs no room.
  if (entry != nullptr && entry->second.configured) return {};
  const std::string* keep = entry != nullptr ? &entry->first : nullptr;
  const auto active_since = options_.clock() - options_.session_idle_limit;
  // Each drop frees at least a session's cost, so this ends after a few
  // dozen even for the largest value.
  while (state.made_up_bytes + incoming > options_.made_up_bytes) {
    const std::string* victim = droppable(state, active_since, keep);
    if (victim == nullptr) {
      if (standing == Standing::administrator) return {};
      return fail(std::string(session_limit_message));
    }
    log::debug(log::signaling, "idle session dropped for its bytes", {{"device_id", *victim}});
    drop(state, state.sessions.find(*victim));
  }
  return {};
}

void SignalingHub::settle(State& state, Entry& entry) const {
  DeviceSession& session = entry.second;
  const std::size_t bytes = session_bytes(entry.first, session);
  if (!session.configured) state.made_up_bytes = state.made_up_bytes - session.bytes + bytes;
  // Kept current for configured sessions too, because refresh_configured adds this figure to the
  // total when an id stops being configured.
  session.bytes = bytes;
}

// The list entry goes first: it holds a pointer to the key that the map erase destroys, and its
// position is stored in the session itself. A session in no list has a null order, and a
// configured one is not part of the two counts.
void SignalingHub::drop(State& state, SessionMap::iterator gone) const {
  if (gone->second.drop.order != nullptr) gone->second.drop.order->erase(gone->second.drop.at);
  if (!gone->second.configured) {
    --state.made_up;
    state.made_up_bytes -= gone->second.bytes;
  }
  state.sessions.erase(gone);
}

// touch_session comes first because place sorts by last_used and chooses the list from
// unverified_only.
void SignalingHub::note(State& state, SessionMap::value_type& entry, Standing standing) const {
  touch_session(entry.second, standing, options_.clock());
  place(state, entry);
}

// Keeps the session in the one list that suits it, oldest use first, so that droppable needs to
// look only at the front. A session used at 30 that joins 10, 20, 40 is put at the end, the scan
// steps over 40 and stops at 20, and the list reads 10, 20, 30, 40. Among equal times it goes
// behind the others.
void SignalingHub::place(State& state, SessionMap::value_type& entry) const {
  DeviceSession& session = entry.second;
  DropOrder* wanted = session.pinned || session.configured ? nullptr
                      : session.unverified_only            ? &state.unverified_order
                                                           : &state.used_order;
  // Nothing to do when both the list and the stored time are right. The null test comes before the
  // time because a session in no list has no position to read.
  if (session.drop.order == wanted && (wanted == nullptr || session.drop.at->second == session.last_used)) return;
  if (wanted == nullptr) {
    session.drop.order->erase(session.drop.at);
    session.drop = {};
    return;
  }
  // Mostly the newest: the scan from the back ends at once. A session
  // already placed moves its own entry (no allocation per request).
  if (session.drop.order != nullptr) {
    // splice moves the node between the two lists or within one, and iterators to it stay valid.
    wanted->splice(wanted->end(), *session.drop.order, session.drop.at);
  } else {
    wanted->emplace_back(&entry.first, session.last_used);
  }
  auto mine = std::prev(wanted->end());
  mine->second = session.last_used;
  // The end is not always the right place: refresh_configured can list a session that was
  // configured until now and was last used long ago.
  auto at = mine;
  while (at != wanted->begin() && std::prev(at)->second > session.last_used) --at;
  if (at != mine) wanted->splice(at, *wanted, mine);
  session.drop = {wanted, mine};
}

// Recounts the made-up sessions when the generation differs from the remembered one. Both counts
// start again from 0 and each session's id is looked up anew, so a session can change in either
// direction. Without a generation callback, sessions keep the flag they were made with.
void SignalingHub::refresh_configured(State& state) const {
  if (!options_.configured_generation) return;
  auto generation = options_.configured_generation();
  if (generation == state.configured_generation) return;
  state.configured_generation = std::move(generation);
  state.made_up = 0;
  state.made_up_bytes = 0;
  for (auto& entry : state.sessions) {
    entry.second.configured = configured(entry.first);
    if (!entry.second.configured) {
      ++state.made_up;
      state.made_up_bytes += entry.second.bytes;
    }
    // place edits only the drop lists and not the session map, so the loop over the map stays
    // valid.
    place(state, entry);
  }
}

// Picks the next session to drop, or nullptr if none may go. Sessions in unverified_order go
// first, however recent their use; the others go only if last used before `active_since`. With an
// idle limit of 60 s and the clock at 100 s that bound is 40 s: a use at 39 s may go, one at 40 s
// stays.
const std::string* SignalingHub::droppable(const State& state, std::chrono::steady_clock::time_point active_since,
                                           const std::string* keep) const {
  // `keep` is in at most one list, once: the first entry past it decides.
  auto first = [keep](const DropOrder& order) {
    auto it = order.begin();
    if (it != order.end() && it->first == keep) ++it;
    return it;
  };
  if (auto it = first(state.unverified_order); it != state.unverified_order.end()) return it->first;
  // The list runs from the oldest use on, so if this entry is too recent, those behind it are too.
  if (auto it = first(state.used_order); it != state.used_order.end() && it->second < active_since) {
    return it->first;
  }
  return nullptr;
}

// Without a callback no id is configured, and each session then counts as made up.
bool SignalingHub::configured(std::string_view device_id) const {
  return options_.configured && options_.configured(device_id);
}

// A phone's request sets last_seen only while it still has its lowest value. After that only the
// receiver's own requests move it on, so a busy phone does not make an absent viewer look present.
void SignalingHub::mark_seen(ReceiverState& receiver, Side side) const {
  if (side == Side::receiver || receiver.last_seen == std::chrono::steady_clock::time_point::min()) {
    receiver.last_seen = options_.clock();
  }
}

// The gap is judged before phone_heard is overwritten. With a limit of 30 s and an offer at 0 s, a
// poll at 45 s finds a gap of 45 s and clears phone_connected. Storing the time first would hide
// the gap, and a mere poll would bring the old connection back.
void SignalingHub::hear_phone(DeviceSession& session, bool connects) const {
  auto now = options_.clock();
  // A phone silent for long has gone; only an offer or report brings it back.
  if (now - session.phone_heard >= options_.phone_idle_limit) session.phone_connected = false;
  session.phone_heard = now;
  if (connects) session.phone_connected = true;
}

// The flag alone is not enough, since a silent phone sends nothing that would clear it. The gap is
// therefore checked on each read, and a gap equal to the limit already counts as gone.
bool SignalingHub::phone_counts_connected(const DeviceSession& session) const {
  return session.phone_connected && options_.clock() - session.phone_heard < options_.phone_idle_limit;
}

// Callers run settle afterwards, because the bytes of the dropped viewers are still in the total.
void SignalingHub::drop_idle_viewers(DeviceSession& session) const {
  drop_viewers_unseen_since(session, options_.clock() - options_.viewer_idle_limit);
}

// Runs `work` on the state and holds the lock until the answer is built, so `work` should be short
// and return values, not references into the state. If the lock reports an error, that error is
// the answer and `work` does not run.
template <class Work>
auto SignalingHub::with_state(Work&& work) {
  using Answer = decltype(run_as_result(work, std::declval<State&>()));
  auto state = state_.lock();
  if (!state) return Answer(std::unexpected(state.error()));
  return run_as_result(work, **state);
}

// The write path for a whole session. `adds` is the stored size coming in, and `replaced` names
// the field holding the size it takes over, or is null. Putting 500 bytes over an old 300 asks for
// 500 + 64 - 300 = 264; putting 200 over 300 asks for 0. Room is made before `work` runs, so a
// refusal leaves the stored value unchanged.
template <class Work>
auto SignalingHub::with_session(std::string_view device_id, Standing standing, std::size_t adds,
                                std::size_t DeviceSession::*replaced, Work&& work) {
  return with_state([&](State& state) {
    using Answer = decltype(run_as_result(work, std::declval<DeviceSession&>()));
    auto entry = ensure_session(state, device_id, standing);
    if (!entry) return Answer(std::unexpected(std::move(entry.error())));
    const std::size_t incoming = growth(adds + status_bytes, replaced ? (*entry)->second.*replaced : 0);
    if (auto room = make_room(state, *entry, incoming, standing); !room) {
      return Answer(std::unexpected(std::move(room.error())));
    }
    auto done = run_as_result(work, (*entry)->second);
    settle(state, **entry);
    return done;
  });
}

// Reading here does not call note, so looking at a device does not count as using it. Idle viewers
// are removed first, and settle takes their bytes off before `work` sees the session.
template <class Work>
auto SignalingHub::read_session(std::string_view device_id, Work&& work) {
  return with_state([&](State& state) {
    auto it = state.sessions.find(device_id);
    if (it == state.sessions.end()) return work(unseen_session());
    drop_idle_viewers(it->second);
    settle(state, *it);
    return work(std::as_const(it->second));
  });
}

// Answers true if `work` succeeded, false if there is no receiver to work on, and an error for a
// limit or a failure of `work`. The session is made if needed, even when a phone names a receiver
// that does not exist.
template <class Work>
Result<bool> SignalingHub::with_receiver(std::string_view device_id, std::string_view receiver_id,
                                         Side side, std::size_t adds,
                                         std::size_t (*replaced)(const ReceiverState&), Work&& work) {
  return with_state([&](State& state) -> Result<bool> {
    auto entry = ensure_session(state, device_id, Standing::verified);
    if (!entry) return std::unexpected(std::move(entry.error()));
    DeviceSession& session = (*entry)->second;
    drop_idle_viewers(session);  // before a new viewer is counted against the bound
    settle(state, **entry);
    if (side == Side::phone) hear_phone(session, false);
    // A new receiver and the status text naming it add to the value.
    auto existing = session.receivers.find(receiver_id);
    // For 1000 bytes over a negotiation of 700 and an id of 10 characters this is 1000 + 10 + 64 -
    // 700 = 374. The candidate writers pass no `replaced`, so they ask for the cost of a new
    // receiver even if it exists. The figure only serves make_room; settle records the measured
    // size later.
    const std::size_t incoming =
        existing != session.receivers.end() && replaced != nullptr
            ? growth(adds + receiver_id.size() + status_bytes, replaced(existing->second))
            : adds + receiver_cost + 3 * receiver_id.size() + status_bytes;
    if (auto room = make_room(state, *entry, incoming, Standing::verified); !room) {
      return std::unexpected(std::move(room.error()));
    }
    // Only a receiver's own requests make it: a phone could otherwise fill
    // a session with viewers nobody watches.
    ReceiverState* receiver = side == Side::receiver ? ensure_receiver(session, receiver_id, ++state.uses)
                                                     : find_receiver(&session, receiver_id, ++state.uses);
    if (receiver == nullptr) return false;
    mark_seen(*receiver, side);
    auto done = run_as_result(work, session, *receiver);
    // Settled before `done` is looked at, so the total is right even if `work` failed.
    settle(state, **entry);
    if (!done) return std::unexpected(std::move(done.error()));
    return true;
  });
}

// Copies one field of a receiver out under the lock. An unknown device or receiver gives an empty
// Field, not an error, and nothing is created. hear_phone runs before the lookup, so a phone's
// poll counts for its presence even when the receiver is missing.
template <class Field>
Result<Field> SignalingHub::read_receiver(std::string_view device_id, std::string_view receiver_id,
                                          Side side, Field ReceiverState::*field) {
  return with_state([&](State& state) -> Field {
    DeviceSession* session = nullptr;
    if (auto it = state.sessions.find(device_id); it != state.sessions.end()) {
      session = &it->second;
      note(state, *it, Standing::verified);
      if (side == Side::phone) hear_phone(*session, false);
    }
    auto* receiver = find_receiver(session, receiver_id, ++state.uses);
    if (receiver == nullptr) return Field{};
    if (side == Side::receiver) mark_seen(*receiver, side);
    return receiver->*field;
  });
}

Result<records::DeviceStatus> SignalingHub::device_status(std::string_view device_id) {
  // The whole status is copied under one hold of the lock, so its parts belong to the same moment.
  return read_session(device_id, [&](const DeviceSession& session) {
    return records::DeviceStatus{
        .device_id = std::string(device_id),
        .phone_connected = phone_counts_connected(session),
        .phone_metadata = session.phone_metadata,
        .phone_capabilities = session.phone_capabilities,
        .desired_settings = session.desired_settings,
        .receivers = receiver_summaries(session),
        .last_event = session.last_event,
    };
  });
}

Result<std::vector<records::ReceiverSummary>> SignalingHub::list_receivers(
    std::string_view device_id) {
  return read_session(device_id, [](const DeviceSession& session) { return receiver_summaries(session); });
}

// True if the receiver is there afterwards, false if ensure_receiver gave none. Idle viewers are
// dropped before `existed` is taken, so one that idled out is charged and logged as new when it
// registers again.
Result<bool> SignalingHub::register_receiver(std::string_view device_id,
                                             std::string_view receiver_id) {
  return with_state([&](State& state) -> Result<bool> {
    auto entry = ensure_session(state, device_id, Standing::verified);
    if (!entry) return std::unexpected(std::move(entry.error()));
    DeviceSession& session = (*entry)->second;
    drop_idle_viewers(session);
    settle(state, **entry);
    bool existed = session.receivers.contains(receiver_id);
    if (!existed) {
      if (auto room = make_room(state, *entry, receiver_cost + 2 * receiver_id.size(), Standing::verified); !room) {
        return std::unexpected(std::move(room.error()));
      }
    }
    ReceiverState* receiver = ensure_receiver(session, receiver_id, ++state.uses);
    settle(state, **entry);
    if (receiver == nullptr) return false;
    mark_seen(*receiver, Side::receiver);
    if (!existed) log_receiver_event(log::Level::info, "receiver registered", device_id, receiver_id);
    return true;
  });
}

Result<bool> SignalingHub::set_phone_offer(std::string_view device_id, std::string_view receiver_id,
                                           WebRtcDescription offer) {
  if (!fits_relay(offer)) return fail(std::string(too_large_message));
  // Measured before the move inside the lambda empties the offer.
  const std::size_t bytes = stored_bytes(offer);
  return with_receiver(device_id, receiver_id, Side::phone, bytes, negotiation_bytes, [&](DeviceSession& session, ReceiverState& receiver) {
    receiver.offer = std::move(offer);
    // The old answer and candidates belong to the offer being replaced; kept, they would be read
    // together with the new one and mix two negotiations.
    receiver.answer.reset();
    clear_candidates(receiver);
    hear_phone(session, true);
    session.last_event = receiver_status("Phone offer", receiver_id);
    // An owner may be anyone who claimed a new id.
    log::emit_limited(log::Level::info, log::signaling, "phone offer received",
                      {{"device_id", std::string(device_id)}, {"receiver_id", std::string(receiver_id)}});
  });
}

Result<std::optional<WebRtcDescription>> SignalingHub::phone_offer(std::string_view device_id,
                                                                   std::string_view receiver_id) {
  return read_receiver(device_id, receiver_id, Side::receiver, &ReceiverState::offer);
}

Result<bool> SignalingHub::set_receiver_answer(std::string_view device_id,
                                               std::string_view receiver_id,
                                               WebRtcDescription answer) {
  if (!fits_relay(answer)) return fail(std::string(too_large_message));
  const std::size_t bytes = stored_bytes(answer);
  return with_receiver(device_id, receiver_id, Side::receiver, bytes, answer_bytes,
                       [&](DeviceSession& session, ReceiverState& receiver) {
    // The offer and the candidates stay, since the answer belongs to the same negotiation.
    receiver.answer = std::move(answer);
    session.last_event = receiver_status("Receiver answer", receiver_id);
    log_receiver_event(log::Level::info, "receiver answer received", device_id, receiver_id);
  });
}

Result<std::optional<WebRtcDescription>> SignalingHub::receiver_answer(
    std::string_view device_id, std::string_view receiver_id) {
  return read_receiver(device_id, receiver_id, Side::phone, &ReceiverState::answer);
}

namespace {

// The shared body of the two candidate writers; `bytes` is the candidate's
// stored size.
auto add_candidate(std::string_view device_id, std::string_view receiver_id, IceCandidate& candidate,
                   std::size_t bytes, std::vector<IceCandidate> ReceiverState::*list,
                   std::size_t ReceiverState::*list_bytes, std::string_view what, std::string_view log_message) {
  // `candidate` is held by reference and the rest by value. That works because with_receiver runs
  // the lambda while the caller's parameter is still alive; it must not be kept for later.
  return [=, &candidate](DeviceSession& session, ReceiverState& receiver) -> Result<void> {
    auto& candidates = receiver.*list;
    // Both limits are tested before anything changes, so a refused candidate leaves the list, its
    // total and the status text as they were. Landing exactly on the byte limit is allowed.
    if (candidates.size() >= max_candidates || receiver.*list_bytes + bytes > max_candidate_list_bytes) {
      return fail(std::string(candidate_limit_message));
    }
    candidates.push_back(std::move(candidate));
    receiver.*list_bytes += bytes;
    session.last_event = receiver_status(what, receiver_id);
    log_receiver_event(log::Level::debug, log_message, device_id, receiver_id);
    return {};
  };
}

}  // namespace

Result<bool> SignalingHub::add_phone_ice(std::string_view device_id, std::string_view receiver_id,
                                         IceCandidate candidate) {
  // An empty result ends the request before the lock is taken.
  auto bytes = stored_candidate_bytes(candidate);
  if (!bytes) return fail(std::string(too_large_message));
  return with_receiver(device_id, receiver_id, Side::phone, *bytes, nullptr,
                       add_candidate(device_id, receiver_id, candidate, *bytes, &ReceiverState::phone_ice,
                                     &ReceiverState::phone_ice_bytes, "Phone ICE candidate",
                                     "phone ICE candidate received"));
}

Result<std::vector<IceCandidate>> SignalingHub::phone_ice(std::string_view device_id,
                                                          std::string_view receiver_id) {
  return read_receiver(device_id, receiver_id, Side::receiver, &ReceiverState::phone_ice);
}

// Side::receiver lets this call make the receiver if it is new, which add_phone_ice cannot do.
Result<bool> SignalingHub::add_receiver_ice(std::string_view device_id,
                                            std::string_view receiver_id, IceCandidate candidate) {
  auto bytes = stored_candidate_bytes(candidate);
  if (!bytes) return fail(std::string(too_large_message));
  return with_receiver(device_id, receiver_id, Side::receiver, *bytes, nullptr,
                       add_candidate(device_id, receiver_id, candidate, *bytes, &ReceiverState::receiver_ice,
                                     &ReceiverState::receiver_ice_bytes, "Receiver ICE candidate",
                                     "receiver ICE candidate received"));
}

Result<std::vector<IceCandidate>> SignalingHub::receiver_ice(std::string_view device_id,
                                                             std::string_view receiver_id) {
  return read_receiver(device_id, receiver_id, Side::phone, &ReceiverState::receiver_ice);
}

Result<void> SignalingHub::mark_preview_ready(std::string_view device_id) {
  return with_session(device_id, Standing::verified, 0, nullptr, [&](DeviceSession& session) {
    // The receivers stay registered and lose only their offers, answers and candidates, so a
    // viewer can get the next offer without registering again.
    for (auto& [id, receiver] : session.receivers) {
      receiver.offer.reset();
      receiver.answer.reset();
      clear_candidates(receiver);
    }
    hear_phone(session, true);
    session.last_event = "Camera preview is ready. Stale sessions cleared.";
    log::emit_limited(log::Level::info, log::signaling, "phone camera preview ready; stale sessions cleared",
                      {{"device_id", std::string(device_id)}});
  });
}

Result<void> SignalingHub::reset_session(std::string_view device_id) {
  return with_state([&](State& state) -> Result<void> {
    auto entry = ensure_session(state, device_id, Standing::administrator);
    if (!entry) return std::unexpected(std::move(entry.error()));
    DeviceSession& session = (*entry)->second;
    DeviceSession fresh = new_device_session(reset_status);
    touch_session(fresh, Standing::administrator, options_.clock());
    // The list position and the old size are carried over. place can then move the existing list
    // entry, where a lost position would leave it behind, and settle subtracts exactly what was
    // counted before.
    fresh.configured = session.configured;
    fresh.drop = session.drop;
    fresh.bytes = session.bytes;
    session = std::move(fresh);
    settle(state, **entry);
    place(state, **entry);
    log::info(log::signaling, "session reset", {{"device_id", std::string(device_id)}});
    return {};
  });
}

Result<void> SignalingHub::set_phone_metadata(std::string_view device_id,
                                              records::PhoneMetadata metadata) {
  auto bytes = stored_metadata_bytes(metadata);
  if (!bytes) return fail(std::string(too_large_message));
  return with_session(device_id, Standing::verified, *bytes, &DeviceSession::metadata_bytes, [&](DeviceSession& session) {
    session.phone_metadata = std::move(metadata);
    // Remembered so that the next report can take this size off what it adds.
    session.metadata_bytes = *bytes;
    hear_phone(session, true);
    session.last_event = "Camera metadata updated.";
  });
}

Result<void> SignalingHub::set_phone_capabilities(std::string_view device_id,
                                                  records::PhoneCapabilities capabilities) {
  auto bytes = stored_capabilities_bytes(capabilities);
  if (!bytes) return fail(std::string(too_large_message));
  return with_session(device_id, Standing::verified, *bytes, &DeviceSession::capabilities_bytes,
                      [&](DeviceSession& session) {
    session.phone_capabilities = std::move(capabilities);
    session.capabilities_bytes = *bytes;
    hear_phone(session, true);
    session.last_event = "Camera capabilities updated.";
  });
}

Result<void> SignalingHub::set_desired_settings(std::string_view device_id,
                                                DesiredCameraSettings settings) {
  // With administrator standing neither session limit refuses the call, though idle sessions may
  // be dropped to make room.
  return with_session(device_id, Standing::administrator, 0, nullptr, [&](DeviceSession& session) {
    session.desired_settings = std::move(settings);
    session.last_event = "PC camera settings updated.";
  });
}

Result<DesiredCameraSettings> SignalingHub::desired_settings(std::string_view device_id, Standing standing) {
  // Any other standing gets a plain read, which neither marks the session used nor counts as
  // hearing the phone.
  if (standing != Standing::verified) {
    return read_session(device_id, [](const DeviceSession& session) { return session.desired_settings; });
  }
  // The phone's poll of its settings: it says the phone is still there.
  return with_state([&](State& state) -> DesiredCameraSettings {
    auto it = state.sessions.find(device_id);
    if (it == state.sessions.end()) return unseen_session().desired_settings;
    note(state, *it, standing);
    hear_phone(it->second, false);
    return it->second.desired_settings;
  });
}

Result<std::optional<DesiredCameraSettings>> SignalingHub::update_desired_settings(
    std::string_view device_id, Standing standing, const std::function<bool(DesiredCameraSettings&)>& change) {
  return with_state([&](State& state) -> Result<std::optional<DesiredCameraSettings>> {
    const DeviceSession* existing = find_session(state.sessions, device_id);
    // `change` works on a copy, so if it returns false or the result is too large, the stored
    // settings are untouched and no session is made. A device without a session starts from the
    // settings of unseen_session.
    DesiredCameraSettings settings = (existing != nullptr ? *existing : unseen_session()).desired_settings;
    if (!change(settings)) return std::nullopt;
    if (!fits_relay(settings)) return fail(std::string(too_large_message));
    auto entry = ensure_session(state, device_id, standing);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto room = make_room(state, *entry, status_bytes, standing); !room) return std::unexpected(std::move(room.error()));
    DeviceSession& session = (*entry)->second;
    // A change with another standing says nothing about the phone, so it leaves phone_heard alone.
    if (standing == Standing::verified) hear_phone(session, false);
    session.desired_settings = settings;
    session.last_event = "PC camera settings updated.";
    settle(state, **entry);
    return settings;
  });
}

Result<void> SignalingHub::record_client_event(std::string_view device_id, std::string_view phase,
                                               std::string_view detail) {
  // Formatted before the lock is taken, to keep the hold short.
  std::string text = "Phone startup: ";
  text += phase;
  if (!detail.empty()) {
    text += " (";
    text += detail;
    text += ')';
  }
  text += '.';
  // Taken before the text is moved. The phase "camera" with the detail "denied" gives "Phone
  // startup: camera (denied)." with 31 bytes, and with_session then asks for 31 + 64 = 95.
  const std::size_t bytes = text.size();
  // A session first made by such an event starts as unverified_only and so is among the first to
  // be dropped. The event does not mark the phone as heard or connected.
  return with_session(device_id, Standing::unverified, bytes, nullptr,
                      [&](DeviceSession& session) { session.last_event = std::move(text); });
}

// Includes configured sessions and the "default" one, so it can be higher than made_up.
Result<std::size_t> SignalingHub::session_count() {
  return with_state([](State& state) { return state.sessions.size(); });
}

// The running total maintained by settle, drop and refresh_configured; nothing is measured here.
Result<std::size_t> SignalingHub::made_up_bytes() {
  return with_state([](State& state) { return state.made_up_bytes; });
}

}  // namespace velto::signaling
