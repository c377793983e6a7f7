#include "signaling/hub.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "log/log.hpp"

namespace velto::signaling {
namespace {

// What a read of a device without a session answers.
const DeviceSession& unseen_session() {
  static const DeviceSession session = new_device_session(waiting_status);
  return session;
}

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
  DeviceSession session = new_device_session(waiting_status);
  session.pinned = true;  // the device of the routes without a device id
  session.configured = configured("default");
  if (!session.configured) ++(*state)->made_up;
  if (options_.configured_generation) (*state)->configured_generation = options_.configured_generation();
  (*state)->sessions.emplace("default", std::move(session));
}

std::shared_ptr<SignalingHub> new_signaling_hub(HubOptions options) {
  return std::make_shared<SignalingHub>(std::move(options));
}

namespace {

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
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};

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
  it->second.last_used = use;
  return &it->second;
}

}  // namespace

Result<DeviceSession*> SignalingHub::ensure_session(State& state, std::string_view device_id,
                                                    Standing standing) const {
  auto now = options_.clock();
  if (auto it = state.sessions.find(device_id); it != state.sessions.end()) {
    note(state, *it, standing);
    return &it->second;
  }
  refresh_configured(state);
  const bool made_up = !configured(device_id);
  if (made_up && state.made_up >= max_sessions) {
    if (const std::string* victim = droppable(state, now - options_.session_idle_limit)) {
      log::debug(log::signaling, "idle session dropped for a new device", {{"device_id", *victim}});
      auto gone = state.sessions.find(*victim);
      gone->second.drop.order->erase(gone->second.drop.at);
      if (!gone->second.configured) --state.made_up;
      state.sessions.erase(gone);
    } else if (standing != Standing::administrator) {
      return fail(std::string(session_limit_message));
    }
  }
  DeviceSession fresh = new_device_session(waiting_status);
  fresh.unverified_only = standing == Standing::unverified;
  fresh.configured = !made_up;
  touch_session(fresh, standing, now);
  auto [it, inserted] = state.sessions.emplace(std::string(device_id), std::move(fresh));
  if (made_up) ++state.made_up;
  place(state, *it);
  return &it->second;
}

void SignalingHub::note(State& state, SessionMap::value_type& entry, Standing standing) const {
  touch_session(entry.second, standing, options_.clock());
  place(state, entry);
}

void SignalingHub::place(State& state, SessionMap::value_type& entry) const {
  DeviceSession& session = entry.second;
  DropOrder* wanted = session.pinned || session.configured ? nullptr
                      : session.unverified_only            ? &state.unverified_order
                                                           : &state.used_order;
  if (session.drop.order == wanted && (wanted == nullptr || session.drop.at->second == session.last_used)) return;
  if (wanted == nullptr) {
    session.drop.order->erase(session.drop.at);
    session.drop = {};
    return;
  }
  // Mostly the newest: the scan from the back ends at once. A session
  // already placed moves its own entry (no allocation per request).
  if (session.drop.order != nullptr) {
    wanted->splice(wanted->end(), *session.drop.order, session.drop.at);
  } else {
    wanted->emplace_back(&entry.first, session.last_used);
  }
  auto mine = std::prev(wanted->end());
  mine->second = session.last_used;
  auto at = mine;
  while (at != wanted->begin() && std::prev(at)->second > session.last_used) --at;
  if (at != mine) wanted->splice(at, *wanted, mine);
  session.drop = {wanted, mine};
}

void SignalingHub::refresh_configured(State& state) const {
  if (!options_.configured_generation) return;
  auto generation = options_.configured_generation();
  if (generation == state.configured_generation) return;
  state.configured_generation = std::move(generation);
  state.made_up = 0;
  for (auto& entry : state.sessions) {
    entry.second.configured = configured(entry.first);
    if (!entry.second.configured) ++state.made_up;
    place(state, entry);
  }
}

const std::string* SignalingHub::droppable(const State& state,
                                           std::chrono::steady_clock::time_point active_since) const {
  if (!state.unverified_order.empty()) return state.unverified_order.front().first;
  if (!state.used_order.empty() && state.used_order.front().second < active_since) {
    return state.used_order.front().first;
  }
  return nullptr;
}

bool SignalingHub::configured(std::string_view device_id) const {
  return options_.configured && options_.configured(device_id);
}

