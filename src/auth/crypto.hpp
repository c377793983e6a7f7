// The primitives behind the credentials: secure random, SHA-256, constant-time
// comparison and the Argon2id password hash.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "records/settings.hpp"

namespace velto::auth {

// Fills `out` from the system's secure random source; false when it fails.
[[nodiscard]] bool secure_random(std::span<unsigned char> out);

// `length` characters drawn uniformly from A-Z, a-z and 0-9; none when the
// random source fails.
std::optional<std::string> random_alphanumeric(std::size_t length);

// SHA-256 of the bytes, as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Same length and same bytes, in time that depends only on the length.
bool equal_in_constant_time(std::string_view a, std::string_view b);

// Argon2id, version 19, m=19456 KiB, t=2, p=1, 32-byte output, 16-byte
// random salt: the salt text and the whole PHC string.
//
// Hashing and verifying block for a noticeable time (~19 MiB, tens to
// hundreds of milliseconds): call them from a blocking pool, never from a
// network thread. At most `max_concurrent_hashes` run at once; further
// callers wait for a turn.
inline constexpr std::size_t max_concurrent_hashes = 2;
Result<records::PasswordHash> hash_password(std::string_view password);

// Whether the password matches a PHC string of argon2d, argon2i or argon2id,
// with the version, parameters and salt the string names (version 19 when
// it names none). False also for a string that cannot be read.
bool verify_password(std::string_view phc, std::string_view password);

}  // namespace velto::auth
