/*
 * Makes the receiver key, keeps it in a file and checks keys that are presented. Loading hands
 * back the file's text when it passes is_receiver_key, and otherwise makes, stores and returns a
 * new key. Encoding and checking share one alphabet and the same rule for the last digit, so they
 * must change together.
 */
#include "auth/receiver_key.hpp"

#include <array>

#include "auth/crypto.hpp"
#include "platform/files.hpp"
#include "log/log.hpp"
#include "platform/folders.hpp"

namespace velto::auth {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view failure = "failed to prepare the receiver key";

int digit_value(char c) {
  auto at = alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string base64url(std::span<const unsigned char> bytes) {
  std::string out;
  // Rounds up: 32 bytes give 130 / 3 = 43 digits, without padding.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    // The case of a key: 32 bytes are ten groups of three and two more. Their 16 bits fill three
    // digits with two zero bits left over, which is_receiver_key checks.
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

bool is_receiver_key(std::string_view text) {
  // Also refuses a key with a line feed after it, which has 44 characters, and keeps back() below
  // from an empty text.
  if (text.size() != receiver_key_length) return false;
  for (char c : text) {
    if (digit_value(c) < 0) return false;
  }
  // 43 digits hold 258 bits; the last two must be zero in a 32-byte key.
  return (digit_value(text.back()) & 3) == 0;
}

std::optional<std::string> new_receiver_key() {
  std::array<unsigned char, 32> bytes{};
  if (!secure_random(bytes)) return std::nullopt;
  return base64url(bytes);
}

Result<std::string> load_or_create_receiver_key(const std::filesystem::path& file) {
  bool present = platform::file_metadata_readable(file);
  if (present) {
    auto text = platform::read_file(file);
    // A failed read falls through like a malformed key: the file is replaced.
    if (text && is_receiver_key(*text)) return std::move(*text);
  }

  if (auto made = platform::create_private_folders(file.parent_path()); !made) {
    return std::unexpected(std::move(made.error()).context(std::string(failure)));
  }
  auto key = new_receiver_key();
  if (!key) return std::unexpected(Error("the secure random source failed").context(std::string(failure)));
  if (auto written = platform::replace_file(file, *key, platform::private_file_mode); !written) {
    return std::unexpected(std::move(written.error()).context(std::string(failure)));
  }
  if (present) {
    log::warn(log::app, "receiver key file was unusable; a new key replaces it", {{"path", file.string()}});
  } else {
    log::info(log::app, "receiver key created", {{"path", file.string()}});
  }
  return std::move(*key);
}

std::optional<std::filesystem::path> receiver_key_path() {
  auto base = platform::data_home();
  if (!base) return std::nullopt;
  return *base / platform::app_folder_name / receiver_key_file_name;
}

bool receiver_key_matches(std::string_view key, std::string_view presented) {
  // Without the first test an empty `key` could match an empty `presented`.
  if (!is_receiver_key(key) || presented.size() != key.size()) return false;
  return equal_in_constant_time(key, presented);
}

}  // namespace velto::auth
