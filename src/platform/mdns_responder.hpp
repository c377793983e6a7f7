// DNS-SD registration with the system's mDNS responder, avahi-daemon, through
// libavahi-client. avahi-daemon owns port 5353 on every Linux desktop; a
// responder of our own would compete with it, so we register with it instead.
//
//   start       connects a client to the daemon over the system D-Bus, with a
//               poll thread of its own that follows the daemon's state
//   check       the names and TXT pairs the daemon accepts
//   register    one entry group: the service on the interfaces of the given
//               addresses only (IPv4), and A records for its host on each
//               address's own interface, unless the host is the daemon's own
//               host name: the daemon answers for that one itself, on each
//               interface with that interface's addresses, and records of
//               ours for the same name would collide with its own
//   unregister  frees the entry group (the daemon sends the goodbyes)
//   destructor  stops the poll thread and closes the client; the daemon
//               withdraws whatever the client still held
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;

namespace velto::platform {

// One advertised address and the interface it belongs to.
struct MdnsAddress {
  std::string interface;  // "wlan0"
  std::array<std::uint8_t, 4> ip{};

  friend bool operator==(const MdnsAddress&, const MdnsAddress&) = default;
};

struct MdnsService {
  std::string instance;  // "Velto"
  std::string type;      // "_https._tcp"
  std::string domain;    // "local"
  std::string host;      // "Studio-PC.local." (a final dot is allowed)
  std::vector<MdnsAddress> addresses;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
};

// What the daemon may report about a registration it accepted: another
// responder on the link holds the name (found while probing), or the
// registration failed there, or the daemon itself went away (stopped,
// restarted). Reported once per registration, on the responder's own thread;
// `on_established` when probing found the name free.
enum class MdnsLoss { collision, failure };
using MdnsLossHandler = std::function<void(MdnsLoss, const Error&)>;
using MdnsEstablishedHandler = std::function<void()>;

// "{instance}.{type}.{domain}.", the key of a registration.
std::string mdns_full_name(const MdnsService& service);

class MdnsResponder {
 public:
  // Fails with avahi's error text, e.g. "Daemon not running".
  static Result<std::unique_ptr<MdnsResponder>> start();
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  Result<> check(const MdnsService& service) const;
  // Fails when the daemon refuses, or when no address's interface exists
  // (addresses on interfaces that are gone are left out).
  Result<> register_service(const MdnsService& service, MdnsLossHandler on_loss = {},
                            MdnsEstablishedHandler on_established = {});
  Result<> unregister_service(std::string_view full_name);

  struct Watch;  // what the daemon's reports about one entry group go to

 private:
  MdnsResponder() = default;
  friend void on_client_state(AvahiClient*, int, void*);
  // The daemon is gone: every registration is lost. On the poll thread.
  void lose_all(const Error& error);

  struct Registration {
    AvahiEntryGroup* group = nullptr;
    std::unique_ptr<Watch> watch;  // outlives the group
  };

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::map<std::string, Registration, std::less<>> groups_;  // by full name
};

}  // namespace velto::platform
