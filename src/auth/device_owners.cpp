#include "auth/device_owners.hpp"

#include <limits>

#include "auth/crypto.hpp"

namespace velto::auth {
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

Result<ClaimOutcome> claim_device(const DeviceOwners& owners, std::string_view device_id,
                                  std::string_view credential, std::size_t max_devices) {
  auto already = verify_device_owner(owners, device_id, credential);
  if (!already) return std::unexpected(already.error());
  if (*already) return ClaimOutcome::owned;
  if (credential.size() < min_credential_bytes) return ClaimOutcome::too_short;

  const std::string digest = owner_token_digest(credential);
  auto outcome = ClaimOutcome::owned;
  auto saved = config::update_settings(owners.config, [&](records::AppConfig& settings) {
    auto& map = settings.device_owners;
    auto it = map.find(std::string(device_id));
    if (it != map.end()) {
      // A racing claim may have won meanwhile; it counts only if it was this credential.
      outcome = equal_in_constant_time(it->second, digest) ? ClaimOutcome::owned : ClaimOutcome::taken;
      return config::Change::keep;
    }
    if (map.size() >= max_devices) {
      outcome = ClaimOutcome::full;
      return config::Change::keep;
    }
    map.emplace(std::string(device_id), digest);
    return config::Change::save;
  });
  if (!saved) return std::unexpected(std::move(saved.error()).context("failed to save the device owners"));
  return outcome;
}

Result<bool> claim_device_owner(const DeviceOwners& owners, std::string_view device_id,
                                std::string_view credential) {
  auto outcome = claim_device(owners, device_id, credential, std::numeric_limits<std::size_t>::max());
  if (!outcome) return std::unexpected(outcome.error());
  return *outcome == ClaimOutcome::owned;
}

Result<void> reset_device_owner(const DeviceOwners& owners, std::string_view device_id) {
  auto saved = config::update_settings(owners.config, [&](records::AppConfig& settings) {
    settings.device_owners.erase(std::string(device_id));
    return config::Change::save;
  });
  if (!saved) return std::unexpected(std::move(saved.error()).context("failed to save the device owners"));
  return {};
}

}  // namespace velto::auth
