// Random and mutated inputs for every reader: none may crash, hang or break
// the reader's promises. Bounded and deterministic; VELTO_RANDOM_ITERATIONS
// raises the count for a longer local run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "records/admin_forms.hpp"
#include "records/cert_meta.hpp"
#include "http/refusal.hpp"
#include "records/page_query.hpp"
#include "records/profiles.hpp"
#include "records/settings.hpp"
#include "records/signaling.hpp"

namespace velto::records {
namespace {

using http::body_refusal;
using http::is_json_content_type;

// Valid JSON samples, mostly shaped for one of the readers, so that a few edits still leave inputs
// that get past the parser. A new reader is covered better if a sample of its shape is added here.
const std::vector<std::string> seeds = {
    R"({"http_port":8080,"https_port":null,"profile_file":"C:\\x","language":"ja","admin_password":{"salt":"s","digest":"d"},"device_owners":{"a":"b"},"network":{"mdns_enabled":true,"ipv4_enabled":false,"adapter_ids":["x"],"connection_history":[{"network_id":"n","successful_connections":1,"last_connected_at":null}]}})",
    R"({"version":1,"selected_profile_id":"default","profiles":[{"id":"default","name":"defaultProfile","selected_camera_id":"default","cameras":[{"id":"default","name":"default","resolution":"","frame_rate":"auto","rotate":"0","mirror":"none","fit":"contain","background_mode":"none","background_color":"#00ff00","background_blur":12,"beauty_strength":0,"avatar_id":"none"}]}]})",
    R"({"selected_profile_id":"a","profiles":[{"id":"a","name":"A","resolution":"","rotate":"0","mirror":"none","fit":"contain"}]})",
    R"({"sans":["127.0.0.1","localhost"],"https_port":46393})",
    R"({"cameras":[{"device_id":"d","label":"l","kind":"videoinput"}],"active_device_id":"d","active_label":"l","ranges":{"width_min":1.5e2,"zoom_max":null},"resolution_results":[{"requested":"1x1","success":false,"actual_width":null,"actual_height":null,"actual_fps":null,"actual_aspect_ratio":"?","error":"failed"}]})",
    R"({"candidate":{"candidate":"candidate:1 1 udp 1 192.168.1.2 5 typ host","sdpMid":"0","sdpMLineIndex":0,"u":"\uD83D\uDE00\n"}})",
    R"(["x",[1,-2,3.5e-7,true,false,null,{"k":[{}]}]])",
    R"({"max_width":1280,"max_height":null,"background_blur":255,"resolution":"1280x720"})",
};

// Weighted towards JSON punctuation, digits and the letters of true, false and null. The last
// bytes add control characters, one valid two-byte UTF-8 pair and bytes that break UTF-8.
constexpr std::string_view alphabet = "{}[],:\"\\ \n\t0123456789-+.eEtrufalsn\x01\x7F\xC3\xA9\xFF\xED";

// Applies one to four random edits to its own copy of the text.
std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 5);
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    // The position may equal the length, which is valid for inserting and for cutting; the edits
    // that need an existing byte test for it themselves.
    std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    char c = alphabet[rng() % alphabet.size()];
    switch (op(rng)) {
      case 0: s.insert(s.begin() + at, c); break;
      case 1: if (at < s.size()) s[at] = c; break;
      case 2: if (at < s.size()) s.erase(at, 1 + rng() % 3); break;
      // Cuts the tail off, which leaves strings, numbers and brackets unfinished.
      case 3: s = s.substr(0, at); break;
      case 4: if (at < s.size()) s.insert(at, s.substr(at, 1 + rng() % 16)); break;
      // Adds up to 200 opening brackets in a row to drive the parsers into deep nesting.
      case 5: s.insert(at, std::string(1 + rng() % 200, c == '{' ? '{' : '[')); break;
    }
  }
  return s;
}

// A parse error must carry a message and a position inside the input. For an empty input the
// column may not exceed 0.
void check_position(const json::ReadError& e, std::string_view input) {
  // Fatal because the next lines dereference the position; it leaves this helper only, and the
  // caller goes on.
  ASSERT_TRUE(e.position);
  EXPECT_GE(e.position->line, 1u);
  EXPECT_LE(e.position->column, input.size());
  EXPECT_FALSE(e.message.empty());
}

// Feeds one input to the readers whatever its shape. Where a value can be written back, the round
// trip must give an equal value; for the other readers it is enough that the call returns.
void exercise(const std::string& input) {
  auto tree = json::parse_json_text(input);
  if (tree) {
    // What was read is written and read back as the same tree.
    auto again = json::parse_json_text(json::write_json_compact(*tree));
    ASSERT_TRUE(again) << input;
    EXPECT_EQ(*again, *tree) << input;
    // Either reader may refuse the tree, so the outcome is dropped; the layout test picks the
    // reader as it does for real documents.
    auto doc = is_current_profile_layout(*tree) ? read_profile_document_value(*tree).has_value()
                                                : read_legacy_document_value(*tree).has_value();
    (void)doc;
  } else {
    check_position(tree.error(), input);
  }

  // The body parser is run separately on the same bytes, and its errors must meet the same
  // position rule before they are turned into a refusal.
  auto body = json::parse_json_body(input);
  if (!body) {
    check_position(body.error(), input);
    (void)body_refusal(body.error());
  }

  if (auto config = read_app_config(input)) {
    auto text = write_app_config_pretty(*config);
    // The config writer can itself fail, so its result is checked before it is read back.
    ASSERT_TRUE(text);
    EXPECT_EQ(read_app_config(*text).value(), *config) << input;
  }
  if (auto meta = read_cert_meta(input)) {
    // Any metadata the reader accepts must survive writing, including records read from the array
    // form or without a layout.
    EXPECT_EQ(read_cert_meta(write_cert_meta_pretty(*meta)).value(), *meta);
  }
  (void)parse_app_config_body(input);
  (void)parse_camera_profile_set_body(input);
  (void)parse_phone_capabilities_body(input);
  (void)parse_phone_metadata_body(input);
  (void)parse_ice_candidate_body(input);
  (void)parse_desired_camera_settings_update_body(input);
  (void)parse_password_request_body(input);
  (void)read_page_query(input);
  (void)read_qr_query(input);
  (void)is_json_content_type(input);
}

TEST(RandomInput, NoReaderCrashesOrBreaksItsPromises) {
  int iterations = 20000;
  // A count of 0 leaves just the unedited samples.
  if (const char* env = std::getenv("VELTO_RANDOM_ITERATIONS")) iterations = std::atoi(env);
  // The fixed seed makes a failure repeatable. The standard fixes this generator's sequence but
  // not that of the distribution in the edit helper, so inputs may differ between standard
  // libraries.
  std::mt19937 rng(20261215);
  // Unedited samples go first, so a plain fault shows without any mutation.
  for (const auto& seed : seeds) exercise(seed);
  for (int i = 0; i < iterations; ++i) {
    std::string input = mutate(seeds[rng() % seeds.size()], rng);
    exercise(input);
    // Stops at the first failure and prints the input, so that one fault does not flood the log
    // with thousands of reports.
    if (HasFailure()) {
      ADD_FAILURE() << "input: " << input;
      return;
    }
  }
  // Raw random bytes too.
  for (int i = 0; i < iterations / 4; ++i) {
    // Lengths run from 0 to 63, so empty input is covered too. The bytes come from the alphabet
    // above, not from the full byte range.
    std::string input(rng() % 64, '\0');
    for (auto& c : input) c = alphabet[rng() % alphabet.size()];
    exercise(input);
  }
}

}  // namespace
}  // namespace velto::records
