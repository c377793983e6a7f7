// The fixed files over real connections (HTTP/1.1, h2c and both over TLS):
// status, headers and bytes of every route, HEAD, the refused paths, and the
// request parts a fixed file never looks at.
#include <gtest/gtest.h>

#include <cstring>

#include "expected_files.hpp"
#include "http/route_table.hpp"
#include "http/support.hpp"
#include "static_files/static_routes.hpp"

namespace velto::static_files {
namespace {

using http::test::Fetch;
using http::test::Reply;
using http::test::TestServer;
using http::test::Transport;
using test::Cache;
using test::Check;

#ifdef VELTO_WITH_MODELS
// Has to agree with how the routes were built, since it decides whether the model paths must
// answer 200 or 404.
constexpr bool kWithModels = true;
#else
constexpr bool kWithModels = false;
#endif

const std::string kSource = VELTO_SOURCE_DIR;
// 31536000 seconds are 365 days of 86400. The header is compared as a whole, so order and spacing
// count.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// Binds only the static handlers, so the tests need no application state behind the server.
http::Router static_router() {
  http::RouteHandlers handlers;
  bind_static_routes(handlers);
  return http::build_router(handlers);
}

// PNG stores numbers with the highest byte first: 00 00 04 00 is 4 << 8, or 1024. Going through
// unsigned char stops a byte of 0x80 or more from being sign-extended into the upper bits. The
// caller must make sure that four bytes exist from at onwards.
std::uint32_t be32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

class StaticFiles : public ::testing::TestWithParam<Transport> {
 protected:
  // Runs once for the suite, not per test, so the four transports share two servers. They are held
  // by plain static pointers and live until TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    plain_ = new TestServer(static_router(), false);
    tls_ = new TestServer(static_router(), true);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
  }

  Reply get(std::string target, std::string method = "GET", std::vector<std::string> headers = {}) {
    Fetch f;
    f.transport = GetParam();
    // HTTP/1.1 and h2c share the plain port, and the two TLS transports share the other. The
    // request's transport must match the port chosen here.
    f.port = http::test::is_tls(GetParam()) ? tls_->port() : plain_->port();
    f.method = std::move(method);
    f.target = std::move(target);
    f.headers = std::move(headers);
    return fetch(f);
  }

  static TestServer* plain_;
  static TestServer* tls_;
};

TestServer* StaticFiles::plain_ = nullptr;
TestServer* StaticFiles::tls_ = nullptr;

TEST_P(StaticFiles, EveryRouteAnswersItsFileInItsForm) {
  const auto vendor = test::read_pins(kSource + "/web/vendor/sha256.txt");
  const auto models = test::read_pins(kSource + "/web/models/sha256.txt");
  for (const auto& e : test::expected_files()) {
    SCOPED_TRACE(e.path);
    Reply r = get(e.path);
    ASSERT_EQ(r.error, "");
    // Without the models the route has to look like an unknown path: no body and no content type.
    // The checks of the file itself are then skipped.
    if (e.model && !kWithModels) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.headers.contains("content-type"));
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], e.content_type);
    if (e.cache == Cache::immutable) {
      EXPECT_EQ(r.headers["cache-control"], kImmutable);
    } else {
      EXPECT_FALSE(r.headers.contains("cache-control"));
    }
    // With no validators and no range support announced, a client has nothing to base a
    // conditional or partial request on.
    for (const char* absent : {"etag", "last-modified", "content-encoding", "accept-ranges", "pragma"}) {
      EXPECT_FALSE(r.headers.contains(absent)) << absent;
    }
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    switch (e.check) {
      case Check::repository:
        // Compared inside EXPECT_TRUE so that a mismatch does not print both files, many of them
        // binary, into the log.
        EXPECT_TRUE(r.body == test::read_file(kSource + "/assets/static/" + e.source)) << "bytes differ";
        break;
      case Check::pinned: {
        const auto& pins = e.model ? models : vendor;
        // Stops here when the entry is missing, as it would be with an unreadable list; at() would
        // throw instead.
        ASSERT_TRUE(pins.contains(e.source));
        EXPECT_EQ(r.body.size(), pins.at(e.source).size);
        EXPECT_EQ(test::sha256_hex(r.body), pins.at(e.source).sha256);
        break;
      }
      case Check::generated:
        EXPECT_FALSE(r.body.empty());
        break;
    }
    if (e.png) {
      // 8 bytes of signature, 4 of chunk length, 4 of chunk type, 4 each of width and height, then
      // bit depth and colour type make 26. Everything read below lies within them.
      ASSERT_GE(r.body.size(), 26u);
      EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      EXPECT_EQ(r.body.substr(12, 4), "IHDR");
      EXPECT_EQ(be32(r.body, 16), e.png->width);
      EXPECT_EQ(be32(r.body, 20), e.png->height);
      EXPECT_EQ(r.body[24], 8) << "bit depth";
      EXPECT_EQ(r.body[25], e.png->colour_type);
    }
    if (e.content_type == "font/ttf") {
      // The length is given because the text begins with a zero byte, which would otherwise end
      // the string at once. The same holds for the wasm magic below.
      EXPECT_EQ(r.body.substr(0, 4), std::string("\0\1\0\0", 4));
    }
    if (e.path.ends_with(".wasm")) {
      EXPECT_EQ(r.body.substr(0, 4), std::string("\0asm", 4));
    }
  }
}

