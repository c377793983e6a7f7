/*
 * Renders the screen sender page, whose texts and ids all enter through its script. The source is
 * the sanitised path id with "-screen" appended, and that full name is what the script receives.
 * Script texts are escaped once per language and kept, so a request only escapes its own source
 * id. The page template has a single slot, into which the script template is rendered directly.
 */
#include "pages/screen_page.hpp"

#include <array>
#include <string>

#include "ids/ids.hpp"
#include "pages/page_inputs.hpp"
#include "pages/screen_texts.hpp"
#include "pages/toolkit.hpp"

namespace velto::pages {

namespace {

// Same order as `script_values` in render_screen_page, 18 entries in both.
constexpr std::string_view script_placeholders[] = {
    "__DEVICE_ID__", "__START__", "__STOP__", "__MIC_ON__", "__MIC_OFF__", "__UNSUPPORTED__", "__ACCESS_DENIED__",
    "__SERVER_UNAVAILABLE__", "__UNPAIRED__", "__MICROPHONE_REFUSED__", "__SOURCE_CLAIMABLE__", "__BUSY_WAIT__",
    "__BUSY__", "__TOO_LARGE__", "__TOO_MANY_SOURCES__", "__SERVER_ERROR__", "__REFUSED__", "__ID_TOO_LONG__",
};

// The script's texts of one language, escaped for a script string once.
struct ScriptTexts {
  std::array<std::string, screen_texts.size()> js;
  // Kept apart because it comes from the shared texts, not from screen_texts, and so has no
  // ScreenText index. It fills __ACCESS_DENIED__.
  std::string denied_js;
};

// Both languages are built on the first call. The loop casts its index to ScreenText, so `js` can
// later be read by enumerator.
const ScriptTexts& script_texts(Language language) {
  static const auto make = [](Language l) {
    ScriptTexts t;
    for (std::size_t i = 0; i < screen_texts.size(); ++i) {
      t.js[i] = escape_js_string(pick(screen_texts, static_cast<ScreenText>(i), l));
    }
    t.denied_js = escape_js_string(pick(shared_texts, SharedText::already_connected, l));
    return t;
  };
  static const ScriptTexts english = make(Language::english);
  static const ScriptTexts japanese = make(Language::japanese);
  return language == Language::japanese ? japanese : english;
}

}  // namespace

http::Response render_screen_page(const state::AppState& state, std::string_view path_id,
                                  const records::PageQuery& query) {
  static const Template script_template(template_file("screen.js"), script_placeholders);
  static const Template page_template(template_file("screen.html"), {"__SCREEN_JS__"});

  // The sanitised id holds only letters, digits, "_" and "-"; escaping it
  // changes nothing but keeps the rule of one escape per place.
  const std::string source = ids::sanitize_id(path_id) + "-screen";
  const std::string source_id = escape_js_string(source);
  const Language language = page_language(state, query);
  const ScriptTexts& t = script_texts(language);
  const RefusalScriptTexts& refusal = refusal_script_texts(language);
  auto js = [&](ScreenText which) -> std::string_view { return t.js[static_cast<std::size_t>(which)]; };

  // Views into the static texts and into `source_id`, which must live until rendering ends. The
  // claim test takes the unescaped source name.
  const std::string_view script_values[] = {
      source_id, js(ScreenText::start), js(ScreenText::stop), js(ScreenText::mic_on), js(ScreenText::mic_off),
      js(ScreenText::unsupported), t.denied_js, js(ScreenText::server_unavailable), js(ScreenText::unpaired),
      js(ScreenText::microphone_refused), claimable_source(source) ? "yes" : "no", refusal(RefusalText::busy_wait),
      refusal(RefusalText::busy), refusal(RefusalText::too_large), refusal(RefusalText::too_many_sources),
      refusal(RefusalText::server_error), refusal(RefusalText::refused), refusal(RefusalText::id_too_long),
  };
  // The page's one placeholder is its script, filled straight into the document.
  std::string document;
  // The value list is empty because slot 0, the script, is the only placeholder.
  render_page_shell_into(document, "Velto screen sharing", page_template, {}, 0, {script_template, script_values});
  return html_response(std::move(document));
}

}  // namespace velto::pages
