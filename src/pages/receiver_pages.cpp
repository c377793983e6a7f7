/*
 * Builds the receiver documents for the viewer and for OBS, which share one page template and one
 * script template. The serve functions settle language, device id and receiver id, and
 * render_receiver_page then picks the status markup, title and class for the mode. Viewer requests
 * may first register their receiver with the relay; OBS requests do not. Texts are escaped once
 * per language in two forms, HTML and script string, and the form used must match the place it
 * fills. Value lists pair with placeholder lists by position.
 */
#include "pages/receiver_pages.hpp"

#include <chrono>

#include "ids/ids.hpp"
#include "pages/page_inputs.hpp"
#include "pages/receiver_texts.hpp"

namespace velto::pages {

namespace {

// Matches `script_values` in render_receiver_page position by position, 23 entries in both. A name
// inserted here without its value at the same place would shift the texts after it.
constexpr std::string_view script_placeholders[] = {
    "__RECEIVER_ID__", "__DEVICE_ID__", "__RECEIVER_KEY__", "__WAITING_PHONE__", "__CONNECTING__",
    "__CONNECTING_PHONE__", "__RECEIVING_VIDEO__", "__CONNECTED_STATE__", "__DISCONNECTED_STATE__",
    "__CONNECTION_FAILED__", "__RESOLUTION_FAILED__", "__REQUESTED_RESOLUTION__",
    "__SELECT_MEASURED_RESOLUTION__", "__SELECT_RESOLUTION_TO_TEST__", "__CAPABILITIES_SUMMARY__",
    "__KEY_REFUSED__", "__SERVER_UNAVAILABLE__", "__WEBRTC_UNAVAILABLE__", "__BUSY__", "__TOO_LARGE__",
    "__TOO_MANY_SOURCES__", "__SERVER_ERROR__", "__REFUSED__",
};

// Names of the panel after the display controls have been inserted into it; format_panel gives the
// values in this order.
constexpr std::string_view panel_placeholders[] = {
    "__DISPLAY_LEGEND__", "__ROTATE_LABEL__", "__MIRROR_LABEL__", "__MIRROR_NONE__", "__MIRROR_HORIZONTAL__",
    "__MIRROR_VERTICAL__", "__FIT_LABEL__", "__FIT_CONTAIN__", "__FIT_REAL__", "__LAYOUT_LABEL__",
    "__LAYOUT_HORIZONTAL__", "__LAYOUT_VERTICAL__", "__CAMERA_LEGEND__", "__CAMERA_RESOLUTION_LABEL__",
    "__WAITING__", "__FPS_AUTO__", "__APPLY__", "__DETAILS__", "__RECEIVER_ROW__", "__RECEIVER_ID__",
    "__CONNECTION_ROW__", "__CONNECTION_VALUE__", "__VIDEO_ROW__", "__CAMERA_ROW__", "__REQUESTED_ROW__",
    "__ACTUAL_ROW__", "__CAPABILITIES_ROW__", "__RECEIVERS_ROW__",
};

constexpr std::string_view page_placeholders[] = {
    "__MAIN_CLASS__", "__HEADING__", "__STATUS_MARKUP__", "__VIEWER_JS__",
};
// The assertion ties the number to the name, so moving the script's placeholder without changing
// the slot fails to compile.
constexpr std::size_t viewer_js_slot = 3;
static_assert(page_placeholders[viewer_js_slot] == "__VIEWER_JS__");

// Every text of one language, escaped once for HTML and once for scripts.
struct LanguageTexts {
  // Both arrays are indexed by the numeric value of ReceiverText.
  std::array<std::string, receiver_texts.size()> html;
  std::array<std::string, receiver_texts.size()> js;
};

// Builds both languages on the first call and returns a reference that lasts for the whole
// program, which lets callers hold views into the strings. The loop turns the index into a
// ReceiverText, so the enum must be numbered from 0 without gaps.
const LanguageTexts& language_texts(Language language) {
  static const auto make = [](Language l) {
    LanguageTexts t;
    for (std::size_t i = 0; i < receiver_texts.size(); ++i) {
      auto text = pick(receiver_texts, static_cast<ReceiverText>(i), l);
      t.html[i] = escape_html(text);
      t.js[i] = escape_js_string(text);
    }
    return t;
  };
  static const LanguageTexts english = make(Language::english);
  static const LanguageTexts japanese = make(Language::japanese);
  return language == Language::japanese ? japanese : english;
}

// A device "{id}-screen" is spoken of as a screen.
bool screen_wording(std::string_view device_id) {
  return device_id.size() >= 7 && device_id.ends_with("-screen");
}

// Moves from a camera word to its screen counterpart by a fixed distance in the enum. This holds
// only while the screen words follow the same order as the camera words, and only for words of
// that camera group; another text passed with `screen` true would land on an unrelated entry.
ReceiverText status_word(ReceiverText camera_word, bool screen) {
  constexpr auto offset = static_cast<int>(ReceiverText::screen_waiting) - static_cast<int>(ReceiverText::camera_waiting);
  return screen ? static_cast<ReceiverText>(static_cast<int>(camera_word) + offset) : camera_word;
}

// `waiting` must arrive already escaped for HTML, as it is inserted unchanged, while `receiver_id`
// is taken raw and escaped here.
std::string format_panel(const LanguageTexts& t, std::string_view waiting, std::string_view receiver_id) {
  // The controls fragment has to be inserted before the Template is made from the text, so that
  // its placeholders are found along with the panel's own. The id prefix is empty in this panel.
  static const std::string text = insert_fragment(template_file("receiver-panel.html"), "__DISPLAY_CONTROLS__",
                                                  template_file("display-controls.html"), {{"__ID_PREFIX__", ""}});
  static const Template panel(text, panel_placeholders);
  auto h = [&](ReceiverText which) -> std::string_view { return t.html[static_cast<std::size_t>(which)]; };
  const std::string id = escape_html(receiver_id);
  return panel.fill({
      h(ReceiverText::display_legend), h(ReceiverText::rotate_label), h(ReceiverText::mirror_label),
      h(ReceiverText::mirror_none), h(ReceiverText::mirror_h), h(ReceiverText::mirror_v),
      h(ReceiverText::fit_label), h(ReceiverText::fit_contain), h(ReceiverText::fit_real),
      h(ReceiverText::layout_label), h(ReceiverText::layout_horizontal), h(ReceiverText::layout_vertical),
      h(ReceiverText::camera_legend), h(ReceiverText::camera_resolution_label), waiting,
      h(ReceiverText::fps_auto), h(ReceiverText::apply_button), h(ReceiverText::details_summary),
      h(ReceiverText::receiver_row), id, h(ReceiverText::connection_row), h(ReceiverText::connection_value),
      h(ReceiverText::video_row), h(ReceiverText::camera_row), h(ReceiverText::requested_row),
      h(ReceiverText::actual_row), h(ReceiverText::capabilities_row), h(ReceiverText::receivers_row),
  });
}

}  // namespace

// Reads the query twice: first for the page keys, whose error is returned as it is, then for `key`
// alone. Names other than `key` are passed over in the second pass. A missing key leaves it null,
// while "key=" sets an empty string.
std::expected<ReceiverQuery, json::ReadError> read_receiver_query(std::string_view query) {
  auto page = records::read_page_query(query);
  if (!page) return std::unexpected(std::move(page.error()));
  ReceiverQuery out{std::move(*page), std::nullopt};
  for (auto& [name, value] : records::decode_form_urlencoded(query)) {
    if (name != "key") continue;
    // Tests presence rather than content, so a second `key` is refused even when the first was
    // empty.
    if (out.key) return std::unexpected(json::ReadError{json::ErrorKind::data, "duplicate field `key`", std::nullopt, {}});
    out.key = std::move(value);
  }
  return out;
}

std::string render_receiver_page(std::string_view title, std::string_view receiver_id, ReceiverMode mode,
                                 std::string_view device_id, Language language, std::string_view receiver_key) {
  // These four templates are loaded when the first receiver page is rendered, in whatever mode,
  // and then reused.
  static const Template script_template(template_file("receiver.js"), script_placeholders);
  static const Template page_template(template_file("receiver.html"), page_placeholders);
  static const Template obs_status(template_file("receiver-obs-status.html"), {"__WAITING__"});
  static const Template embedded_status(template_file("receiver-embedded-status.html"), {"__WAITING__"});

  const LanguageTexts& t = language_texts(language);
  const bool screen = screen_wording(device_id);
  // Picks the status text in camera or screen wording and in the escape form of its destination:
  // true for the script, false for markup.
  auto word = [&](ReceiverText camera_word, bool js) -> std::string_view {
    auto i = static_cast<std::size_t>(status_word(camera_word, screen));
    return js ? t.js[i] : t.html[i];
  };
  auto js = [&](ReceiverText which) -> std::string_view { return t.js[static_cast<std::size_t>(which)]; };
  const RefusalScriptTexts& refusal = refusal_script_texts(language);

  // The ids and the key can come from the request, so they are escaped before entering script
  // strings. The resulting strings must outlive `script_values`, which only views them.
  const std::string receiver_js = escape_js_string(receiver_id);
  const std::string device_js = escape_js_string(device_id);
  const std::string key_js = escape_js_string(receiver_key);
  // The connecting text and the connected text appear twice on purpose of position: two
  // neighbouring placeholders take the same word, one for __CONNECTING__ and __CONNECTING_PHONE__,
  // one for __RECEIVING_VIDEO__ and __CONNECTED_STATE__.
  const std::string_view script_values[] = {
      receiver_js, device_js, key_js,
      word(ReceiverText::camera_waiting, true), word(ReceiverText::camera_connecting, true),
      word(ReceiverText::camera_connecting, true), word(ReceiverText::camera_connected, true),
      word(ReceiverText::camera_connected, true), word(ReceiverText::camera_disconnected, true),
      word(ReceiverText::camera_failed, true), js(ReceiverText::resolution_failed),
      js(ReceiverText::requested_resolution), js(ReceiverText::select_measured_resolution),
      js(ReceiverText::select_resolution_to_test), js(ReceiverText::capabilities_summary),
      js(ReceiverText::key_refused), js(ReceiverText::server_unavailable), js(ReceiverText::webrtc_unavailable),
      refusal(RefusalText::busy), refusal(RefusalText::too_large), refusal(RefusalText::too_many_sources),
      refusal(RefusalText::server_error), refusal(RefusalText::refused),
  };

  const std::string_view waiting = word(ReceiverText::camera_waiting, false);
  std::string_view main_class;
  std::string heading, status, escaped_title;
  // Each mode sets the class, the status and an already escaped title. The heading is filled for
  // the full viewer only and stays empty otherwise. The class strings begin with a space because
  // they carry a whole attribute that joins onto the text before it.
  switch (mode) {
    case ReceiverMode::obs:
      main_class = R"( class="obs")";
      status = obs_status.fill({waiting});
      escaped_title = escape_html(title);
      break;
    case ReceiverMode::embedded_viewer:
      main_class = R"( class="receiver-page embedded")";
      status = embedded_status.fill({waiting});
      escaped_title = t.html[static_cast<std::size_t>(ReceiverText::viewer_title)];
      break;
    case ReceiverMode::full_viewer:
      main_class = R"( class="receiver-page")";
      escaped_title = t.html[static_cast<std::size_t>(ReceiverText::viewer_title)];
      heading = "<h1>" + escaped_title + "</h1>";
      status = format_panel(t, waiting, receiver_id);
      break;
  }
  // The script is filled straight into the document (slot __VIEWER_JS__).
  const std::string_view values[] = {main_class, heading, status, {}};
  std::string document;
  render_page_shell_into(document, escaped_title, page_template, values, viewer_js_slot,
                         {script_template, script_values});
  return document;
}

// The requested id is mapped to id characters, then stripped of "-" at both ends. Mapped text
// "--viewer-a1--" has its first other character at 2 and its last at 10, so 9 characters remain:
// "viewer-a1". Text made only of "-" becomes empty and falls through to the defaults.
std::string viewer_receiver_id(const std::optional<std::string>& receiver, bool embedded) {
  if (receiver) {
    std::string mapped;
    ids::map_id_chars(*receiver, mapped);
    auto first = mapped.find_first_not_of('-');
    std::string id = first == std::string::npos
                         ? std::string()
                         : mapped.substr(first, mapped.find_last_not_of('-') - first + 1);
    // Since trailing "-" are gone, a bare "viewer-" has become "viewer" and is not accepted; at
    // least one character must follow the prefix.
    if (id.size() >= 7 && id.starts_with("viewer-")) return id;
  }
  if (embedded) return "viewer-dashboard";
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count, which becomes 0. Two requests within the
  // same millisecond get the same id.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return "viewer-" + std::to_string(ms < 0 ? 0 : ms);
}

http::Response serve_viewer_page(const state::AppState& state, std::string_view device_id,
                                 const ReceiverQuery& query, bool may_register) {
  const records::PageQuery& q = query.page;
  const Language language = page_language(state, q);
  const bool embedded = q.embed && *q.embed == "1";
  const std::string receiver = viewer_receiver_id(q.receiver, embedded);
  // Without a known source the id is used exactly as passed, so the caller has to sanitise it
  // first. An absent source compares unequal to both names below.
  std::string device(device_id);
  if (q.source == "screen") device = ids::sanitize_id(device_id) + "-screen";
  if (q.source == "avatar") device = ids::sanitize_id(device_id) + "-avatar";
  // Registration uses the same device and receiver ids that are written into the page, so the
  // script speaks for the receiver the relay was told about.
  if (may_register && state.signaling) {
    // The page renders whatever the relay says: a refused id simply waits.
    (void)state.signaling->register_receiver(device, receiver);
  }
  return no_store_html_response(render_receiver_page(
      "Velto viewer", receiver, embedded ? ReceiverMode::embedded_viewer : ReceiverMode::full_viewer, device,
      language, query.key.value_or("")));
}

// The receiver id is the constant "obs" for any device, and nothing is registered here. The
// "-screen" suffix is added after sanitising and also switches the status texts to screen wording.
http::Response serve_obs_page(const state::AppState& state, std::string_view device_id,
                              const ReceiverQuery& query, bool screen) {
  const Language language = page_language(state, query.page);
  std::string device = ids::sanitize_id(device_id);
  if (screen) device += "-screen";
  return no_store_html_response(render_receiver_page(screen ? "Velto screen" : "Velto OBS", "obs",
                                                     ReceiverMode::obs, device, language,
                                                     query.key.value_or("")));
}

}  // namespace velto::pages
