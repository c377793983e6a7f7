/*
 * Renders the camera page a phone opens, as one HTML document with its script inside. Two
 * templates are kept for the life of the process, and so are the texts of both languages, escaped
 * beforehand for HTML and for script strings. A request only cleans the id, picks the language and
 * lines up values with placeholders. The match is by position, so a placeholder list and its value
 * list have to change together.
 */
#include "pages/camera_page.hpp"

#include <string>

#include "ids/ids.hpp"
#include "pages/camera_texts.hpp"
#include "pages/page_inputs.hpp"
#include "pages/toolkit.hpp"

namespace velto::pages {

namespace {

// The order is that of `script_values` in render_camera_page: "__DEVICE_ID__" stands 22nd here,
// and the id stands 22nd there.
constexpr std::string_view script_placeholders[] = {
    "__AUTO__", "__ACTUAL_PREFIX__", "__NO_CAMERA_TRACK__", "__WAITING_RECEIVERS__", "__APPLYING_SETTINGS__",
    "__SETTINGS_APPLIED__", "__SETTINGS_FAILED__", "__SENDER_FAILED__", "__ACCESS_DENIED__", "__OFFER_SENT__",
    "__CONNECTING_TO__", "__CAMERA_FALLBACK__", "__UNKNOWN_CAMERA__", "__INSECURE_ORIGIN__",
    "__WEBRTC_UNAVAILABLE__", "__SERVER_UNAVAILABLE__", "__UNPAIRED__", "__EFFECTS_UNAVAILABLE__", "__EFFECT_FAILED__",
    "__FULLSCREEN_UNSUPPORTED__", "__FILE_UNREADABLE__", "__DEVICE_ID__", "__SOURCE_CLAIMABLE__",
    "__BUSY_WAIT__", "__BUSY__", "__TOO_LARGE__", "__TOO_MANY_SOURCES__", "__SERVER_ERROR__", "__REFUSED__",
    "__ID_TOO_LONG__",
};

// The order is that of `values` in render_camera_page. "__AUTO__" is in the script's list too, but
// takes the HTML-escaped text here and the script-escaped one there.
constexpr std::string_view page_placeholders[] = {
    "__PHONE_TITLE__", "__MICROPHONE_LABEL__", "__LANG_SWITCH__", "__HIDE_CONTROLS__", "__CONTROLS__",
    "__CAMERA_LABEL__", "__DEVICE_LABEL__", "__RESOLUTION_LABEL__", "__BACK__", "__FRONT__", "__AUTO__",
    "__ACTUAL_WAITING__", "__WAITING_PERMISSION__", "__FILTER_LABEL__", "__FILTER_NONE__", "__FILTER_BLUR__",
    "__FILTER_IMAGE__", "__FILTER_CHROMA__", "__BLUR_STRENGTH__", "__CHROMA_COLOR__", "__BACKGROUND_IMAGE__",
    "__BEAUTY_STRENGTH__", "__AVATAR_CONTROL__", "__BACKGROUND_IMAGE_NOTE__", "__FULLSCREEN_LABEL__", "__PHONE_JS__",
};
// The script's slot has to be the last one; the assertion stops the build when a placeholder is
// appended after it.
constexpr std::size_t phone_js_slot = std::size(page_placeholders) - 1;
static_assert(page_placeholders[phone_js_slot] == "__PHONE_JS__");

// Markup, not text: it goes into the page unescaped, as a hidden field with the fixed value
// "none".
constexpr std::string_view avatar_control = R"(<input id="avatar-id" type="hidden" value="none">)";

// Texts of one language, escaped once for both places they go.
struct LanguageTexts {
  // Both arrays are indexed by the numeric value of CameraText, so one index gives the same text
  // in either escaping.
  std::array<std::string, camera_texts.size()> html;
  std::array<std::string, camera_texts.size()> js;
  std::string camera_html, camera_js, denied_js;
};

// Both languages are built on the first call, whichever is asked for, and then kept. The
// initialization of local statics is thread-safe, and the returned reference stays valid for later
// requests, so views into it need no copy.
const LanguageTexts& language_texts(Language language) {
  static const auto make = [](Language l) {
    LanguageTexts t;
    for (std::size_t i = 0; i < camera_texts.size(); ++i) {
      auto text = pick(camera_texts, static_cast<CameraText>(i), l);
      t.html[i] = escape_html(text);
      t.js[i] = escape_js_string(text);
    }
    // These two come from the texts shared with other pages, so they have no CameraText index and
    // get fields of their own.
    t.camera_html = escape_html(pick(shared_texts, SharedText::camera, l));
    t.camera_js = escape_js_string(pick(shared_texts, SharedText::camera, l));
    t.denied_js = escape_js_string(pick(shared_texts, SharedText::already_connected, l));
    return t;
  };
  static const LanguageTexts english = make(Language::english);
  static const LanguageTexts japanese = make(Language::japanese);
  return language == Language::japanese ? japanese : english;
}

}  // namespace

// Two links to the same page that differ in the lang query; the current language's link has the
// class "active", the other an empty class. For id "cam1" in English, the JP link goes to
// /cam1/camera?lang=ja with an empty class.
std::string camera_language_switch(std::string_view device_id, Language language) {
  // Also for an "-avatar" id the links stay on this camera page: the avatar
  // page itself does not exist.
  const std::string path = "/" + escape_html(device_id) + "/camera";
  const bool ja = language == Language::japanese;
  std::string out;
  out += R"(<a class=")";
  out += ja ? "active" : "";
  out += R"(" href=")" + path + R"(?lang=ja">JP</a><span>/</span><a class=")";
  out += ja ? "" : "active";
  out += R"(" href=")" + path + R"(?lang=en">EN</a>)";
  return out;
}

