/*
 * Keeps the administrator's password hash in the settings store and the live session tokens in a
 * locked queue in memory. A sign-in notes the generation, verifies the password without holding
 * the token lock, and adds its token only if the generation is unchanged. A password change or
 * reset saves first, then raises the generation and drops tokens in one locked step. That order is
 * what stops a sign-in with the old password from leaving a session behind.
 */
#include "auth/admin_sessions.hpp"

#include <cstdint>
#include <deque>
#include <utility>

#include "auth/crypto.hpp"
#include "common/guarded.hpp"

namespace velto::auth {

struct Tokens {
  std::deque<std::string> live;  // oldest first
  // Counts the password changes and resets, so that a sign-in verified
  // against the password before one adds no session after it.
  std::uint64_t generation = 0;
};

// The header only declares this type, so the queue and its lock are reached through the functions
// here.
struct TokenSet {
  Guarded<Tokens> tokens{std::string(admin_poisoned_message)};
};

namespace {

constexpr std::string_view cookie_prefix = "velto_admin=";

// One refused byte voids the whole header, even when it sits in another cookie's piece.
bool header_bytes_allowed(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim(std::string_view piece) {
  auto first = piece.find_first_not_of(" \t");
  // A blank piece must stop here: substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  auto last = piece.find_last_not_of(" \t");
  return piece.substr(first, last - first + 1);
}

// The token of the first piece named velto_admin, or none.
std::optional<std::string_view> session_cookie(std::string_view header) {
  // The piece is examined before the test for a last one, so a cookie with no semicolon after it
  // still counts. In "a=1; velto_admin=T" the first pass drops "a=1;" and the second returns "T".
  // An empty value comes back as an empty token, not as none. The result points into the caller's
  // header text.
  while (true) {
    auto end = header.find(';');
    std::string_view piece = trim(header.substr(0, end));
    if (piece.starts_with(cookie_prefix)) return piece.substr(cookie_prefix.size());
    if (end == std::string_view::npos) return std::nullopt;
    header.remove_prefix(end + 1);
  }
}

constexpr std::string_view not_hashed = "failed to hash the administrator password";

// Returns a copy and releases the lock, so the slow password check that follows holds up no other
// request.
Result<std::uint64_t> generation(const AdminSessions& sessions) {
  auto tokens = sessions.tokens->tokens.lock();
  if (!tokens) return std::unexpected(tokens.error());
  return (*tokens)->generation;
}

// False when the password changed since `seen`.
Result<bool> add_token(const AdminSessions& sessions, std::string token, std::uint64_t seen,
                       std::optional<std::string>* ended) {
  auto tokens = sessions.tokens->tokens.lock();
  if (!tokens) return std::unexpected(tokens.error());
  // The comparison and the insertion share one lock. A password change therefore either came
  // first, and the generations differ (seen 3, now 4), or comes later and finds this token in the
  // queue to erase.
  if ((*tokens)->generation != seen) return false;
  auto& live = (*tokens)->live;
  // With 256 live tokens the front one leaves before the new one enters, so the count stays at
  // 256. Age is counted from sign-in: using a session does not move it back in the queue.
  if (live.size() >= max_admin_sessions) {
    if (ended) *ended = std::move(live.front());
    live.pop_front();
  }
  live.push_back(std::move(token));
  return true;
}

// Ends every session but `keep`.
Result<void> end_sessions(const AdminSessions& sessions, std::optional<std::string_view> keep) {
  auto tokens = sessions.tokens->tokens.lock();
  if (!tokens) return std::unexpected(tokens.error());
  // Raised even when no token is live, because a sign-in still being verified has none in the
  // queue yet and is stopped only by this number.
  ++(*tokens)->generation;
  auto& live = (*tokens)->live;
  std::erase_if(live, [&](const std::string& token) { return !keep || token != *keep; });
  return {};
}

}  // namespace

// The tokens and the throttle sit behind shared pointers, so copies of the returned value work on
// the same sessions.
AdminSessions new_admin_sessions(config::ConfigStore config) {
  return AdminSessions{std::move(config), std::make_shared<TokenSet>(), std::make_shared<admission::SigninThrottle>()};
}

std::optional<std::string_view> admin_session_token(std::optional<std::string_view> cookie_header) {
  if (!cookie_header || !header_bytes_allowed(*cookie_header)) return std::nullopt;
  return session_cookie(*cookie_header);
}

Result<bool> check_admin_cookie(const AdminSessions& sessions,
                                std::optional<std::string_view> cookie_header) {
  auto token = admin_session_token(cookie_header);
  if (!token) return false;
  auto tokens = sessions.tokens->tokens.lock();
  if (!tokens) return std::unexpected(tokens.error());
  // Every live token is compared in full, so the time taken says nothing
  // about how close a guess came.
  bool found = false;
  // The |= calls the comparison for each token, where || would stop at the first match.
  for (const auto& candidate : (*tokens)->live) found |= equal_in_constant_time(candidate, *token);
  return found;
}

Result<bool> has_admin_password(const AdminSessions& sessions) {
  auto settings = config::settings_view(sessions.config);
  if (!settings) return std::unexpected(settings.error());
  return (*settings)->admin_password.has_value();
}

Result<bool> set_admin_password(const AdminSessions& sessions, std::string_view password,
                                std::optional<std::string_view> keep) {
  if (password.size() < min_password_bytes) return false;
  auto hash = hash_password(password);
  if (!hash) return std::unexpected(std::move(hash.error()).context(std::string(not_hashed)));
  auto saved = config::update_settings(sessions.config, [&](records::AppConfig& settings) {
    settings.admin_password = std::move(*hash);
    return config::Change::save;
  });
  // Leaving here keeps every session alive, since the save that would have replaced the password
  // did not succeed.
  if (!saved) return std::unexpected(std::move(saved.error()));
  // The settings turn is over before the token lock is taken.
  if (auto ended = end_sessions(sessions, keep); !ended) return std::unexpected(ended.error());
  return true;
}

Result<SetupOutcome> setup_admin_password(const AdminSessions& sessions,
                                          std::string_view password) {
  // This first look only spares a costly hash; the one inside the update decides, since another
  // set-up may save while this one hashes. It also means that once a password exists, a short one
  // gets already_set and not refused.
  auto existing = has_admin_password(sessions);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return SetupOutcome::already_set;
  if (password.size() < min_password_bytes) return SetupOutcome::refused;
  auto hash = hash_password(password);  // outside the writer turn: it takes a while
  if (!hash) return std::unexpected(std::move(hash.error()).context(std::string(not_hashed)));
  auto outcome = SetupOutcome::set;
  auto saved = config::update_settings(sessions.config, [&](records::AppConfig& settings) {
    // The loser of a race lands here: its hash is discarded and the stored password stays as the
    // winner left it.
    if (settings.admin_password) {
      outcome = SetupOutcome::already_set;
      return config::Change::keep;
    }
    settings.admin_password = std::move(*hash);
    return config::Change::save;
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return outcome;
}

// Until a password is stored again, admin_login hands out no token.
Result<void> reset_admin_password(const AdminSessions& sessions) {
  auto saved = config::update_settings(sessions.config, [](records::AppConfig& settings) {
    settings.admin_password.reset();
    return config::Change::save;
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  // The settings turn is over before the token lock is taken.
  return end_sessions(sessions, std::nullopt);
}

// None covers several cases the caller cannot tell apart: no password stored, a wrong one, a
// failed random draw, or a password change during the check. Errors are left for a broken lock or
// settings that cannot be read. `ended` is written only when the cap drops a session, so the
// caller should pass it in empty.
Result<std::optional<std::string>> admin_login(const AdminSessions& sessions, std::string_view password,
                                               std::optional<std::string>* ended) {
  // Read before the password, so that a change in between is seen.
  auto seen = generation(sessions);
  if (!seen) return std::unexpected(seen.error());
  auto settings = config::settings_view(sessions.config);
  if (!settings) return std::unexpected(settings.error());
  if (!(*settings)->admin_password) return std::nullopt;
  if (!verify_password((*settings)->admin_password->digest, password)) return std::nullopt;
  auto token = random_alphanumeric(session_token_length);
  if (!token) return std::nullopt;
  auto added = add_token(sessions, *token, *seen, ended);
  if (!added) return std::unexpected(added.error());
  if (!*added) return std::nullopt;
  return token;
}

}  // namespace velto::auth
