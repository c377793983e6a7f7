#include "api/standing.hpp"

#include <array>

#include "api/access.hpp"
#include "api/receiver_access.hpp"
#include "auth/device_owners.hpp"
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

bool paired_source(const state::AppState& state, const http::Request& request) {
  const std::string_view credential = presented_owner_credential(request.headers);
  if (credential.empty()) return false;
  const std::string_view raw = device_of(request.path());
  // A percent-escaped id is left to the handlers: it proves nothing here.
  if (raw.empty() || raw.find('%') != std::string_view::npos) return false;
  const std::string device = ids::base_device_id(raw);
  if (device != "default" && !state::is_configured_device(state, device)) return false;
  auto verified = auth::verify_device_owner(state.owners, device, credential);
  return verified && *verified;
}

}  // namespace

bool proves_administrator(const state::AppState& state, const http::Request& request) {
  try {
    return has_admin_session(state, request.headers);
  } catch (const StoreFault&) {
    return false;
  }
}

admission::Standing classify_request(const state::AppState& state, const http::Request& request) {
  const auto& headers = request.headers;
  const bool may_prove = headers.find("cookie") || headers.find(receiver_key_header) || headers.find("x-velto-owner");
  if (!may_prove) return admission::Standing::stranger;
  try {
    if (has_receiver_access(state, headers) || paired_source(state, request)) return admission::Standing::known;
  } catch (const StoreFault&) {
  }
  return admission::Standing::stranger;
}

}  // namespace velto::api