http::Response render_camera_page(const state::AppState& state, std::string_view path_id,
                                  const records::PageQuery& query) {
  // Constructed on the first request and reused by later ones, so later requests do not load the
  // template files here again.
  static const Template script_template(template_file("camera.js"), script_placeholders);
  static const Template page_template(template_file("camera.html"), page_placeholders);

  // The script value, the claimable check and the language links all use this cleaned id, not the
  // path's text.
  const std::string id = ids::sanitize_id(path_id);
  const Language language = page_language(state, query);
  const LanguageTexts& t = language_texts(language);
  auto html = [&](CameraText which) -> std::string_view { return t.html[static_cast<std::size_t>(which)]; };
  auto js = [&](CameraText which) -> std::string_view { return t.js[static_cast<std::size_t>(which)]; };
  const RefusalScriptTexts& refusal = refusal_script_texts(language);

  // Holds views only: `id` and the language tables have to stay alive until the page is rendered.
  // The texts come from the script-escaped set, since they land inside script strings.
  const std::string_view script_values[] = {
      js(CameraText::auto_choice), js(CameraText::actual_prefix), js(CameraText::no_camera_track),
      js(CameraText::waiting_receivers), js(CameraText::applying_settings), js(CameraText::settings_applied),
      js(CameraText::settings_failed), js(CameraText::sender_failed), t.denied_js, js(CameraText::offer_sent),
      js(CameraText::connecting_to), t.camera_js, js(CameraText::unknown_camera), js(CameraText::insecure_origin),
      js(CameraText::webrtc_unavailable), js(CameraText::server_unavailable), js(CameraText::unpaired), js(CameraText::effects_unavailable),
      js(CameraText::effect_failed), js(CameraText::fullscreen_unsupported), js(CameraText::file_unreadable), id,
      claimable_source(id) ? "yes" : "no", refusal(RefusalText::busy_wait), refusal(RefusalText::busy),
      refusal(RefusalText::too_large), refusal(RefusalText::too_many_sources), refusal(RefusalText::server_error),
      refusal(RefusalText::refused), refusal(RefusalText::id_too_long),
  };
  // Kept in a named string because `values` only views it; a temporary would be gone before
  // rendering.
  const std::string lang_switch = camera_language_switch(id, language);
  // Texts come from the HTML-escaped set, while the language switch and the avatar control are
  // finished markup and go in as they are.
  const std::string_view values[] = {
      "Velto",
      html(CameraText::microphone_label),
      lang_switch,
      html(CameraText::hide_controls),
      html(CameraText::controls),
      t.camera_html,
      html(CameraText::device_label),
      html(CameraText::resolution_label),
      html(CameraText::back),
      html(CameraText::front),
      html(CameraText::auto_choice),
      html(CameraText::actual_waiting),
      html(CameraText::waiting_permission),
      html(CameraText::filter_label),
      html(CameraText::filter_none),
      html(CameraText::filter_blur),
      html(CameraText::filter_image),
      html(CameraText::filter_chroma),
      html(CameraText::blur_strength),
      html(CameraText::chroma_color),
      html(CameraText::background_image),
      html(CameraText::beauty_strength),
      avatar_control,
      html(CameraText::background_image_note),
      html(CameraText::fullscreen),
      {},  // the script, filled straight into the document
  };
  std::string document;
  // phone_js_slot marks where the script template is expanded with its own values, which is why
  // the entry for that slot in `values` is empty.
  render_page_shell_into(document, "Velto", page_template, values, phone_js_slot, {script_template, script_values});
  return no_store_html_response(std::move(document));
}

}  // namespace velto::pages
