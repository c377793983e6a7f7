// The receiver key: the secret that the PC's own receiver pages (OBS and the
// viewers) present in "x-velto-receiver", so that no other host on the LAN
// can register as a receiver and take a phone's stream. 32 random bytes in
// unpadded base64url, kept in a private file and made anew when that file
// does not hold exactly such a key.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velto::auth {

inline constexpr std::size_t receiver_key_length = 43;
inline constexpr std::string_view receiver_key_file_name = "receiver.key";

// Exactly 43 characters of A-Z, a-z, 0-9, "-" and "_" whose last character
// carries no bits beyond the 256 of the key.
bool is_receiver_key(std::string_view text);

// A new key from the secure random source; none when it fails.
std::optional<std::string> new_receiver_key();

// The key kept in `file`: read when the file holds exactly a key, else a new
// one is written (0600, atomically; the folder is created 0700) and the
// replacement of an unusable file is logged. Fails with "failed to prepare
// the receiver key".
Result<std::string> load_or_create_receiver_key(const std::filesystem::path& file);

// $XDG_DATA_HOME/Velto/receiver.key; none without a data folder.
std::optional<std::filesystem::path> receiver_key_path();

// True when `presented` is the key, compared in constant time; an unusable
// `key` accepts nothing.
bool receiver_key_matches(std::string_view key, std::string_view presented);

}  // namespace velto::auth
