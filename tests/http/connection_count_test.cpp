// The open-connection count and when a falling count gives memory back.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "http/connection_count.hpp"
#include "stand_ins.hpp"
#include "support.hpp"

namespace velto::http::test {
namespace {

using namespace std::chrono_literals;

// Opens up to each level in turn (or closes down to it); returns the counts
// at which a close asked for memory to go back.
std::vector<std::size_t> trims_along(const std::vector<std::size_t>& levels, std::size_t min_drop = 32) {
  detail::TrimPolicy policy(min_drop);
  std::vector<std::size_t> trims;
  std::size_t open = 0;
  for (std::size_t level : levels) {
    while (open < level) policy.opened(++open);
    while (open > level) {
      if (policy.closed(--open)) trims.push_back(open);
    }
  }
  return trims;
}

TEST(TrimPolicy, GivesMemoryBackAsABurstDrainsNotOnEveryClose) {
  struct Case {
    const char* name;
    std::vector<std::size_t> levels;
    std::vector<std::size_t> trims;
  };
  const Case cases[] = {
      {"a burst that drains halves its peak each time", {1000, 0}, {500, 250, 125, 62, 30}},
      {"a few connections never trim", {31, 0}, {}},
      {"a count that falls by less than half does not", {1000, 501, 1000, 501}, {}},
      {"new connections raise the peak again", {1000, 500, 900, 0}, {500, 450, 225, 112, 56, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trims_along(c.levels), c.trims);
  }
}

TEST(OpenConnections, CountsEveryKindOfConnectionUntilItCloses) {
  TestServer plain(stand_in_router(), false);
  TestServer tls(stand_in_router(), true);
  const std::size_t before = open_connections();
  {
    std::vector<std::unique_ptr<RawConnection>> held;
    held.push_back(std::make_unique<RawConnection>("127.0.0.1", plain.port()));  // silent
    held.push_back(std::make_unique<RawConnection>("127.0.0.1", plain.port()));  // one HTTP/1.1 request
    ASSERT_TRUE(held.back()->send("GET /cert HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(held.back()->read_until("get_ca_certificate").find("200 OK"), std::string::npos);
    held.push_back(std::make_unique<RawConnection>("127.0.0.1", tls.port()));  // no handshake
    ASSERT_TRUE(eventually([&] { return open_connections() == before + 3; }));
    Fetch f;
    f.transport = Transport::h2_tls;
    f.port = tls.port();
    f.target = "/cert";
    EXPECT_EQ(fetch(f).status, 200);
  }
  EXPECT_TRUE(eventually([&] { return open_connections() == before; })) << open_connections() - before;
}

}  // namespace
}  // namespace velto::http::test
