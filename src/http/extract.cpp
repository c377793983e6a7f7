/*
 * Decodes the router's captured path values and applies the body rules before a parser sees the
 * text, returning the first failure as a Refusal.
 */
#include "http/extract.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace velto::http {

std::string_view PathParams::get(std::string_view name) const {
  // The first match wins, and the view lasts only as long as this object's values.
  for (const auto& [n, v] : values_) {
    if (n == name) return v;
  }
  return {};
}

std::expected<PathParams, Refusal> PathParams::decode(const RouteMatch& match) {
  PathParams p;
  p.values_.reserve(match.params.size());
  for (const auto& [name, raw] : match.params) {
    std::string value = percent_decode(raw);
    // Checked after decoding, since an escape such as %FF is plain ASCII until then.
    if (!is_valid_utf8(value)) return std::unexpected(path_param_refusal(name));
    p.values_.emplace_back(std::string(name), std::move(value));
  }
  return p;
}

std::expected<std::string_view, Refusal> json_body_text(const Request& request, std::size_t body_limit) {
  if (auto refused = check_json_content_type(request.headers.find("content-type"))) {
    return std::unexpected(std::move(*refused));
  }
  // The flag is tested too because a body refused while reading may be empty here.
  if (request.body_too_large || request.body.size() > body_limit) return std::unexpected(body_too_large());
  if (request.body_error) return std::unexpected(body_unreadable(*request.body_error));
  return std::string_view(request.body);
}

}  // namespace velto::http
