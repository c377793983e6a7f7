#include "api/standing.hpp"

#include <array>

#include "api/access.hpp"
#include "api/receiver_access.hpp"
#include "auth/admin_sessions.hpp"
#include "auth/device_owners.hpp"
#include "auth/receiver_key.hpp"
#include "ids/ids.hpp"

namespace velto::api {
namespace {

std::string_view segment(std::string_view path, std::size_t index) {
  if (path.starts_with('/')) path.remove_prefix(1);
  for (std::size_t i = 0; i < index; ++i) {
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return {};
    path.remove_prefix(slash + 1);
  }
  return path.substr(0, path.find('/'));
}

// The device a phone's request is about, from where its routes carry it;
// "default" for the phone routes without one.
std::string_view device_of(std::string_view path) {
  const std::string_view first = segment(path, 0);
  if (first != "api") {
    const std::string_view second = segment(path, 1);
    return second == "camera" || second == "screen" ? first : std::string_view{};
  }
  const std::string_view area = segment(path, 1);
  const std::string_view id = segment(path, 2);
  if (area == "phone") {
    constexpr std::array without_id{"offer", "answer", "ice", "metadata", "preview-ready"};
    for (std::string_view word : without_id) {
      if (id == word) return "default";
    }
    return id;
  }
  if (area == "device" || area == "pairing" || area == "status") return id;
  return {};
}

// The device whose owner the request proves to be, or none.
std::optional<std::string> paired_source(const state::AppState& state, const http::Request& request) {
  const std::string_view credential = presented_owner_credential(request.headers);
  if (credential.empty()) return std::nullopt;
  const std::string_view raw = device_of(request.path());
  // A percent-escaped id is left to the handlers: it proves nothing here.
  if (raw.empty() || raw.find('%') != std::string_view::npos) return std::nullopt;
  std::string device = ids::base_device_id(raw);
  if (device != "default" && !state::is_configured_device(state, device)) return std::nullopt;
  auto verified = auth::verify_device_owner(state.owners, device, credential);
  if (!verified || !*verified) return std::nullopt;
  return device;
}

// A prefix of the token names its session: tokens are random, and the
// whole secret need not be kept with every connection.
constexpr std::size_t session_name_length = 16;
constexpr std::string_view owner_prefix = admission::phone_identity_prefix;

}  // namespace

bool proves_administrator(const state::AppState& state, const http::Request& request) {
  try {
    return has_admin_session(state, request.headers);
  } catch (const StoreFault&) {
    return false;
  }
}

std::string session_holder(std::string_view token) {
  return "session:" + std::string(token.substr(0, session_name_length));
}

std::string owner_holder(std::string_view device_id) {
  return std::string(owner_prefix) + std::string(device_id);
}

admission::Proof classify_request(const state::AppState& state, const http::Request& request) {
  const auto& headers = request.headers;
  const auto token = auth::admin_session_token(headers.find("cookie"));
  const auto key = headers.find(receiver_key_header);
  admission::Proof proof;
  proof.presented = token || key || headers.find("x-velto-owner");
  if (!proof.presented) return proof;
  auto known = [](std::string identity) { return admission::Proof{admission::Standing::known, std::move(identity), true}; };
  try {
    if (token && has_admin_session(state, headers)) return known(session_holder(*token));
    if (key && auth::receiver_key_matches(state.receiver_key(), *key)) return known("receiver");
    if (auto device = paired_source(state, request)) return known(owner_holder(*device));
  } catch (const StoreFault&) {
    proof.presented = false;
  }
  return proof;
}

void sessions_ended(const state::AppState& state, std::optional<std::string_view> keep) {
  const std::string kept = keep ? session_holder(*keep) : std::string();
  state.proofs_ended([&](std::string_view identity) {
    return identity.starts_with("session:") && (!keep || identity != kept);
  });
}

void session_ended(const state::AppState& state, std::string_view token) {
  const std::string ended = session_holder(token);
  state.proofs_ended([&](std::string_view identity) { return identity == ended; });
}

void unnamed_sources_ended(const state::AppState& state) {
  // names_source reads a published copy without a lock: safe while the
  // slots hold theirs. "default" proves its owner with or without a source.
  state.proofs_ended([&](std::string_view identity) {
    if (!identity.starts_with(owner_prefix)) return false;
    const std::string_view device = identity.substr(owner_prefix.size());
    return device != "default" && !state::is_configured_device(state, device);
  });
}

void pairing_ended(const state::AppState& state, std::string_view device_id) {
  const std::string ended = owner_holder(device_id);
  state.proofs_ended([&](std::string_view identity) { return identity == ended; });
}

}  // namespace velto::api
