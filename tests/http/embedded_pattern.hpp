// Bytes in the test program's read-only data, as embedded files are in the
// server's: 256 KiB in which no run of a few bytes repeats at a nearby
// place, so a lost, doubled or reordered piece shows.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace velto::http::test {

inline constexpr std::size_t embedded_pattern_size = 256 * 1024;

namespace detail {
constexpr std::array<char, embedded_pattern_size> make_pattern() {
  std::array<char, embedded_pattern_size> out{};
  constexpr std::size_t block = 4096;  // two loops: the compiler bounds one loop's steps
  for (std::size_t b = 0; b < embedded_pattern_size / block; ++b) {
    for (std::size_t i = 0; i < block; ++i) {
      std::size_t at = b * block + i;
      out[at] = static_cast<char>('!' + (at * 7 + at / 89 + at / 7919) % 90);
    }
  }
  return out;
}
inline constexpr std::array<char, embedded_pattern_size> pattern = make_pattern();
}  // namespace detail

inline std::string_view embedded_pattern() { return {detail::pattern.data(), detail::pattern.size()}; }

}  // namespace velto::http::test
