/*
 * Assembles the process-wide state and keeps the mDNS publisher slot in step with a view of it
 * that can be read without the slot's lock. The restart and replace functions change the slot
 * under its lock and hand the result to show_mdns, which stores the advertisement in an atomic
 * pointer. The const queries load only that pointer, so a slow registration does not hold them up.
 */
#include "state/app_state.hpp"

#include "ids/ids.hpp"
#include "network/connection_history.hpp"

namespace velto::state {

std::shared_ptr<AppState> build_app_state(network::LocalNetwork network,
                                          cert::CertificateBundle certificates,
                                          profile::ProfileStore profiles, config::ConfigStore config,
                                          std::uint16_t http_port, std::uint16_t https_port,
                                          std::string receiver_key) {
  // The hub's callbacks below capture a copy of the profile store, not this pointer: the state
  // owns the hub, so capturing the state would make a cycle that is never freed.
  auto state = std::make_shared<AppState>();
  // A source's screen and avatar sessions belong to its camera's id.
  state->signaling = signaling::new_signaling_hub(signaling::HubOptions{
      .configured = [profiles](std::string_view id) { return profile::names_source(profiles, ids::base_device_id(id)); },
      .configured_generation = [profiles] { return profile::source_ids_generation(profiles); }});
  // Here and in the next line config is copied, so both must come before config is moved into the
  // state.
  state->owners = auth::DeviceOwners{config};
  state->admin = auth::new_admin_sessions(config);

  // The selected camera starts with everything it stores, as after a
  // selection: a phone is asked for its stored effects too.
  if (auto camera = profile::selected_camera(profiles); camera && *camera) {
    (void)state->signaling->set_desired_settings((*camera)->id, records::desired_settings_from_camera(**camera));
  }

  state->network = std::move(network);
  // Reads certificates, so it must stay ahead of the move that follows.
  state->ca = std::make_shared<cert::CurrentCa>(
      cert::CaStanding{certificates.ca_pem, certificates.ca_not_after, certificates.ca_replaced_at});
  state->certificates = std::move(certificates);
  state->profiles = std::move(profiles);
  state->config = std::move(config);
  state->http_port = http_port;
  state->https_port = https_port;
  state->receiver_key_ = std::move(receiver_key);
  return state;
}

Result<std::optional<mdns::MdnsPublisher>> register_mdns_service(const AppState& state) {
  auto settings = config::settings_snapshot(state.config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return mdns::register_mdns_service(settings->network, state.network, state.https_port);
}

Result<> restart_mdns_publisher(AppState& state) {
  // A Result around a guard: *slot is the guard, **slot the optional publisher it protects.
  auto slot = state.mdns_publisher.lock();
  if (!slot) return std::unexpected(std::move(slot.error()));
  // The old service goes before the new one comes: both under one name.
  (*slot)->reset();
  // Queries made during the registration find no publisher instead of the withdrawn one. If
  // registering fails, slot and view both stay empty.
  state.show_mdns(std::nullopt);
  auto publisher = register_mdns_service(state);
  if (!publisher) return std::unexpected(std::move(publisher.error()));
  **slot = std::move(*publisher);
  state.show_mdns(**slot);
  return {};
}

Result<> replace_mdns_publisher(AppState& state, std::optional<mdns::MdnsPublisher> publisher) {
  auto slot = state.mdns_publisher.lock();
  if (!slot) return std::unexpected(std::move(slot.error()));
  (*slot)->reset();
  **slot = std::move(publisher);
  // Read from the slot, not from the parameter: a moved-from optional still counts as holding a
  // value, though its contents have been moved out.
  state.show_mdns(**slot);
  return {};
}

void AppState::show_mdns(const std::optional<mdns::MdnsPublisher>& publisher) {
  mdns_advertisement_.store(publisher ? publisher->advertisement : nullptr);
}

bool AppState::mdns_advertised() const {
  // The local shared_ptr keeps this advertisement alive even if a restart replaces it meanwhile.
  auto advertisement = mdns_advertisement_.load();
  return advertisement && advertisement->advertised();
}

bool AppState::wait_mdns_settled(std::chrono::milliseconds limit) const {
  // Judges the phase the wait returned. Loading the pointer again could find another publisher's
  // advertisement after a restart.
  auto phase = mdns_settled_phase(limit);
  return phase && mdns::Advertisement::advertised(*phase);
}

std::optional<mdns::Advertisement::Phase> AppState::mdns_settled_phase(std::chrono::milliseconds limit) const {
  auto advertisement = mdns_advertisement_.load();
  if (!advertisement) return std::nullopt;
  return advertisement->wait_settled(limit);
}

std::optional<std::string> AppState::mdns_host() const {
  auto advertisement = mdns_advertisement_.load();
  if (!advertisement) return std::nullopt;
  // Trimmed on a copy: "pc.local." gives "pc.local", while "." alone leaves nothing and counts as
  // no host.
  std::string host = advertisement->host();
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  return host;
}

bool is_configured_device(const AppState& state, std::string_view device_id) {
  // The same test as the hub's configured callback.
  return profile::names_source(state.profiles, ids::base_device_id(device_id));
}

void record_successful_connection(const AppState& state, const sockaddr* client) {
  network::record_successful_connection(state.network, state.config, client);
}

}  // namespace velto::state
