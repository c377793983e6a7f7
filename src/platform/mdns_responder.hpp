// DNS-SD registration with the system's mDNS responder, avahi-daemon, through
// libavahi-client. avahi-daemon owns port 5353 on every Linux desktop; a
// responder of our own would compete with it, so we register with it instead.
//
//   start       connects a client to the daemon over the system D-Bus, with a
//               poll thread of its own that follows the daemon's state; when
//               the daemon ends, a new client waits for it to come back and
//               registers everything again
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
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;
struct AvahiTimeout;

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
// own thread (or inside register_service, for the daemon's own host name).
// Every name another responder on the link takes from us is given up and
// the next alternative registered ("Studio-PC-2.local", "Velto #2"), paced
// by `pace`; after the daemon's end the responder waits for the daemon and
// registers again with it.
struct MdnsReport {
  enum class Kind {
    held,             // the host name's records are probed and ours (or the
                      // daemon's own name, while it runs with it)
    host_taken,       // another responder holds the host name (`taken`)
    service_taken,    // another responder holds the service name (`taken`)
    host_renamed,     // registered again under the host `host`
    service_renamed,  // registered again under the service name `service`
    paused,           // withdrawn for `wait` before the next rename
    given_up,         // withdrawn for good: `pace` said no more renames
    failed,           // withdrawn: a failure, or the daemon's end (`error`)
    back,             // registered again with a daemon that came back, or
                      // that took its own host name again
  };
  Kind kind;
  std::string service;  // the full name now
  std::string host;     // the host now, as in MdnsService
  std::string taken;    // the name given up
  Error error{""};
  std::chrono::milliseconds wait{0};
};
struct MdnsReports {
  std::function<void(const MdnsReport&)> on_report;
  // The wait before the `rename`th rename (from 1), or none to give up.
  // Without one every rename is made at once.
  std::function<std::optional<std::chrono::milliseconds>(int rename)> pace;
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
  friend void on_reconnect(AvahiTimeout*, void*);
  // What the daemon's own state means for every registration. On the poll thread.
  void follow_daemon(AvahiClient* client, int state);
  // A new client in place of the one the daemon's end failed: it waits for
  // the daemon to come back. On the poll thread.
  void reconnect();

  struct Registration {
    std::unique_ptr<Watch> watch;  // holds the groups, outlives them
  };

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiTimeout* reconnect_ = nullptr;
  bool connected_ = false;  // the client reached the daemon and has not lost it since
  std::map<std::string, Registration, std::less<>> groups_;  // by full name
};

}  // namespace velto::platform
