// HTTP/2 frames by hand, for tests that talk to a server byte by byte.
// Header blocks use literal fields without indexing or Huffman coding, which
// every decoder must take.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::test::h2 {

// Frame types and flags used by the tests.
inline constexpr std::uint8_t data = 0x0;
inline constexpr std::uint8_t headers = 0x1;
inline constexpr std::uint8_t rst_stream = 0x3;
inline constexpr std::uint8_t settings = 0x4;
inline constexpr std::uint8_t ping = 0x6;
inline constexpr std::uint8_t goaway = 0x7;
inline constexpr std::uint8_t window_update = 0x8;
inline constexpr std::uint8_t end_stream = 0x1;
inline constexpr std::uint8_t end_headers = 0x4;

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {}) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>(stream >> s));
  f += payload;
  return f;
}

inline std::string be32(std::uint32_t v) {
  std::string out;
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
  return out;
}

// SETTINGS with the given {identifier, value} pairs.
inline std::string settings_frame(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> entries) {
  std::string payload;
  for (auto [id, value] : entries) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id));
    payload += be32(value);
  }
  return frame(settings, 0, 0, payload);
}
inline constexpr std::uint16_t initial_window_size = 0x4;

inline std::string window_update_frame(std::uint32_t stream, std::uint32_t increment) {
  return frame(window_update, 0, stream, be32(increment));
}

// One field, "literal without indexing" with a new name; both lengths below 127.
inline std::string literal(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  out.push_back(static_cast<char>(name.size()));
  out += name;
  out.push_back(static_cast<char>(value.size()));
  out += value;
  return out;
}

inline constexpr std::string_view client_magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The client's opening: the magic and an empty SETTINGS frame.
inline std::string preface() { return std::string(client_magic) + frame(settings, 0, 0, ""); }

// A request head on `stream`; without a body it also ends the stream.
inline std::string request_head(std::uint32_t stream, std::string_view method, std::string_view path,
                                bool ends_stream = true) {
  return frame(headers, end_headers | (ends_stream ? end_stream : 0), stream,
               literal(":method", method) + literal(":scheme", "http") + literal(":path", path) +
                   literal(":authority", "x"));
}

inline std::string rst(std::uint32_t stream, std::uint32_t error_code = 0x8 /* CANCEL */) {
  return frame(rst_stream, 0, stream, be32(error_code));
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// Takes the first frame off the front of `bytes`; nothing while it is still cut off.
inline std::optional<Frame> take_frame(std::string& bytes) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  if (bytes.size() < 9) return std::nullopt;
  std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  if (bytes.size() < 9 + length) return std::nullopt;
  Frame f;
  f.type = static_cast<std::uint8_t>(byte(3));
  f.flags = static_cast<std::uint8_t>(byte(4));
  f.stream = ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
  f.payload = bytes.substr(9, length);
  bytes.erase(0, 9 + length);
  return f;
}

// Every whole frame of what a server sent; a cut-off last one is left out.
inline std::vector<Frame> split_frames(std::string bytes) {
  std::vector<Frame> out;
  while (auto f = take_frame(bytes)) out.push_back(std::move(*f));
  return out;
}

}  // namespace velto::test::h2
