// The mDNS advertisement of the HTTPS server: "Velto._https._tcp.local." on
// the chosen LAN addresses and the bound HTTPS port, with TXT path=/ app=Velto.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "network/local_network.hpp"
#include "platform/mdns_responder.hpp"
#include "records/settings.hpp"

namespace velto::mdns {

inline constexpr const char* service_type = "_https._tcp.local.";
inline constexpr const char* instance_name = "Velto";

// What the daemon last said of the advertised host name: probing it,
// holding it, withdrawn for now (the daemon gone, or a rename waiting its
// turn), or given up (the daemon failed it). The host name is what phones
// resolve, whatever name the service goes by. Only `lost` is final: a lost
// name stays lost until the next registration. Shared with the responder's
// thread, which sets it.
class Advertisement {
 public:
  enum class Phase { probing, established, withdrawn, lost };
  Phase phase() const;
  // Probing counts: the name is ours unless the probe finds another holder.
  static bool advertised(Phase phase) { return phase == Phase::probing || phase == Phase::established; }
  bool advertised() const { return advertised(phase()); }
  // Waits until probing is over, at most `limit`; the phase then.
  Phase wait_settled(std::chrono::milliseconds limit) const;
  void set(Phase phase);
  // The service's full name now: a taken name moves it to avahi's alternative.
  std::string service() const;
  void rename(std::string service);
  // The host it points at now ("Studio-PC.local."): a host name taken on
  // the link moves it to the alternative ("Studio-PC-2.local.").
  std::string host() const;
  void move_host(std::string host);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Phase phase_ = Phase::probing;
  std::string service_;
  std::string host_;
};

// How fast names taken on the link are given up for the next: a stranger
// that claims every name we move to must not keep us (and the log) busy,
// nor take the name away for good. The first few renames are made at once,
// as a second PC or a program started twice needs; then each waits twice as
// long as the one before, up to `longest_wait`, and goes on at that pace.
struct RenamePace {
  int at_once = 3;
  std::chrono::milliseconds first_wait{10'000};
  std::chrono::milliseconds longest_wait{600'000};
};
// The wait before the `rename`th rename (from 1).
std::chrono::milliseconds rename_wait(const RenamePace& pace, int rename);

// One registered service with the responder connection that holds it.
// Releasing it (drop_mdns_publisher, assignment over it, or its end)
// withdraws the service and stops the responder.
struct MdnsPublisher {
  std::string fullname;  // as registered: "Velto._https._tcp.local.", or "Velto #2._https._tcp.local." ...
  std::unique_ptr<platform::MdnsResponder> daemon;
  std::shared_ptr<Advertisement> advertisement = std::make_shared<Advertisement>();

  MdnsPublisher(std::string fullname, std::unique_ptr<platform::MdnsResponder> daemon,
                std::shared_ptr<Advertisement> advertisement);
  MdnsPublisher(MdnsPublisher&&) noexcept = default;
  MdnsPublisher& operator=(MdnsPublisher&& other) noexcept;
  ~MdnsPublisher();
};

// Registers the service for the adapters chosen in `settings`, announced on
// their interfaces only. Never fails: switched off, no address, or a
// responder failure is logged and gives none. A service name held already,
// on this host or on the link, is logged as a collision, and the service
// goes on under avahi's alternative ("Velto #2"); a host name another
// responder holds withdraws the service, which goes on under the host's
// alternative ("Studio-PC-2.local."), renames paced by `pace`. A failure the
// daemon reports later, or the daemon's end, is logged as a warning and
// withdraws the advertisement; a daemon that comes back has it again.
std::optional<MdnsPublisher> register_mdns_service(const records::NetworkSettings& settings,
                                                   const network::LocalNetwork& network,
                                                   std::uint16_t https_port, const RenamePace& pace = {});

void drop_mdns_publisher(MdnsPublisher publisher);

// The advertised host: the mDNS host name (else "velto.local") with one
// final dot, ".local." appended when it does not end in ".local".
std::string mdns_service_host(const std::optional<std::string>& mdns_hostname);

}  // namespace velto::mdns
