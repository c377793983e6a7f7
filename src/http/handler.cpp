#include "http/handler.hpp"

#include "http/log_targets.hpp"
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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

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
    if (!is_utf8(value)) {
      return std::unexpected(records::Refusal{
          400, "Invalid URL: path parameter `" + std::string(name) + "` is not valid UTF-8", "InvalidUtf8InPathParam"});
    }
    p.values_.emplace_back(std::string(name), std::move(value));
  }
  return p;
}

std::expected<std::string_view, records::Refusal> json_body_text(const Request& request) {
  if (auto refused = records::check_json_content_type(request.headers.find("content-type"))) {
    return std::unexpected(std::move(*refused));
  }
  if (request.body_too_large) return std::unexpected(records::body_too_large());
  if (request.body_error) return std::unexpected(records::body_unreadable(*request.body_error));
  return std::string_view(request.body);
}

Response refuse(const records::Refusal& refusal) {
  log::trace(rejection_log_target, "rejecting request",
             {{"status", std::to_string(refusal.status)},
              {"body", refusal.body},
              {"rejection_type", refusal.rejection_type}});
  return Response::with_body(static_cast<unsigned>(refusal.status), records::refusal_content_type, refusal.body);
}

}  // namespace velto::http
