// One request record and one response record, the same for HTTP/1.1 and
// HTTP/2: the sessions fill a Request, the router answers with a Response.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admission/standing.hpp"

namespace velto::http {

// The remote end of the TCP connection a request came on.
using PeerAddress = boost::asio::ip::tcp::endpoint;

// Header fields in the order received. Names are lower case (HTTP/2 demands
// it and HTTP/1.1 names are folded on arrival); values are raw bytes.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // The first value of a field, if any; `name` must be lower case.
  std::optional<std::string_view> find(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;              // as sent, e.g. "GET"
  std::string target;              // the request target as sent: path and query
  std::string_view path() const;   // the target up to the first "?"
  std::string_view query() const;  // after the first "?", empty without one
  std::string_view version;        // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  Headers headers;
  std::string body;
  // Set instead of a body when the body exceeded the buffering limit or could
  // not be taken; only routes that read a body refuse the request for it.
  bool body_too_large = false;
  std::optional<std::string> body_error;
  PeerAddress peer;
  // Who is asking, by what the connection and the request prove (the
  // router's classifier): which shares of the lanes and budget it may use.
  admission::Standing standing = admission::Standing::stranger;
  std::string identity;  // a known client's proof (admission::Holder)
  admission::Holder holder() const { return {peer.address(), standing, identity}; }
};

// Response bytes: owned text, or a view of bytes that outlive every
// connection (embedded files), which is sent without a copy.
class Body {
 public:
  Body() = default;
  Body(std::string text) : owned_(std::move(text)), view_(owned_) {}
  Body(const char* text) : Body(std::string(text)) {}
  Body(const Body& other) { *this = other; }
  Body& operator=(const Body& other);
  Body(Body&& other) noexcept { *this = std::move(other); }
  Body& operator=(Body&& other) noexcept;

  static Body borrowed(std::string_view static_bytes) {
    Body b;
    b.view_ = static_bytes;
    b.borrowed_ = true;
    return b;
  }

  std::string_view view() const { return view_; }
  bool is_borrowed() const { return borrowed_; }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

 private:
  std::string owned_;
  std::string_view view_;
  bool borrowed_ = false;
};

struct Response {
  unsigned status = 200;
  Headers headers;  // lower-case names; content-length is added when sent
  Body body;

  // A status with an empty body and no content type.
  static Response status_only(unsigned status) { return Response{status, {}, {}}; }
  static Response with_body(unsigned status, std::string_view content_type, Body body);
};

}  // namespace velto::http
