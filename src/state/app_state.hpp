// The one shared state of the process: what start-up found (network view,
// certificates, bound ports) and the stores that change, each behind its own
// lock. The only nesting of locks in the system: the mDNS publisher slot,
// then the settings record (while the slot is held, register takes a
// settings snapshot). Never take the slot while holding the settings lock.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admission/connection_slots.hpp"
#include "auth/admin_sessions.hpp"
#include "auth/device_owners.hpp"
#include "cert/certificates.hpp"
#include "common/error.hpp"
#include "common/guarded.hpp"
#include "config/settings_store.hpp"
#include "mdns/publisher.hpp"
#include "network/local_network.hpp"
#include "profile/profile_store.hpp"
#include "signaling/hub.hpp"

namespace velto::state {

inline constexpr std::string_view mdns_poisoned_message = "mDNS publisher mutex poisoned";

struct AppState;

// Builds the state and seeds the relay with what the selected camera
// stores (size, frame rate and effects), as a selection does. Cannot fail.
std::shared_ptr<AppState> build_app_state(network::LocalNetwork network,
                                          cert::CertificateBundle certificates,
                                          profile::ProfileStore profiles, config::ConfigStore config,
                                          std::uint16_t http_port, std::uint16_t https_port,
                                          std::string receiver_key = {});

struct AppState {
  network::LocalNetwork network;
  cert::CertificateBundle certificates;
  // The CA offered to phones: the bundle's, until the daily check makes a
  // new one at its end.
  std::shared_ptr<cert::CurrentCa> ca;
  profile::ProfileStore profiles;
  config::ConfigStore config;
  auth::DeviceOwners owners;   // shares config's record
  auth::AdminSessions admin;   // shares config's record
  std::shared_ptr<signaling::SignalingHub> signaling;
  Guarded<std::optional<mdns::MdnsPublisher>> mdns_publisher{std::string(mdns_poisoned_message)};
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  // A proof has ended (sessions closed, a pairing reset): the open
  // connections that counted for a matching holder become strangers'. The
  // servers' slots by default; tests that give a server its own set theirs.
  std::function<void(const std::function<bool(std::string_view identity)>&)> proofs_ended =
      [](const std::function<bool(std::string_view)>& ended) { admission::process_connection_slots()->withdraw(ended); };
  // The clock the routes' paces read; tests set their own before the routes are bound.
  std::function<std::chrono::steady_clock::time_point()> steady_now = std::chrono::steady_clock::now;

  // The key the PC's own receiver pages present; empty (accepting nobody)
  // when the state was built without one.
  const std::string& receiver_key() const { return receiver_key_; }

  // Whether the .local name of the service in the slot is held or being
  // probed: registered, and not withdrawn since (the daemon's end, a
  // failure, a rename waiting its turn) nor given up. A taken name moves the
  // service to the alternative (mdns_host). Read without the slot's lock,
  // which a registration holds for as long as the responder takes.
  bool mdns_advertised() const;
  // Waits, at most `limit`, until the daemon has probed the host name of
  // the service in the slot; then mdns_advertised().
  bool wait_mdns_settled(std::chrono::milliseconds limit) const;
  // The same wait; the phase then, none without a publisher.
  std::optional<mdns::Advertisement::Phase> mdns_settled_phase(std::chrono::milliseconds limit) const;
  // The .local name phones reach the service in the slot by, without the
  // final dot: the mDNS host name, or the alternative a collision on the
  // link moved it to. None without a publisher (or a host).
  std::optional<std::string> mdns_host() const;

 private:
  friend std::shared_ptr<AppState> build_app_state(network::LocalNetwork, cert::CertificateBundle,
                                                   profile::ProfileStore, config::ConfigStore,
                                                   std::uint16_t, std::uint16_t, std::string);
  friend Result<> restart_mdns_publisher(AppState& state);
  friend Result<> replace_mdns_publisher(AppState& state, std::optional<mdns::MdnsPublisher> publisher);
  // The slot's publisher's advertisement, set with the slot.
  void show_mdns(const std::optional<mdns::MdnsPublisher>& publisher);

  std::string receiver_key_;
  std::atomic<std::shared_ptr<const mdns::Advertisement>> mdns_advertisement_;
};

// The mDNS registration for the current connection settings and the bound HTTPS port.
Result<std::optional<mdns::MdnsPublisher>> register_mdns_service(const AppState& state);

// Withdraws the current advertisement, then registers anew, all under the
// slot's lock. Fails only with a broken lock (the slot's, or the settings').
Result<> restart_mdns_publisher(AppState& state);

// Puts `publisher` (or none) into the slot in place of the current one.
Result<> replace_mdns_publisher(AppState& state, std::optional<mdns::MdnsPublisher> publisher);

// Whether a profile names the device id (after reducing it to its base
// device id): a source whose claims and relay places come first.
bool is_configured_device(const AppState& state, std::string_view device_id);

// Counts a successful phone connection for the client's network.
void record_successful_connection(const AppState& state, const sockaddr* client);

}  // namespace velto::state
