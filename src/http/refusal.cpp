/*
 * Judges whether a Content-Type means JSON and builds the refusals for requests that cannot be
 * decoded. The scanners share one index into the value: each moves it past what it accepts, and
 * parse_media_type chains them and succeeds only at the end of the text. The builders just fill a
 * Refusal; refuse() logs it and turns it into a response.
 */
#include "http/refusal.hpp"

#include <cctype>

#include "common/text.hpp"
#include "log/log.hpp"

namespace velto::http {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values other than EOF,
// which a plain char may hold. "+" counts, so "problem+json" is one token.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

void skip_ows(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// An empty result means that no token starts at i and that i has not moved; parse_media_type
// treats this as a syntax failure.
std::string_view take_token(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(start, i - start);
}

// type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) ) OWS
bool parse_media_type(std::string_view s, std::string_view& type, std::string_view& subtype) {
  std::size_t i = 0;
  type = take_token(s, i);
  if (type.empty() || i >= s.size() || s[i] != '/') return false;
  ++i;
  subtype = take_token(s, i);
  if (subtype.empty()) return false;
  for (;;) {
    skip_ows(s, i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skip_ows(s, i);
    if (i == s.size()) return true;  // a trailing ";" is tolerated
    if (take_token(s, i).empty() || i >= s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      // A backslash takes the next character with it, so an escaped quote does not end the string,
      // and a ";" inside the quotes starts no new parameter. Text that ends before the closing
      // quote fails.
      for (++i;; ++i) {
        if (i >= s.size()) return false;
        if (s[i] == '\\') {
          if (++i >= s.size()) return false;
        } else if (s[i] == '"') {
          ++i;
          break;
        }
      }
    } else if (take_token(s, i).empty()) {
      return false;
    }
  }
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  for (unsigned char c : value) {
    // Control characters and bytes above 0x7E are turned down up front, since the quoted-string
    // scan would let them through.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  std::string_view type, subtype;
  if (!parse_media_type(value, type, subtype)) return false;
  if (!ascii_iequals(type, "application")) return false;
  if (ascii_iequals(subtype, "json")) return true;
  // The last "+" counts: "a+b+json" passes, "json+xml" does not.
  auto plus = subtype.rfind('+');
  return plus != std::string_view::npos && ascii_iequals(subtype.substr(plus + 1), "json");
}

std::optional<Refusal> check_json_content_type(std::optional<std::string_view> header_value) {
  // A missing header and a wrong type give the same 415.
  if (header_value && is_json_content_type(*header_value)) return std::nullopt;
  return Refusal{415, "Expected request with `Content-Type: application/json`", "MissingJsonContentType"};
}

Refusal body_too_large() {
  return Refusal{413, "Failed to buffer the request body: length limit exceeded", "LengthLimitError"};
}

Refusal body_unreadable(std::string_view cause) {
  return Refusal{400, "Failed to buffer the request body: " + std::string(cause), "FailedToBufferBody"};
}

Refusal body_refusal(const json::ReadError& error) {
  // Only the syntax kind gives 400; every other kind falls through to 422.
  if (error.kind == json::ErrorKind::syntax) {
    return Refusal{400, "Failed to parse the request body as JSON: " + error.to_string(), "JsonSyntaxError"};
  }
  return Refusal{422, "Failed to deserialize the JSON body into the target type: " + error.to_string(),
                 "JsonDataError"};
}

Refusal query_refusal(const json::ReadError& error) {
  return Refusal{400, "Failed to deserialize query string: " + error.to_string(),
                 "FailedToDeserializeQueryString"};
}

Refusal path_param_refusal(std::string_view name) {
  return Refusal{400, "Invalid URL: path parameter `" + std::string(name) + "` is not valid UTF-8",
                 "InvalidUtf8InPathParam"};
}

Response refuse(const Refusal& refusal) {
  // The record and the answer carry the same body text; the rejection type goes to the log alone.
  log::emit_limited(log::Level::trace, log::http_rejection, "rejecting request",
                    {log::shown("status", std::to_string(refusal.status)),
                     {"body", refusal.body},
                     {"rejection_type", refusal.rejection_type}});
  return Response::with_body(static_cast<unsigned>(refusal.status), refusal_content_type, refusal.body);
}

}  // namespace velto::http
