/*
 * Decides who owns a device id and keeps the answer in the settings: a map from id to credential
 * digest, and a list of claimed ids that no receiver has answered yet, oldest first. A claim is
 * tried against a read-only view; what that cannot settle goes into one settings update, where it
 * is decided again on the copy to be saved. An answered device leaves the list, so its claim is no
 * longer a candidate when the bound on made-up ids forces one out.
 */
#include "auth/device_owners.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "auth/crypto.hpp"

namespace velto::auth {
namespace {

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Drops the unconnected entries of devices that have no owner (any more).
void drop_stale_unconnected(records::AppConfig& settings) {
  // erase_if keeps the order of the rest, on which apply_claim relies to find the oldest claim
  // first.
  std::erase_if(settings.unconnected_device_owners,
                [&](const std::string& id) { return !settings.device_owners.contains(id); });
}

}  // namespace

std::string_view owner_credential(std::optional<std::string_view> header_value) {
  if (!header_value) return {};
  for (char ch : *header_value) {
    // Through unsigned char a byte such as 0xC3 is 195 and fails the upper bound, whether or not
    // char is signed. One such byte empties the whole credential, and an empty one is too short to
    // claim a free id.
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  // The view still points into the caller's header, which must outlive it.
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
  // A copy, as the view of the settings is let go on return. No owner is an empty optional, not an
  // error.
  return it->second;
}

Result<bool> verify_device_owner(const DeviceOwners& owners, std::string_view device_id,
                                 std::string_view credential) {
  auto stored = device_owner_hash(owners, device_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return false;
  return equal_in_constant_time(**stored, owner_token_digest(credential));
}

Result<std::optional<ClaimOutcome>> claim_outcome_without_write(const DeviceOwners& owners,
                                                                std::string_view device_id,
                                                                std::string_view credential) {
  auto stored = device_owner_hash(owners, device_id);
  if (!stored) return std::unexpected(stored.error());
  // The owner is recognised before the length limits apply, so an owner stored with a longer id
  // still gets `owned`. The limits come before `taken`: a stranger's 10-byte credential for an
  // owned id is told `too_short`.
  if (*stored && equal_in_constant_time(**stored, owner_token_digest(credential))) return ClaimOutcome::owned;
  if (credential.size() < min_credential_bytes) return ClaimOutcome::too_short;
  if (device_id.size() > max_claimed_id_bytes) return ClaimOutcome::id_too_long;
  if (*stored) return ClaimOutcome::taken;
  return std::nullopt;
}

namespace {

// One claim on the registry's copy; `made_up` says which ids no profile names.
template <class MadeUp>
ClaimOutcome apply_claim(records::AppConfig& settings, std::string_view device_id, const std::string& digest,
                         std::size_t max_made_up, const MadeUp& made_up, std::size_t& held, bool& changed) {
  auto& map = settings.device_owners;
  auto it = map.find(std::string(device_id));
  if (it != map.end()) {
    // A racing claim may have won meanwhile; it counts only if it was this credential.
    return equal_in_constant_time(it->second, digest) ? ClaimOutcome::owned : ClaimOutcome::taken;
  }
  auto& unconnected = settings.unconnected_device_owners;
  // A configured id skips the bound: it neither needs a free place nor pushes another claim out.
  const bool new_made_up = made_up(device_id);
  if (new_made_up) {
    if (held >= max_made_up) {
      // The oldest made-up claim no receiver answered, listed and still owned.
      auto victim = std::find_if(unconnected.begin(), unconnected.end(),
                                 [&](const std::string& id) { return map.contains(id) && made_up(id); });
      if (victim == unconnected.end()) return ClaimOutcome::full;
      // The map goes first, because erasing from the list destroys the string that `victim` points
      // to. With a bound of 2 and unconnected made-up claims a and b, a claim for c removes a;
      // `held` falls to 1 and rises to 2 again below.
      map.erase(*victim);
      unconnected.erase(victim);
      --held;
    }
  }
  // Must run before the id is added: a leftover entry of this very id still has no owner here and
  // is dropped, so the id is listed once, at the end, as the newest.
  drop_stale_unconnected(settings);
  map.emplace(std::string(device_id), digest);
  if (new_made_up) ++held;
  unconnected.emplace_back(device_id);
  changed = true;
  return ClaimOutcome::owned;
}

}  // namespace

Result<ClaimOutcome> claim_device(const DeviceOwners& owners, std::string_view device_id,
                                  std::string_view credential, std::size_t max_made_up,
                                  const ConfiguredIds& configured) {
  Claim claim{std::string(device_id), std::string(credential)};
  auto done = claim_devices(owners, std::span(&claim, 1), max_made_up, configured);
  if (!done) return std::unexpected(std::move(done.error()));
  return claim.outcome;
}

Result<void> claim_devices(const DeviceOwners& owners, std::span<Claim> claims, std::size_t max_made_up,
                           const ConfiguredIds& configured) {
  // What needs no write is answered from the stored registry.
  std::vector<Claim*> writing;
  // digests[i] belongs to writing[i]; hashing here keeps that work out of the writer turn.
  std::vector<std::string> digests;
  for (auto& claim : claims) {
    auto known = claim_outcome_without_write(owners, claim.device_id, claim.credential);
    if (!known) return std::unexpected(known.error());
    if (*known) {
      claim.outcome = **known;
      continue;
    }
    writing.push_back(&claim);
    digests.push_back(owner_token_digest(claim.credential));
  }
  if (writing.empty()) return {};
  auto made_up = [&](std::string_view id) { return !configured || !configured(id); };
  auto saved = config::update_settings(owners.config, [&](records::AppConfig& settings) {
    bool changed = false;
    const auto& map = settings.device_owners;
    // Counted once per turn and then kept up to date by apply_claim, so that the claims of one
    // batch also count against each other.
    auto held = static_cast<std::size_t>(
        std::count_if(map.begin(), map.end(), [&](const auto& entry) { return made_up(entry.first); }));
    for (std::size_t i = 0; i < writing.size(); ++i) {
      writing[i]->outcome =
          apply_claim(settings, writing[i]->device_id, digests[i], max_made_up, made_up, held, changed);
    }
    return changed ? config::Change::save : config::Change::keep;
  });
  // The outcomes may be filled in already when the save fails; they hold only if this function
  // succeeds.
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

Result<bool> claim_device_owner(const DeviceOwners& owners, std::string_view device_id,
                                std::string_view credential) {
  auto outcome = claim_device(owners, device_id, credential, std::numeric_limits<std::size_t>::max());
  if (!outcome) return std::unexpected(outcome.error());
  return *outcome == ClaimOutcome::owned;
}

Result<bool> mark_device_connected(const DeviceOwners& owners, std::string_view device_id) {
  {
    // Most answers find nothing to change; they read without a writer turn.
    auto settings = config::settings_view(owners.config);
    if (!settings) return std::unexpected(settings.error());
    if (!(*settings)->device_owners.contains(std::string(device_id))) return false;
    if (!listed((*settings)->unconnected_device_owners, device_id)) return true;
  }
  bool used = false;
  auto saved = config::update_settings(owners.config, [&](records::AppConfig& settings) {
    // Asked again inside the update, as a reset may come between the read above and this turn.
    used = settings.device_owners.contains(std::string(device_id));
    auto& unconnected = settings.unconnected_device_owners;
    if (!listed(unconnected, device_id)) return config::Change::keep;
    std::erase(unconnected, device_id);
    return config::Change::save;
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return used;
}

Result<void> reset_device_owner(const DeviceOwners& owners, std::string_view device_id) {
  auto saved = config::update_settings(owners.config, [&](records::AppConfig& settings) {
    settings.device_owners.erase(std::string(device_id));
    // After the erase, so that the id just freed counts as stale and leaves the list too.
    drop_stale_unconnected(settings);
    return config::Change::save;
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

}  // namespace velto::auth
