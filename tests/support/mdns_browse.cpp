/*
 * Asks avahi-browse for services and turns its semicolon-separated lines into answers for the
 * tests. Both queries run the tool under a ten-second timeout, capture its whole output and filter
 * it line by line. Neither looks at the exit status, so a failed or timed-out run simply yields
 * the lines printed until then, perhaps none.
 */
#include "support/mdns_browse.hpp"

#include <sstream>

#include "support/namespace_harness.hpp"

namespace velto::testing {
namespace {

// Empty fields inside a line keep their place, but one after a final separator is dropped: "a;;b"
// gives three fields, "a;b;" gives two.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, ';');) fields.push_back(field);
  return fields;
}

}  // namespace

std::vector<BrowsedService> browse_resolved(const std::string& type, const std::string& interface) {
  std::string out;
  // avahi-browse can wait for ever on a service that goes while it resolves it.
  run({"timeout", "10", "avahi-browse", "-rpkt", type}, &out);
  std::vector<BrowsedService> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto f = fields_of(line);
    // Found over IPv4, a host can still resolve to its IPv6 link-local address.
    if (f.size() >= 10 && f[0] == "=" && f[1] == interface && f[2] == "IPv4" && f[7].find(':') == std::string::npos)
      found.push_back({f[3], f[4], f[5], f[6], f[7], f[8], f[9]});
  }
  return found;
}

// Looks at "+" lines, which announce a service without resolving it, so five fields are enough.
// The instance is compared with the text exactly as avahi-browse prints it.
bool browse_lists(const std::string& type, const std::string& interface, const std::string& instance) {
  std::string out;
  run({"timeout", "10", "avahi-browse", "-pkt", type}, &out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto f = fields_of(line);
    if (f.size() >= 5 && f[0] == "+" && f[1] == interface && f[2] == "IPv4" && f[3] == instance && f[4] == type)
      return true;
  }
  return false;
}

// Stops at the first failing step; a bridge already added then stays until remove_link.
bool add_bridge(const std::string& name, const std::string& cidr) {
  return run({"ip", "link", "add", name, "type", "bridge"}) == 0 &&
         run({"ip", "link", "set", name, "up", "multicast", "on"}) == 0 &&
         run({"ip", "addr", "add", cidr, "dev", name}) == 0;
}

void remove_link(const std::string& name) { run({"ip", "link", "del", name}); }

}  // namespace velto::testing
