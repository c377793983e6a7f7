/*
 * Turns the raw parts of a routed request into values an endpoint can use, and a failure into an
 * answer. Path parameters are percent-decoded and then checked as UTF-8; the body is handed out as
 * text once its content type and read state pass. Both steps return a Refusal instead of throwing,
 * and refuse() logs it and builds the response.
 */
#include "http/handler.hpp"

#include "common/utf8.hpp"
#include "log/log.hpp"

namespace velto::http {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits give their byte; any other "%" stays as it is.
std::string percent_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 < 2 fails and the "%" is
    // copied. "%41" gives 4 * 16 + 1 = 65, "A".
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_digit(raw[i + 1]);
      int lo = hex_digit(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

}  // namespace

// The view points into this object and must not outlive it; an absent name and an empty value both
// come back empty.
std::string_view PathParams::get(std::string_view name) const {
  for (const auto& [n, v] : values_) {
    if (n == name) return v;
  }
  return {};
}

std::expected<PathParams, records::Refusal> PathParams::decode(const RouteMatch& match) {
  PathParams p;
  p.values_.reserve(match.params.size());
  for (const auto& [name, raw] : match.params) {
    std::string value = percent_decode(raw);
    // Checked after decoding, as "%FF" is plain ASCII until it becomes the byte 0xFF.
    if (!is_valid_utf8(value)) {
      return std::unexpected(records::Refusal{
          400, "Invalid URL: path parameter `" + std::string(name) + "` is not valid UTF-8", "InvalidUtf8InPathParam"});
    }
    p.values_.emplace_back(std::string(name), std::move(value));
  }
  return p;
}

std::expected<std::string_view, records::Refusal> json_body_text(const Request& request) {
  // The type is judged first, so a request that is not JSON gets 415 even when its body was also
  // too large.
  if (auto refused = records::check_json_content_type(request.headers.find("content-type"))) {
    return std::unexpected(std::move(*refused));
  }
  if (request.body_too_large) return std::unexpected(records::body_too_large());
  if (request.body_error) return std::unexpected(records::body_unreadable(*request.body_error));
  return std::string_view(request.body);
}

Response refuse(const records::Refusal& refusal) {
  log::trace(log::http_rejection, "rejecting request",
             {log::shown("status", std::to_string(refusal.status)),
              {"body", refusal.body},
              {"rejection_type", refusal.rejection_type}});
  return Response::with_body(static_cast<unsigned>(refusal.status), records::refusal_content_type, refusal.body);
}

}  // namespace velto::http
