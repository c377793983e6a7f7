/*
 * Wraps OpenSSL for random bytes, SHA-256 and comparison, and libargon2 for passwords. Hashing and
 * verifying both take a HashTurn, so together they share one limit on concurrent Argon2 work. The
 * PHC string that hash_password builds carries its own parameters and salt, which is all
 * verify_password needs to repeat the computation.
 */
#include "auth/crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <semaphore>
#include <vector>

namespace velto::auth {
namespace {

// These apply to new hashes only. Verification takes its parameters from the stored string, so
// changing them leaves existing passwords valid. Two hashes at once need about 2 x 19 MiB.
constexpr std::uint32_t hash_passes = 2;
constexpr std::uint32_t hash_memory_kib = 19456;
constexpr std::uint32_t hash_lanes = 1;
constexpr std::size_t hash_bytes = 32;
constexpr std::size_t salt_bytes = 16;

std::counting_semaphore<max_concurrent_hashes> hash_turns(max_concurrent_hashes);

// Holds one of the hash turns for a scope.
class HashTurn {
 public:
  HashTurn() { hash_turns.acquire(); }
  // A copy would release a turn it never acquired and so raise the limit.
  HashTurn(const HashTurn&) = delete;
  HashTurn& operator=(const HashTurn&) = delete;
  ~HashTurn() { hash_turns.release(); }
};

// Clears a secret buffer when it goes out of scope.
template <std::size_t N>
struct Secret {
  std::array<unsigned char, N> bytes{};
  // A plain memset could be optimized away here, as nothing reads the bytes afterwards.
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The closing '$' in each prefix keeps argon2i from matching an argon2id string. `after` is the
// offset just past the prefix, 10 for "$argon2id$", and stays untouched when nothing matches.
std::optional<argon2_type> phc_variant(std::string_view phc, std::size_t& after) {
  for (auto [prefix, type] : {std::pair{std::string_view("$argon2id$"), Argon2_id},
                              std::pair{std::string_view("$argon2i$"), Argon2_i},
                              std::pair{std::string_view("$argon2d$"), Argon2_d}}) {
    if (phc.starts_with(prefix)) {
      after = prefix.size();
      return type;
    }
  }
  return std::nullopt;
}

}  // namespace

bool secure_random(std::span<unsigned char> out) {
  // RAND_bytes takes an int, so a longer span is refused before the cast could cut its size.
  return out.size() <= INT_MAX && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::optional<std::string> random_alphanumeric(std::size_t length) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 is the largest multiple of 62 below 256: bytes from it up are
  // dropped, so every character is equally likely.
  constexpr unsigned char limit = 248;
  std::string out;
  // Reserving the full length also keeps the string from moving as it grows, which would leave
  // uncleared copies of a partial token.
  out.reserve(length);
  Secret<64> pool;
  while (out.size() < length) {
    if (!secure_random(pool.bytes)) {
      OPENSSL_cleanse(out.data(), out.size());
      return std::nullopt;
    }
    for (unsigned char b : pool.bytes) {
      // Byte 247 gives index 61, the last character; 248 would start again at 'A'. About 62 of 64
      // bytes pass, so a 64-character token usually takes a second fill.
      if (b < limit && out.size() < length) out.push_back(alphabet[b % alphabet.size()]);
    }
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0F]);
  }
  return out;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // The sizes must agree first, since CRYPTO_memcmp reads the same number of bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<records::PasswordHash> hash_password(std::string_view password) {
  Secret<salt_bytes> salt;
  if (!secure_random(salt.bytes)) return fail("failed to draw a password salt");
  std::vector<char> encoded(argon2_encodedlen(hash_passes, hash_memory_kib, hash_lanes, salt_bytes,
                                              hash_bytes, Argon2_id));
  int status;
  {
    // The turn covers the Argon2 call alone and is given back before the result is parsed.
    HashTurn turn;
    status = argon2id_hash_encoded(hash_passes, hash_memory_kib, hash_lanes, password.data(),
                                   password.size(), salt.bytes.data(), salt.bytes.size(),
                                   hash_bytes, encoded.data(), encoded.size());
  }
  if (status != ARGON2_OK) {
    return fail(std::string("failed to hash the password: ") + argon2_error_message(status));
  }
  // "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>": the salt is the fourth field.
  std::string phc(encoded.data());
  std::size_t end = phc.rfind('$');
  std::size_t begin = phc.rfind('$', end - 1) + 1;
  // Braced initializers are evaluated left to right, so the salt is copied out before the string
  // is moved.
  return records::PasswordHash{phc.substr(begin, end - begin), std::move(phc)};
}

bool verify_password(std::string_view phc, std::string_view password) {
  std::size_t after = 0;
  auto type = phc_variant(phc, after);
  if (!type) return false;
  // libargon2 reads a string without a version as version 16; such strings
  // mean the current version, 19.
  std::string encoded(phc);
  // "$argon2id$m=19456,..." becomes "$argon2id$v=19$m=19456,...".
  if (!phc.substr(after).starts_with("v=")) encoded.insert(after, "v=19$");
  // Taken only now, so a string of an unknown kind is refused without waiting.
  HashTurn turn;
  return argon2_verify(encoded.c_str(), password.data(), password.size(), *type) == ARGON2_OK;
}

}  // namespace velto::auth