void SignalingHub::mark_seen(ReceiverState& receiver, Side side) const {
  if (side == Side::receiver || receiver.last_seen == std::chrono::steady_clock::time_point::min()) {
    receiver.last_seen = options_.clock();
  }
}

void SignalingHub::hear_phone(DeviceSession& session, bool connects) const {
  auto now = options_.clock();
  // A phone silent for long has gone; only an offer or report brings it back.
  if (now - session.phone_heard >= options_.phone_idle_limit) session.phone_connected = false;
  session.phone_heard = now;
  if (connects) session.phone_connected = true;
}

bool SignalingHub::phone_counts_connected(const DeviceSession& session) const {
  return session.phone_connected && options_.clock() - session.phone_heard < options_.phone_idle_limit;
}

void SignalingHub::drop_idle_viewers(DeviceSession& session) const {
  drop_viewers_unseen_since(session, options_.clock() - options_.viewer_idle_limit);
}

template <class Work>
auto SignalingHub::with_state(Work&& work) {
  using Answer = decltype(run_as_result(work, std::declval<State&>()));
  auto state = state_.lock();
  if (!state) return Answer(std::unexpected(state.error()));
  return run_as_result(work, **state);
}

template <class Work>
auto SignalingHub::with_session(std::string_view device_id, Standing standing, Work&& work) {
  return with_state([&](State& state) {
    using Answer = decltype(run_as_result(work, std::declval<DeviceSession&>()));
    auto session = ensure_session(state, device_id, standing);
    if (!session) return Answer(std::unexpected(std::move(session.error())));
    return run_as_result(work, **session);
  });
}

template <class Work>
auto SignalingHub::read_session(std::string_view device_id, Work&& work) {
  return with_state([&](State& state) {
    DeviceSession* session = find_session(state.sessions, device_id);
    if (session == nullptr) return work(unseen_session());
    drop_idle_viewers(*session);
    return work(std::as_const(*session));
  });
}

