// The served-file table against the route table: every fixed-path row of the
// route table has an embedded file under its own handler name (a model the
// build was not given has none), and no embedded file names a path or a
// handler the route table does not hold.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "assets/served.hpp"
#include "expected_files.hpp"
#include "http/route_table.hpp"
#include "static_files/static_routes.hpp"

namespace velto::static_files {
namespace {

#ifdef VELTO_WITH_MODELS
constexpr bool kWithModels = true;
#else
constexpr bool kWithModels = false;
#endif

bool is_fixed_file_path(std::string_view p) {
  return p == "/favicon.png" || p.starts_with("/manual/") || p.starts_with("/fonts/") || p.starts_with("/avatars/") ||
         p.starts_with("/vendor/mediapipe/");
}

TEST(StaticTable, EveryFixedRouteHasItsEmbeddedFile) {
  std::map<std::string_view, const assets::EmbeddedFile*> by_path;
  for (const auto& f : assets::served()) {
    if (f.handler.empty()) continue;
    EXPECT_TRUE(by_path.emplace(f.path, &f).second) << "two rows serve " << f.path;
  }
  std::map<std::string, bool> models;
  for (const auto& e : test::expected_files()) models[e.path] = e.model;

  int fixed = 0;
  for (const auto& route : http::route_table()) {
    if (!is_fixed_file_path(route.pattern)) continue;
    ++fixed;
    ASSERT_TRUE(models.contains(std::string(route.pattern))) << route.pattern << " has no expectation";
    auto it = by_path.find(route.pattern);
    if (models[std::string(route.pattern)] && !kWithModels) {
      EXPECT_EQ(it, by_path.end()) << route.pattern << " is embedded in a build without models";
      continue;
    }
    ASSERT_NE(it, by_path.end()) << route.pattern << " has no embedded file";
    EXPECT_EQ(it->second->handler, route.handler) << route.pattern;
    EXPECT_FALSE(it->second->bytes.empty()) << route.pattern;
    by_path.erase(it);
  }
  EXPECT_EQ(fixed, 55);
  for (const auto& [path, file] : by_path) ADD_FAILURE() << path << " is embedded but has no route";
}

TEST(StaticTable, SharedHandlersServeOneFile) {
  std::map<std::string_view, std::string_view> bytes_of;
  for (const auto& f : assets::served()) {
    if (f.handler.empty()) continue;
    auto [it, fresh] = bytes_of.emplace(f.handler, f.bytes);
    if (!fresh) {
      EXPECT_EQ(it->second.data(), f.bytes.data()) << f.handler << " names two files";
    }
  }
}

TEST(StaticTable, BindsEveryHandlerOnceAndTheAvatarPageRefusal) {
  http::RouteHandlers handlers;
  bind_static_routes(handlers);  // throws on a name the route table lacks or a second binding
  std::set<std::string_view> names;
  for (const auto& f : assets::served()) {
    if (!f.handler.empty()) names.insert(f.handler);
  }
  for (auto name : names) EXPECT_NE(handlers.find(name), nullptr) << name;
  EXPECT_NE(handlers.find("get_avatar_page_not_found"), nullptr);
  EXPECT_EQ(handlers.find("get_mediapipe_face_landmarker_task") != nullptr, kWithModels);
}

}  // namespace
}  // namespace velto::static_files
