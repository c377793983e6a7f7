// What every fixed file must look like when served, independent of the
// manifest the build embeds from: paths, types and caching as the route
// table promises them, and the bytes checked against the pinned lists and
// the repository's files.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace velto::static_files::test {

// none means that no cache-control header may be sent at all, not that one forbids caching.
enum class Cache { none, immutable };

// Also decides how Expected::source is read: as a path below assets/static, as a key into the
// pins, or not at all.
enum class Check {
  repository,  // the bytes of the file under assets/static
  pinned,      // size and SHA-256 of the pinned list (vendored files, models)
  generated,   // made by the build: checked by structure elsewhere
};

// The values as the PNG header holds them; the route test reads them from the served bytes at
// offsets 16, 20 and 25.
struct Png {
  std::uint32_t width;
  std::uint32_t height;
  int colour_type;  // 2 RGB, 6 RGBA
};

// Rows are filled by position, so the order of the fields is part of the table. The last two have
// defaults, which lets most rows stop at source.
struct Expected {
  std::string path;
  std::string content_type;
  Cache cache;
  Check check;
  std::string source;  // repository path or pinned list entry
  std::optional<Png> png = {};
  // Takes the pin from the models list instead of the vendor list, and expects a 404 where the
  // build leaves the models out.
  bool model = false;
};

inline std::string read_file(const std::string& path) {
  // Binary mode keeps the bytes as they are on every platform. A file that cannot be opened gives
  // an empty string, not an error, so callers notice it only when their comparison fails.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string sha256_hex(std::string_view bytes) {
  // Sized for the largest digest OpenSSL has; n receives the length really written, 32 bytes for
  // SHA-256, which become 64 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: the byte 0xa7 gives hex[10] and hex[7], so "a7". The digits are lower case
    // and are compared as text, so the pinned lists must use lower case too.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

struct Pin {
  std::string sha256;
  std::size_t size = 0;
};

// "<sha256> <size> <path>" lines of web/vendor/sha256.txt or web/models/sha256.txt.
inline std::map<std::string, Pin> read_pins(const std::string& list) {
  // An unreadable list ends as an empty map, and each later lookup then misses.
  std::map<std::string, Pin> pins;
  std::istringstream in(read_file(list));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Pin pin;
    std::string path;
    fields >> pin.sha256 >> pin.size >> path;
    // Keyed by the path as the list writes it; if a path occurs twice the later line wins.
    pins[path] = pin;
  }
  return pins;
}

