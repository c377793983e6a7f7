// DNS-SD registration with the system's mDNS responder, avahi-daemon, through
// libavahi-client. avahi-daemon owns port 5353 on every Linux desktop; a
// responder of our own would compete with it, so we register with it instead.
//
//   start       connects a client to the daemon over the system D-Bus, with a
//               poll thread of its own that follows the daemon's state
//   check       the names and TXT pairs the daemon accepts
//   register    two entry groups: the service on the interfaces of the given
//               addresses only (IPv4), and A records for its host on each
//               address's own interface, unless the host is the daemon's own
//               host name: the daemon answers for that one itself, on each
//               interface with that interface's addresses, and records of
//               ours for the same name would collide with its own. Apart,
//               so that a service name taken by someone else (on this host
//               or on the link) moves the service to avahi's alternative
//               name ("Velto #2") without touching the host's records
//   unregister  frees the entry groups (the daemon sends the goodbyes)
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

// What the daemon reports about a registration it took, on the responder's
// own thread (or inside register_service, for the daemon's own host name):
//   on_host     the host name is held (its records probed, or the daemon's
//               own name while it runs with it), or lost for good: another
//               responder holds it (taken), or a failure or the daemon's end
//   on_renamed  another responder on the link holds the service's name: the
//               service goes on under the alternative (full names)
//   on_failed   the service failed for good (a failure, the daemon's end)
enum class MdnsHost { held, taken, failed };
struct MdnsReports {
  std::function<void(MdnsHost, const Error&)> on_host;
  std::function<void(const std::string& taken, const std::string& now, const Error&)> on_renamed;
  std::function<void(const Error&)> on_failed;
};

// A registration the daemon took.
struct MdnsRegistered {
  std::string full_name;           // what it goes by; the key of unregister_service
  // Names refused first as held on this host, in order, with the daemon's word.
  std::vector<std::pair<std::string, std::string>> taken;
};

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
  // (addresses on interfaces that are gone are left out). A service name
  // held on this host already is no failure: the alternative is taken.
  Result<MdnsRegistered> register_service(const MdnsService& service, MdnsReports reports = {});
  Result<> unregister_service(std::string_view full_name);

  struct Watch;  // what the daemon's reports about one entry group go to

 private:
  MdnsResponder() = default;
  friend void on_client_state(AvahiClient*, int, void*);
  // What the daemon's own state means for every registration. On the poll thread.
  void follow_daemon(int state, const Error& error);

  struct Registration {
    std::unique_ptr<Watch> watch;  // holds the groups, outlives them
  };

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::map<std::string, Registration, std::less<>> groups_;  // by full name
};

}  // namespace velto::platform
