// DNS-SD registration with the system's mDNS responder, avahi-daemon, through
// libavahi-client. avahi-daemon owns port 5353 on every Linux desktop; a
// responder of our own would compete with it, so we register with it instead.
//
//   start       connects a client to the daemon over the system D-Bus, with a
//               poll thread of its own that follows the daemon's state
//   check       the names and TXT pairs the daemon accepts
//   register    one entry group: the service, and A records for its host
//               unless the host is the daemon's own host name, which the
//               daemon already answers for with this machine's addresses
//   unregister  frees the entry group (the daemon sends the goodbyes)
//   destructor  stops the poll thread and closes the client; the daemon
//               withdraws whatever the client still held
#pragma once

#include <array>
#include <cstdint>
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

struct MdnsService {
  std::string instance;  // "Velto"
  std::string type;      // "_https._tcp"
  std::string domain;    // "local"
  std::string host;      // "Studio-PC.local." (a final dot is allowed)
  std::vector<std::array<std::uint8_t, 4>> addresses;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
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
  Result<> register_service(const MdnsService& service);
  Result<> unregister_service(std::string_view full_name);

 private:
  MdnsResponder() = default;

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::map<std::string, AvahiEntryGroup*, std::less<>> groups_;  // by full name
};

}  // namespace velto::platform
