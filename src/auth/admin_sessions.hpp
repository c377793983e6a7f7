// The administrator: one password, kept as an Argon2id hash in the settings,
// and the session tokens of signed-in browsers, kept in memory only.
//
// The password operations hash on the calling thread (see auth/crypto.hpp):
// call set_admin_password, setup_admin_password and admin_login from a
// blocking pool. A refusal (a short password, a wrong one) is a result; a
// broken lock, a failed hash or a failed save is an error naming its cause;
// a failed save is the settings store's error as it is, which names the file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "admission/signin_throttle.hpp"
#include "config/settings_store.hpp"

namespace velto::auth {

inline constexpr std::string_view admin_poisoned_message = "admin session mutex poisoned";
inline constexpr std::size_t min_password_bytes = 8;
inline constexpr std::size_t session_token_length = 64;
// Sign-ins beyond this end the oldest session.
inline constexpr std::size_t max_admin_sessions = 256;

struct TokenSet;

struct AdminSessions {
  config::ConfigStore config;
  std::shared_ptr<TokenSet> tokens;
  std::shared_ptr<admission::SigninThrottle> throttle;  // failed sign-ins per peer address
};

AdminSessions new_admin_sessions(config::ConfigStore config);

// The value of the request's first Cookie header field, or none. True when
// its first piece named "velto_admin" carries a live token.
Result<bool> check_admin_cookie(const AdminSessions& sessions,
                                std::optional<std::string_view> cookie_header);

// The token of a Cookie header's first piece named "velto_admin", or none
// (also for a header with a byte outside TAB and 0x20-0x7E).
std::optional<std::string_view> admin_session_token(std::optional<std::string_view> cookie_header);

Result<bool> has_admin_password(const AdminSessions& sessions);

// True when the password was hashed and saved, false when it has under 8
// bytes. Once it is saved every session ends but `keep` (the session that
// changed it), also a sign-in with the old password still being verified.
Result<bool> set_admin_password(const AdminSessions& sessions, std::string_view password,
                                std::optional<std::string_view> keep = std::nullopt);

// The first password: stored only while none is, decided in the settings'
// writer turn, so of two racing set-ups exactly one wins. `refused`: under
// 8 bytes.
enum class SetupOutcome { set, already_set, refused };
Result<SetupOutcome> setup_admin_password(const AdminSessions& sessions, std::string_view password);

// Removes the password; after a successful save every session ends.
Result<void> reset_admin_password(const AdminSessions& sessions);

// A new session token when the password matches the stored hash. Past
// the cap it ends the oldest session; `ended` then names it, so that the
// connections that relied on it can be told.
Result<std::optional<std::string>> admin_login(const AdminSessions& sessions, std::string_view password,
                                               std::optional<std::string>* ended = nullptr);

}  // namespace velto::auth
