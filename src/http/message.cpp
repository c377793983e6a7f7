/*
 * Holds the lookups on a request's fields and target, and the copy and move rules of a response
 * body. Field names are compared byte for byte, so lookups rely on the lower-case names given to
 * add(). The views returned point into the stored strings and are good only while those stay
 * unchanged.
 */
#include "http/message.hpp"

namespace velto::http {

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (n == name) out.emplace_back(v);
  }
  return out;
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  // Only the first "?" splits: "/a?b?c" gives "b?c", and "/a?" gives the same empty view as "/a".
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// The view must follow the owned text, whose address changes with a copy or
// a move (short strings live inside the object).
Body& Body::operator=(const Body& other) {
  if (this == &other) return *this;
  borrowed_ = other.borrowed_;
  if (borrowed_) {
    owned_.clear();
    view_ = other.view_;
  } else {
    owned_ = other.owned_;
    view_ = owned_;
  }
  return *this;
}

Body& Body::operator=(Body&& other) noexcept {
  if (this == &other) return *this;
  borrowed_ = other.borrowed_;
  if (borrowed_) {
    owned_.clear();
    view_ = other.view_;
  } else {
    owned_ = std::move(other.owned_);
    view_ = owned_;
  }
  // A moved-from string may still hold text, and the old view could point at bytes this object now
  // owns, so the source is reset to an empty owned body.
  other.owned_.clear();
  other.view_ = {};
  other.borrowed_ = false;
  return *this;
}

Response Response::with_body(unsigned status, std::string_view content_type, Body body) {
  Response r{status, {}, std::move(body)};
  r.headers.add("content-type", std::string(content_type));
  return r;
}

}  // namespace velto::http
