#include "auth/device_owners.hpp"

#include "auth/crypto.hpp"

namespace velto::auth {
namespace {

template <class T>
Result<T> refuse_unless_broken(const Error& error, T refusal) {
  if (error.root_cause() == config::poisoned_message) return std::unexpected(error);
  return refusal;
}

}  // namespace

std::string_view owner_credential(std::optional<std::string_view> header_value) {
  if (!header_value) return {};
  for (char ch : *header_value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return *header_value;
}

std::string owner_token_digest(std::string_view credential) {
  return sha256_hex(credential);
}

Result<std::optional<std::string>> device_owner_hash(const DeviceOwners& owners,
                                                     std::string_view device_id) {
  auto settings = config::settings_view(owners.config);
  if (!settings) return std::unexpected(settings.error());
  const auto& map = (*settings)->device_owners;
  auto it = map.find(std::string(device_id));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

Result<bool> verify_device_owner(const DeviceOwners& owners, std::string_view device_id,
                                 std::string_view credential) {
  auto stored = device_owner_hash(owners, device_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return false;
  return equal_in_constant_time(**stored, owner_token_digest(credential));
}

Result<bool> claim_device_owner(const DeviceOwners& owners, std::string_view device_id,
                                std::string_view credential) {
  auto already = verify_device_owner(owners, device_id, credential);
  if (!already) return std::unexpected(already.error());
  if (*already) return true;
  if (credential.size() < min_credential_bytes) return false;

  const std::string digest = owner_token_digest(credential);
  bool owned = false;
  auto saved = config::update_settings(owners.config, [&](records::AppConfig& settings) {
    auto [it, inserted] = settings.device_owners.try_emplace(std::string(device_id), digest);
    // A racing claim may have won meanwhile; it counts only if it was this credential.
    owned = inserted || equal_in_constant_time(it->second, digest);
    return inserted ? config::Change::save : config::Change::keep;
  });
  if (!saved) return refuse_unless_broken(saved.error(), false);
  return owned;
}

Result<bool> reset_device_owner(const DeviceOwners& owners, std::string_view device_id) {
  auto saved = config::update_settings(owners.config, [&](records::AppConfig& settings) {
    settings.device_owners.erase(std::string(device_id));
    return config::Change::save;
  });
  if (!saved) return refuse_unless_broken(saved.error(), false);
  return true;
}

}  // namespace velto::auth
