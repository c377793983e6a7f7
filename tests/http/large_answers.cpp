/*
 * Builds fixed byte strings and serves them through routes whose bodies borrow the bytes. Both
 * strings are function-local statics, made on first use and kept until the program exits, so the
 * borrowed views stay valid for as long as a test's router or response needs them.
 */
#include "large_answers.hpp"

#include <cstdint>

namespace velto::http::test {

const std::string& heap_copy() {
  static const std::string bytes(embedded_pattern());
  return bytes;
}

const std::string& big_body() {
  static const std::string bytes = [] {
    // 1.25 MiB is 1'310'720 bytes; this is 11 more.
    std::string out(1'310'731, '\0');
    // The seed must not be 0, which xor and shift would keep at 0.
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return out;
  }();
  return bytes;
}

Router large_answers_router() {
  Router r;
  auto borrowing = [](std::string_view bytes) {
    return [bytes](const Request&, const RouteMatch&) {
      return Response::with_body(200, "application/octet-stream", Body::borrowed(bytes));
    };
  };
  r.add("GET", "/embedded", borrowing(embedded_pattern()));
  r.add("GET", "/heap", borrowing(heap_copy()));
  r.add("GET", "/big", borrowing(big_body()));
  r.add("GET", "/small", [](const Request&, const RouteMatch&) {
    return Response::with_body(200, "text/plain", Body("small answer"));
  });
  return r;
}

}  // namespace velto::http::test
