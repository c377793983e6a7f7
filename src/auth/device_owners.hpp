// Which phone owns a device id: the SHA-256 of the owner credential its
// browser keeps, stored per device id in the settings. The credential itself
// is never stored. Ids are compared exactly; callers reduce them first.
//
// A refusal is a result; a broken settings lock or a failed save is the
// settings store's error as it is ("failed to write …/settings.json"), so
// that a record of it names the file; the caller's record names the step.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/settings_store.hpp"

namespace velto::auth {

inline constexpr std::size_t min_credential_bytes = 32;
// Longer ids are never claimed: every claim writes the whole registry.
inline constexpr std::size_t max_claimed_id_bytes = 128;
// A path's device id may add "-screen" or "-avatar" to a claimable id;
// longer ones are refused on every route (400) before a store or the relay
// sees them, so a request without credential cannot make the relay hold,
// copy and clean an id of a whole head's size.
inline constexpr std::size_t max_path_device_id_bytes = max_claimed_id_bytes + 7;

struct DeviceOwners {
  config::ConfigStore config;
};

// The credential a request presents: the first "x-velto-owner" value when
// every byte is TAB or 0x20 to 0x7E, else (or without the header) empty.
std::string_view owner_credential(std::optional<std::string_view> header_value);

// 64 lowercase hexadecimal characters.
std::string owner_token_digest(std::string_view credential);

// True when the credential owns the device afterwards: it already did, or
// the device had no owner, the credential has at least 32 bytes and the
// settings were saved. The owner test and the save are one writer turn.
Result<bool> claim_device_owner(const DeviceOwners& owners, std::string_view device_id,
                                std::string_view credential);

// The same claim, telling its refusals apart, with a bound on the owned
// ids that no profile names (`configured` says which do; without it none
// does), so that requests cannot grow the settings without end. A claim for
// such a made-up id when `max_made_up` of them are owned replaces the
// oldest claim of a made-up id no receiver has answered yet
// (`mark_device_connected`); with none of those it is `full`. A configured
// id is never refused a place and never loses its owner to a made-up one,
// so a stranger's made-up ids cannot keep out the phone of a source.
enum class ClaimOutcome { owned, too_short, id_too_long, taken, full };
using ConfiguredIds = std::function<bool(std::string_view)>;
Result<ClaimOutcome> claim_device(const DeviceOwners& owners, std::string_view device_id,
                                  std::string_view credential, std::size_t max_made_up,
                                  const ConfiguredIds& configured = {});

// Many claims in one writer turn and at most one save, in order, each as
// `claim_device` would decide it alone after the ones before it; each gets
// its outcome. The error (a broken lock, a failed save) is all of theirs:
// then none of them is stored.
struct Claim {
  std::string device_id;
  std::string credential;
  ClaimOutcome outcome = ClaimOutcome::full;
};
Result<void> claim_devices(const DeviceOwners& owners, std::span<Claim> claims, std::size_t max_made_up,
                           const ConfiguredIds& configured = {});

// What a claim would answer without writing: `owned` for the owner's
// repeated claim, a refusal, or none when it needs a write to tell.
Result<std::optional<ClaimOutcome>> claim_outcome_without_write(const DeviceOwners& owners,
                                                                std::string_view device_id,
                                                                std::string_view credential);

Result<std::optional<std::string>> device_owner_hash(const DeviceOwners& owners,
                                                     std::string_view device_id);

// A receiver answered the device: its owner is kept from now on. Saves only
// when that changes something; true when the device counts as used
// afterwards (false for a device without owner).
Result<bool> mark_device_connected(const DeviceOwners& owners, std::string_view device_id);

// Removes the owner (if any) and saves.
Result<void> reset_device_owner(const DeviceOwners& owners, std::string_view device_id);

Result<bool> verify_device_owner(const DeviceOwners& owners, std::string_view device_id,
                                 std::string_view credential);

}  // namespace velto::auth