template <class Work>
Result<bool> SignalingHub::with_receiver(std::string_view device_id, std::string_view receiver_id,
                                         Side side, Work&& work) {
  return with_state([&](State& state) -> Result<bool> {
    auto session = ensure_session(state, device_id, Standing::verified);
    if (!session) return std::unexpected(std::move(session.error()));
    drop_idle_viewers(**session);  // before a new viewer is counted against the bound
    if (side == Side::phone) hear_phone(**session, false);
    // Only a receiver's own requests make it: a phone could otherwise fill
    // a session with viewers nobody watches.
    ReceiverState* receiver = side == Side::receiver
                                  ? ensure_receiver(**session, receiver_id, ++state.uses)
                                  : find_receiver(*session, receiver_id, ++state.uses);
    if (receiver == nullptr) return false;
    mark_seen(*receiver, side);
    if (auto done = run_as_result(work, **session, *receiver); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return true;
  });
}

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

Result<bool> SignalingHub::register_receiver(std::string_view device_id,
                                             std::string_view receiver_id) {
  return with_state([&](State& state) -> Result<bool> {
    auto session = ensure_session(state, device_id, Standing::verified);
    if (!session) return std::unexpected(std::move(session.error()));
    drop_idle_viewers(**session);
    bool existed = (*session)->receivers.contains(receiver_id);
    ReceiverState* receiver = ensure_receiver(**session, receiver_id, ++state.uses);
    if (receiver == nullptr) return false;
    mark_seen(*receiver, Side::receiver);
    if (!existed) log_receiver_event(log::Level::info, "receiver registered", device_id, receiver_id);
    return true;
  });
}

Result<bool> SignalingHub::set_phone_offer(std::string_view device_id, std::string_view receiver_id,
                                           WebRtcDescription offer) {
  if (!fits_relay(offer)) return fail(std::string(too_large_message));
  return with_receiver(device_id, receiver_id, Side::phone, [&](DeviceSession& session, ReceiverState& receiver) {
    receiver.offer = std::move(offer);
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
  return with_receiver(device_id, receiver_id, Side::receiver,
                       [&](DeviceSession& session, ReceiverState& receiver) {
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
  return [=, &candidate](DeviceSession& session, ReceiverState& receiver) -> Result<void> {
    auto& candidates = receiver.*list;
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
  auto bytes = stored_candidate_bytes(candidate);
  if (!bytes) return fail(std::string(too_large_message));
  return with_receiver(device_id, receiver_id, Side::phone,
                       add_candidate(device_id, receiver_id, candidate, *bytes, &ReceiverState::phone_ice,
                                     &ReceiverState::phone_ice_bytes, "Phone ICE candidate",
                                     "phone ICE candidate received"));
}

Result<std::vector<IceCandidate>> SignalingHub::phone_ice(std::string_view device_id,
                                                          std::string_view receiver_id) {
  return read_receiver(device_id, receiver_id, Side::receiver, &ReceiverState::phone_ice);
}

Result<bool> SignalingHub::add_receiver_ice(std::string_view device_id,
                                            std::string_view receiver_id, IceCandidate candidate) {
  auto bytes = stored_candidate_bytes(candidate);
  if (!bytes) return fail(std::string(too_large_message));
  return with_receiver(device_id, receiver_id, Side::receiver,
                       add_candidate(device_id, receiver_id, candidate, *bytes, &ReceiverState::receiver_ice,
                                     &ReceiverState::receiver_ice_bytes, "Receiver ICE candidate",
                                     "receiver ICE candidate received"));
}

Result<std::vector<IceCandidate>> SignalingHub::receiver_ice(std::string_view device_id,
                                                             std::string_view receiver_id) {
  return read_receiver(device_id, receiver_id, Side::phone, &ReceiverState::receiver_ice);
}

Result<void> SignalingHub::mark_preview_ready(std::string_view device_id) {
  return with_session(device_id, Standing::verified, [&](DeviceSession& session) {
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
    auto session = ensure_session(state, device_id, Standing::administrator);
    if (!session) return std::unexpected(std::move(session.error()));
    DeviceSession fresh = new_device_session(reset_status);
    touch_session(fresh, Standing::administrator, options_.clock());
    fresh.configured = (*session)->configured;
    fresh.drop = (*session)->drop;
    **session = std::move(fresh);
    place(state, *state.sessions.find(device_id));
    log::info(log::signaling, "session reset", {{"device_id", std::string(device_id)}});
    return {};
  });
}

Result<void> SignalingHub::set_phone_metadata(std::string_view device_id,
                                              records::PhoneMetadata metadata) {
  if (!fits_relay(metadata)) return fail(std::string(too_large_message));
  return with_session(device_id, Standing::verified, [&](DeviceSession& session) {
    session.phone_metadata = std::move(metadata);
    hear_phone(session, true);
    session.last_event = "Camera metadata updated.";
  });
}

Result<void> SignalingHub::set_phone_capabilities(std::string_view device_id,
                                                  records::PhoneCapabilities capabilities) {
  if (!fits_relay(capabilities)) return fail(std::string(too_large_message));
  return with_session(device_id, Standing::verified, [&](DeviceSession& session) {
    session.phone_capabilities = std::move(capabilities);
    hear_phone(session, true);
    session.last_event = "Camera capabilities updated.";
  });
}

Result<void> SignalingHub::set_desired_settings(std::string_view device_id,
                                                DesiredCameraSettings settings) {
  return with_session(device_id, Standing::administrator, [&](DeviceSession& session) {
    session.desired_settings = std::move(settings);
    session.last_event = "PC camera settings updated.";
  });
}

Result<DesiredCameraSettings> SignalingHub::desired_settings(std::string_view device_id, Standing standing) {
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
    DesiredCameraSettings settings = (existing != nullptr ? *existing : unseen_session()).desired_settings;
    if (!change(settings)) return std::nullopt;
    if (!fits_relay(settings)) return fail(std::string(too_large_message));
    auto session = ensure_session(state, device_id, standing);
    if (!session) return std::unexpected(std::move(session.error()));
    if (standing == Standing::verified) hear_phone(**session, false);
    (*session)->desired_settings = settings;
    (*session)->last_event = "PC camera settings updated.";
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
  return with_session(device_id, Standing::unverified,
                      [&](DeviceSession& session) { session.last_event = std::move(text); });
}

Result<std::size_t> SignalingHub::session_count() {
  return with_state([](State& state) { return state.sessions.size(); });
}

}  // namespace velto::signaling
