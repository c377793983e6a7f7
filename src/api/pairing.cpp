#include "api/pairing.hpp"

#include "api/access.hpp"
#include "api/answers.hpp"
#include "auth/device_owners.hpp"
#include "http/extract.hpp"
#include "ids/ids.hpp"
#include "log/log.hpp"
#include "records/admin_forms.hpp"

namespace velto::api {
namespace {

// What one peer is counted as: its IPv4 address (also when it comes
// IPv4-mapped), or the /64 of an IPv6 address, since one host may hold any
// number of addresses there.
std::string peer_key(const http::PeerAddress& peer) {
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), 8);
}

}  // namespace

http::Response get_pairing_status(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id) {
  if (!has_admin_session(state, headers)) return status(401);
  auto digest = or_fault(auth::device_owner_hash(state.owners, ids::base_device_id(device_id)));
  return json_answer(records::write_pairing_status({.paired = digest.has_value()}));
}

http::Response get_pairing_access(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id) {
  return status(check_owner(state, headers, device_id) ? 204 : 403);
}

http::Response post_pairing_claim(const state::AppState& state, admission::RateLimiter& claims, const http::Headers& headers,
                                  const http::PeerAddress& peer, std::string_view device_id) {
  std::string device = ids::base_device_id(device_id);
  std::string_view credential = presented_owner_credential(headers);
  // The owner's repeated claim writes nothing: never counted, never refused.
  if (or_fault(auth::verify_device_owner(state.owners, device, credential))) return status(204);
  std::string key = peer_key(peer);
  if (auto wait = claims.take(key)) {
    auto refused = status(429);
    refused.headers.add("retry-after", admission::retry_after_seconds(*wait));
    return refused;
  }
  auto outcome = auth::claim_device(state.owners, device, credential, max_owned_devices);
  if (!outcome || *outcome != auth::ClaimOutcome::owned) claims.give_back(key);
  if (!outcome) {
    // A claim needs no credential of its own.
    log::emit_limited(log::Level::error, log::web, "failed to save device owner",
                      {log::error_field(outcome.error()), log::cause_field(outcome.error())});
    return status(500);
  }
  switch (*outcome) {
    case auth::ClaimOutcome::owned:
      return status(204);
    case auth::ClaimOutcome::too_short:
    case auth::ClaimOutcome::id_too_long:
    case auth::ClaimOutcome::taken:
      return status(403);
    case auth::ClaimOutcome::full:
      return status(409);
  }
  return status(500);
}

http::Response post_pairing_reset(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id) {
  if (!has_admin_session(state, headers)) return status(401);
  if (auto reset = auth::reset_device_owner(state.owners, ids::base_device_id(device_id)); !reset) {
    log::error(log::web, "failed to reset device owner", {log::error_field(reset.error()), log::cause_field(reset.error())});
    return status(500);
  }
  return status(204);
}

void bind_pairing_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  auto bind = [&](std::string_view name, auto fn) {
    handlers.bind(name, http::handler([state, fn](const http::Headers& headers, http::PathParams path) {
                    return fn(*state, headers, path.get("device_id"));
                  }));
  };
  bind("get_pairing_status", get_pairing_status);
  bind("get_pairing_access", get_pairing_access);
  auto claims = std::make_shared<admission::RateLimiter>(admission::RateLimitOptions{.burst = claim_burst, .interval = claim_interval});
  handlers.bind("post_pairing_claim",
                http::handler([state, claims](const http::Headers& headers, http::PeerAddress peer, http::PathParams path) {
                  return post_pairing_claim(*state, *claims, headers, peer, path.get("device_id"));
                }));
  bind("post_pairing_reset", post_pairing_reset);
}

}  // namespace velto::api
