// Where bytes built into the program sit in its file: only read-only
// mapped bytes have a range, and the file holds exactly them there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>

#include "http/executable_file.hpp"
#include "embedded_pattern.hpp"

namespace velto::http::test {
namespace {

// Not const, so it lives in writable data: the file holds its first contents, but memory may have
// moved on, and a range would then name stale bytes.
char writable_bytes[4096] = "changed at run time";

std::string read_range(const FileRange& range, std::size_t size) {
  std::string out(size, '\0');
  ssize_t n = pread(range.fd, out.data(), size, range.offset);
  // A failed or short read gives a shorter string, so the comparison fails instead of running over
  // zero padding.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

TEST(ExecutableFile, FindsEmbeddedBytesAtTheirPlaceInTheFile) {
  const std::string_view all = embedded_pattern();
  // Besides the whole, slices at odd offsets: one byte at 1, 70,001 bytes from 4095, just before a
  // 4096 boundary, and the final three.
  for (auto bytes : {all, all.substr(1, 1), all.substr(4095, 70'001), all.substr(all.size() - 3)}) {
    SCOPED_TRACE(bytes.size());
    auto range = executable_file_range(bytes);
    ASSERT_TRUE(range);
    EXPECT_EQ(read_range(*range, bytes.size()), bytes);
  }
}

TEST(ExecutableFile, HasNoRangeForBytesThatMayChangeOrLieElsewhere) {
  const std::string heap(100'000, 'h');
  std::array<char, 64> stack{};
  struct Case {
    const char* name;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"heap", heap},
      {"stack", {stack.data(), stack.size()}},
      {"writable data", writable_bytes},
      {"nothing", {}},
      {"a library's", std::string_view(reinterpret_cast<const char*>(&::pread), 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(executable_file_range(c.bytes));
  }
}

}  // namespace
}  // namespace velto::http::test
