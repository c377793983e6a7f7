/*
 * Decides whether a request comes from this computer by joining two proofs: the standing of its
 * connection and the host it names. from_this_computer checks the standing first, then passes the
 * Host values to names_loopback, which splits off a port and compares the rest as text, without
 * looking any name up.
 */
#include "http/loopback.hpp"

#include <algorithm>
#include <cctype>

#include "admission/standing.hpp"

namespace velto::http {
namespace {

bool is_port(std::string_view digits) {
  return !digits.empty() && digits.size() <= 5 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool is_loopback_peer(const PeerAddress& peer) { return admission::is_loopback(peer.address()); }

bool names_loopback(std::string_view authority) {
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
  }
  // For "localhost:8080" the host is "localhost" and the rest ":8080". A bare "::1" is cut at its
  // first colon, which leaves an empty host, and fails.
  std::string_view rest = authority.substr(host.size());
  if (!rest.empty() && !(rest.starts_with(':') && is_port(rest.substr(1)))) return false;
  return host == "127.0.0.1" || host == "[::1]" || equals_ignoring_case(host, "localhost");
}

bool from_this_computer(admission::Standing who, const Headers& headers) {
  if (who != admission::Standing::pc) return false;
  auto hosts = headers.all("host");
  // all_of is true for an empty list, so a request without a Host needs the separate test to be
  // turned down.
  return !hosts.empty() && std::all_of(hosts.begin(), hosts.end(), names_loopback);
}

}  // namespace velto::http
