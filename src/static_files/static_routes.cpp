/*
 * Turns embedded files into ready responses, with headers chosen by form, and binds them to their
 * handler names. The responses are built once, at binding; a request only gets a copy.
 */
#include "static_files/static_routes.hpp"

#include <set>
#include <string>

#include "assets/served.hpp"

namespace velto::static_files {

namespace {
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
}

http::Response static_response(const assets::EmbeddedFile& file) {
  using assets::ResponseForm;
  http::Response r{200, {}, http::Body::borrowed(file.bytes)};
  // Html and font have fixed types and ignore content_type; the other forms send the file's own.
  switch (file.form) {
    case ResponseForm::html:
      r.headers.add("content-type", "text/html; charset=utf-8");
      break;
    case ResponseForm::font:
      r.headers.add("content-type", "font/ttf");
      r.headers.add("cache-control", std::string(kImmutable));
      break;
    case ResponseForm::immutable:
      r.headers.add("content-type", std::string(file.content_type));
      r.headers.add("cache-control", std::string(kImmutable));
      break;
    case ResponseForm::type_only:
    case ResponseForm::internal:
      r.headers.add("content-type", std::string(file.content_type));
      break;
  }
  return r;
}

void bind_static_routes(http::RouteHandlers& handlers) {
  // Two paths may share a handler (the icon); their rows name one file.
  std::set<std::string_view> bound;
  for (const assets::EmbeddedFile& file : assets::served()) {
    // The first row of a handler name wins: rows a, a, b bind the first a and b. Files without a
    // handler are skipped.
    if (file.handler.empty() || !bound.insert(file.handler).second) continue;
    const http::Response answer = static_response(file);
    // Captured by value, since `answer` ends with this iteration; its body still borrows the
    // embedded bytes.
    handlers.bind(file.handler, [answer](const http::Request&, const http::RouteMatch&) { return answer; });
  }
  // The avatar pages do not exist; the device id is not even looked at.
  handlers.bind("get_avatar_page_not_found",
                [](const http::Request&, const http::RouteMatch&) { return http::Response::status_only(404); });
}

}  // namespace velto::static_files
