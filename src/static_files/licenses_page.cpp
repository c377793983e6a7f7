/*
 * Finds the attribution body among the embedded files, wraps it in the page shell and answers with
 * a borrowed view of the result.
 */
#include "static_files/licenses_page.hpp"

#include <stdexcept>
#include <string>

#include "assets/served.hpp"
#include "pages/toolkit.hpp"

namespace velto::static_files {

namespace {
constexpr std::string_view kBody = "attribution/third-party-licenses.ja.html";
}

std::string_view third_party_licenses_document() {
  // Static because responses borrow these bytes. If the lambda throws, the static stays
  // uninitialised and the next call searches again.
  static const std::string document = [] {
    for (const auto& f : assets::served()) {
      if (f.path == kBody) return pages::render_page_shell(pages::escape_html("Third-party licenses"), f.bytes);
    }
    throw std::logic_error("the attribution document is not embedded");  // a build fault
  }();
  return document;
}

http::Response third_party_licenses_response() {
  http::Response r{200, {}, http::Body::borrowed(third_party_licenses_document())};
  r.headers.add("content-type", "text/html; charset=utf-8");
  return r;
}

}  // namespace velto::static_files