inline std::vector<Expected> expected_files() {
  const std::string html = "text/html; charset=utf-8";
  const std::string js = "text/javascript; charset=utf-8";
  // The pins are keyed by the package path, while the routes use the shorter /vendor/mediapipe/.
  const std::string mp = "@mediapipe/tasks-vision/";
  // Written out by hand so that a mistake in the build's manifest cannot hide itself. favicon.png
  // stands behind two routes. The model rows need the empty {} for png to reach the model flag
  // after it.
  std::vector<Expected> e = {
      {"/favicon.png", "image/png", Cache::none, Check::repository, "favicon.png", Png{256, 256, 6}},
      {"/manual/img/velto-icon.png", "image/png", Cache::none, Check::repository, "favicon.png", Png{256, 256, 6}},
      {"/manual/index.html", html, Cache::none, Check::repository, "manual/index.html"},
      {"/manual/ja/index.html", html, Cache::none, Check::repository, "manual/ja/index.html"},
      {"/manual/terms.html", html, Cache::none, Check::repository, "manual/terms.html"},
      {"/manual/ja/terms.html", html, Cache::none, Check::repository, "manual/ja/terms.html"},
      {"/manual/third-party-licenses.html", html, Cache::none, Check::generated, ""},
      {"/manual/manual.css", "text/css; charset=utf-8", Cache::none, Check::repository, "manual/manual.css"},
      {"/manual/manual.js", js, Cache::none, Check::repository, "manual/manual.js"},
      {"/manual/img/velto-preview-connect.png", "image/png", Cache::none, Check::repository,
       "manual/img/velto-preview-connect.png", Png{1024, 603, 6}},
      {"/manual/img/velto-preview-camera.png", "image/png", Cache::none, Check::repository,
       "manual/img/velto-preview-camera.png", Png{1024, 604, 6}},
      {"/fonts/oleo-script-regular.ttf", "font/ttf", Cache::immutable, Check::pinned,
       "@expo-google-fonts/oleo-script/400Regular/OleoScript_400Regular.ttf"},
      {"/fonts/oleo-script-bold.ttf", "font/ttf", Cache::immutable, Check::pinned,
       "@expo-google-fonts/oleo-script/700Bold/OleoScript_700Bold.ttf"},
      {"/avatars/male.svg", "image/svg+xml; charset=utf-8", Cache::immutable, Check::repository, "avatars/male.svg"},
      {"/avatars/female.svg", "image/svg+xml; charset=utf-8", Cache::immutable, Check::repository,
       "avatars/female.svg"},
      {"/vendor/mediapipe/vision_bundle.mjs", js, Cache::immutable, Check::pinned, mp + "vision_bundle.mjs"},
      {"/vendor/mediapipe/selfie_multiclass_256x256.tflite", "application/octet-stream", Cache::immutable,
       Check::pinned, "selfie_multiclass_256x256.tflite", {}, true},
      {"/vendor/mediapipe/face_landmarker.task", "application/octet-stream", Cache::immutable, Check::pinned,
       "face_landmarker.task", {}, true},
  };
  // The variant goes in the middle of the name: "" gives vision_wasm_internal and "_nosimd" gives
  // vision_wasm_nosimd_internal. Each has a loader script and a binary, six rows in all.
  for (std::string variant : {"", "_nosimd", "_module"}) {
    std::string name = "vision_wasm" + variant + "_internal";
    e.push_back({"/vendor/mediapipe/wasm/" + name + ".js", js, Cache::immutable, Check::pinned,
                 mp + "wasm/" + name + ".js"});
    e.push_back({"/vendor/mediapipe/wasm/" + name + ".wasm", "application/wasm", Cache::immutable, Check::pinned,
                 mp + "wasm/" + name + ".wasm"});
  }
  // The avatar pictures at the pixel sizes and colour types the avatar
  // drawing relies on; the eye-closed and mouth-open overlays have no alpha.
  struct Avatar {
    // The part of the file name after "male-" or "female-", without the extension.
    const char* name;
    Png male;
    // Empty where there is no female picture, as for v5-base; no row is then made for it.
    std::optional<Png> female;
  };
  const Avatar avatars[] = {
      {"v2", {1122, 1402, 6}, Png{1024, 1536, 6}},
      {"v3-base", {1024, 1536, 6}, Png{1254, 1254, 6}},
      {"v4-base", {1060, 1484, 6}, Png{1254, 1254, 6}},
      {"v5-base", {1280, 1536, 6}, std::nullopt},
      {"v3-left-eye-closed", {145, 105, 2}, Png{260, 170, 2}},
      {"v3-right-eye-closed", {145, 105, 2}, Png{260, 170, 2}},
      {"v3-eyes-smile", {325, 90, 6}, Png{430, 110, 6}},
      {"v3-eyes-wide", {325, 120, 6}, Png{430, 155, 6}},
      {"v3-eyes-narrow", {325, 120, 6}, Png{430, 155, 6}},
      {"v3-brow-worried", {335, 85, 6}, Png{420, 95, 6}},
      {"v3-brow-angry", {335, 85, 6}, Png{420, 95, 6}},
      {"v3-mouth-open", {235, 160, 2}, Png{255, 150, 2}},
      {"v3-mouth-small-open", {260, 130, 6}, Png{290, 145, 6}},
      {"v3-mouth-round", {260, 115, 6}, Png{290, 115, 6}},
      {"v3-mouth-smile", {260, 115, 6}, Png{290, 115, 6}},
      {"v3-mouth-frown", {260, 115, 6}, Png{290, 115, 6}},
  };
  for (const Avatar& a : avatars) {
    // One name serves the route and the source: "v2" becomes /avatars/male-v2.png, checked against
    // avatars/male-v2.png.
    std::string male = std::string("male-") + a.name + ".png";
    e.push_back({"/avatars/" + male, "image/png", Cache::immutable, Check::repository, "avatars/" + male, a.male});
    if (a.female) {
      std::string female = std::string("female-") + a.name + ".png";
      e.push_back({"/avatars/" + female, "image/png", Cache::immutable, Check::repository, "avatars/" + female,
                   a.female});
    }
  }
  // 18 rows from the first list, 6 for the wasm variants, 16 male and 15 female pictures: 55
  // files. A new route is tested only once it has a row here.
  return e;
}

}  // namespace velto::static_files::test
