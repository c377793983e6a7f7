// The system's router over a real state: every handler name of the route
// table is bound, since a name left unbound answers 404 (or 405) and shows
// no other sign of it. The one entry left unbound on purpose is a model file
// the build was not given.
#include "main/routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "assets/served.hpp"
#include "http/route_table.hpp"
#include "state/state_fixture.hpp"

namespace velto::main {
namespace {

// The pattern with each parameter filled in.
std::string path_of(std::string_view pattern) {
  std::string path;
  for (std::size_t at = 0; at < pattern.size();) {
    auto next = pattern.find('/', at + 1);
    auto segment = pattern.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    path += segment.starts_with("/:") ? std::string("/x1") : std::string(segment);
    at = next == std::string_view::npos ? pattern.size() : next;
  }
  return path;
}

bool model_left_out(std::string_view path) {
  for (const auto& file : assets::served()) {
    if (file.path == path) return false;
  }
  return path.ends_with(".task") || path.ends_with(".tflite");
}

class SystemRouter : public state::testing::StateFiles {};

TEST_F(SystemRouter, BindsEveryHandlerOfTheRouteTable) {
  auto state = build();
  const http::Router router = build_router(state);
  std::size_t left_out = 0;
  for (const auto& entry : http::route_table()) {
    SCOPED_TRACE(std::string(entry.method) + " " + std::string(entry.pattern) + " " + std::string(entry.handler));
    http::Request request;
    request.method = entry.method;
    request.target = path_of(entry.pattern);
    auto found = router.resolve(request);
    if (model_left_out(entry.pattern)) {
      EXPECT_EQ(found.handler, nullptr);
      ++left_out;
      continue;
    }
    ASSERT_NE(found.handler, nullptr) << request.target;
    EXPECT_EQ(found.runs, entry.runs);
    EXPECT_EQ(found.match.body_limit, entry.body_limit);
  }
  EXPECT_EQ(router.route_count(), http::route_table().size() - left_out);
}

}  // namespace
}  // namespace velto::main