TEST_P(StaticFiles, SvgPortraitsCarryTheirAccessibleNames) {
  for (std::string who : {"male", "female"}) {
    Reply r = get("/avatars/" + who + ".svg");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 512 512\"")) << r.body;
    EXPECT_NE(r.body.find("role=\"img\""), std::string::npos);
    // The byte comparison with the repository would accept any edit made to the picture itself;
    // these checks hold on to the label and role that screen readers use.
    EXPECT_NE(r.body.find("aria-label=\"Velto sample " + who + " avatar\""), std::string::npos);
    EXPECT_NE(r.body.find("<rect width=\"512\" height=\"512\" rx=\"56\""), std::string::npos);
  }
}

TEST_P(StaticFiles, HeadSendsTheHeadWithoutTheBody) {
  // The GET supplies the size that HEAD must announce although its own body is empty.
  Reply get_reply = get("/fonts/oleo-script-bold.ttf");
  Reply head = get("/fonts/oleo-script-bold.ttf", "HEAD");
  ASSERT_EQ(head.error, "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-type"], "font/ttf");
  EXPECT_EQ(head.headers["cache-control"], kImmutable);
  EXPECT_EQ(head.headers["content-length"], std::to_string(get_reply.body.size()));
}

TEST_P(StaticFiles, PathsOutsideTheTableMatchNothing) {
  // Paths are matched as sent, neither decoded nor normalised: %6d is "m", yet /avatars/%6dale.svg
  // must not reach male.svg. The rest are dot segments, encoded, doubled or trailing slashes, bare
  // directories, other letter case, and names just beside a real one, such as v6 where the avatars
  // end at v5.
  const char* refused[] = {
      "/fonts/../favicon.png",
      "/fonts/%2e%2e/favicon.png",
      "/manual/%2E%2E/favicon.png",
      "/manual/ja/../index.html",
      "/vendor/mediapipe/wasm/../vision_bundle.mjs",
      "/avatars/..%2fmale.svg",
      "/avatars%2fmale.svg",
      "/avatars/%6dale.svg",
      "//favicon.png",
      "/manual//index.html",
      "/favicon.png/",
      "/manual/",
      "/manual/ja/",
      "/manual/img/",
      "/fonts/",
      "/avatars/",
      "/vendor/mediapipe/",
      "/vendor/mediapipe/wasm/",
      "/manual/Index.html",
      "/fonts/oleo-script-regular.TTF",
      "/avatars/male.svg.png",
      "/avatars/male-v6-base.png",
      "/vendor/mediapipe/vision_bundle.cjs",
      "/vendor/mediapipe/wasm/vision_wasm_internal.js.map",
      "/manual/index.html%00",
  };
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    Reply r = get(path);
    // A refused path still gets a proper answer; a dropped connection would fail here.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
  }
}

TEST_P(StaticFiles, AvatarPagesAnswerNotFoundForAnyDevice) {
  // Neither the device name, even a percent-encoded one, nor the query may change the answer.
  for (const char* path : {"/phone1/avatar", "/viewer/phone1/avatar", "/obs/phone1/avatar", "/caf%C3%A9/avatar?lang=ja",
                           "/obs/x/avatar?receiver=obs"}) {
    SCOPED_TRACE(path);
    Reply r = get(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.headers.contains("content-type"));
  }
}

TEST_P(StaticFiles, TheRequestBeyondItsPathChangesNothing) {
  const std::string icon = test::read_file(kSource + "/assets/static/favicon.png");
  struct Case {
    const char* target;
    std::vector<std::string> headers;
  };
  // Each of these could alter the reply of a server that honoured it: a range would give 206,
  // "If-None-Match: *" or a date in 2099 would give 304, and the encodings a compressed body. Here
  // all must give 200 with the full icon.
  const Case cases[] = {
      {"/favicon.png?v=2", {}},
      {"/favicon.png?../../etc/passwd", {}},
      {"/favicon.png", {"Range: bytes=0-9"}},
      {"/favicon.png", {"Range: bytes=100-"}},
      {"/favicon.png", {"If-None-Match: *"}},
      {"/favicon.png", {"If-Modified-Since: Thu, 01 Jan 2099 00:00:00 GMT"}},
      {"/favicon.png", {"Accept-Encoding: gzip, br"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.headers.empty() ? "" : " " + c.headers[0]));
    Reply r = get(c.target, "GET", c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.headers.contains("content-range"));
    EXPECT_FALSE(r.headers.contains("content-encoding"));
    EXPECT_TRUE(r.body == icon);
  }
}

TEST_P(StaticFiles, OtherMethodsAreNotAllowed) {
  for (const char* method : {"POST", "DELETE", "PUT", "OPTIONS"}) {
    // The path is known, so the answer is 405 and not 404, for OPTIONS as well. The allow value
    // has no space after the comma.
    Reply r = get("/vendor/mediapipe/vision_bundle.mjs", method);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.headers["allow"], "GET,HEAD") << method;
  }
}

// Runs each of the seven tests over all four transports, 28 in total. gtest needs the generated
// names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, StaticFiles,
                         ::testing::Values(Transport::h1, Transport::h2c, Transport::h1_tls, Transport::h2_tls),
                         [](const auto& info) { return http::test::transport_name(info.param); });

}  // namespace
}  // namespace velto::static_files
