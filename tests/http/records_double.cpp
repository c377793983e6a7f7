// Stand-in for the records readers until their implementation lands: just
// enough behaviour for the HTTP layer's refusal paths.
#include <string>

#include "records/admin_forms.hpp"
#include "records/http_refusal.hpp"
#include "records/page_query.hpp"

namespace velto {
// Path "a" and message "b" give "a: b"; the position is not part of the text.
std::string json::ReadError::to_string() const { return path.empty() ? message : path + ": " + message; }
}  // namespace velto

namespace velto::records {

// Compares the start only, so parameters after the type pass, and letter case matters.
bool is_json_content_type(std::string_view v) {
  return v.starts_with("application/json");
}
// An empty result means the request may go on. A missing field and a wrong type get the same
// refusal.
std::optional<Refusal> check_json_content_type(std::optional<std::string_view> v) {
  if (v && is_json_content_type(*v)) return std::nullopt;
  return Refusal{415, "Expected request with `Content-Type: application/json`", "MissingJsonContentType"};
}
Refusal body_too_large() {
  return Refusal{413, "Failed to buffer the request body: length limit exceeded", "LengthLimitError"};
}
Refusal body_unreadable(std::string_view cause) {
  return Refusal{400, "Failed to buffer the request body: " + std::string(cause), "FailedToBufferBody"};
}
Refusal body_refusal(const json::ReadError& e) {
  // Text that is not JSON is 400; JSON that does not fit the expected type is 422.
  if (e.kind == json::ErrorKind::syntax)
    return Refusal{400, "Failed to parse the request body as JSON: " + e.to_string(), "JsonSyntaxError"};
  return Refusal{422, "Failed to deserialize the JSON body into the target type: " + e.to_string(), "JsonDataError"};
}
// Unlike a body, a query gets 400 whatever the kind of error.
Refusal query_refusal(const json::ReadError& e) {
  return Refusal{400, "Failed to deserialize query string: " + e.to_string(), "FailedToDeserializeQueryString"};
}

// Splits at "&" and at the first "=", and copies names and values as they stand, escapes included.
// "a=1&&b" gives (a, 1) and (b, empty).
std::vector<std::pair<std::string, std::string>> decode_form_urlencoded(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto piece = q.substr(0, amp);
    // The rest is cut off before the empty piece is skipped, or the loop would not advance. npos
    // is handled apart because npos + 1 wraps to 0 and would give the same text again.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Without "=", eq is npos and substr takes the whole piece as the name.
    out.emplace_back(std::string(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1)));
  }
  return out;
}

std::expected<PageQuery, json::ReadError> read_page_query(std::string_view q) {
  PageQuery p;
  for (auto& [k, v] : decode_form_urlencoded(q)) {
    if (k == "lang") {
      // A repeated `lang` is an error, while unknown names are ignored.
      if (p.lang) return std::unexpected(json::ReadError{json::ErrorKind::data, "duplicate field `lang`", {}, {}});
      p.lang = v;
    }
  }
  return p;
}

std::expected<QrQuery, json::ReadError> read_qr_query(std::string_view q) {
  for (auto& [k, v] : decode_form_urlencoded(q)) {
    // The first `value` wins.
    if (k == "value") return QrQuery{v};
  }
  return std::unexpected(json::ReadError{json::ErrorKind::data, "missing field `value`", {}, {}});
}

std::expected<PasswordRequest, json::ReadError> parse_password_request_body(std::string_view body) {
  // The empty test comes first because front() and back() need a character. Only the two ends are
  // looked at.
  if (body.empty() || (body.front() != '{' && body.front() != '[') || (body.back() != '}' && body.back() != ']'))
    return std::unexpected(json::ReadError{json::ErrorKind::syntax, "expected value", json::Position{1, 1}, {}});
  auto key = body.find("\"password\":\"");
  if (key == std::string_view::npos)
    return std::unexpected(json::ReadError{json::ErrorKind::data, "missing field `password`", json::Position{1, 2}, {}});
  // 12 is the length of the text searched for. In {"password":"pw"} it is found at 1, so the value
  // starts at 13 and ends at 15.
  auto start = key + 12;
  auto end = body.find('"', start);
  return PasswordRequest{std::string(body.substr(start, end - start))};
}

}  // namespace velto::records
