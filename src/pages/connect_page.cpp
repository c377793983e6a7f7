/*
 * Renders the connect page by filling two templates, an HTML page and the script inside it, from
 * the sanitised source id, the chosen language and the host name. Templates and escaped texts are
 * function-local statics, built on first use and shared by later requests, while ids and URLs are
 * made per request. Values are matched to placeholders by position, so each value list must keep
 * the order of its placeholder list. The page's script slot stays empty in the values, because the
 * script template is rendered directly into that place.
 */
#include "pages/connect_page.hpp"

#include <string>

#include "ids/ids.hpp"
#include "pages/connect_texts.hpp"
#include "pages/page_inputs.hpp"
#include "pages/toolkit.hpp"

namespace velto::pages {

namespace {

// The order must match `values` in render_connect_page entry by entry. There are 18 names, and the
// script's name comes last.
constexpr std::string_view page_placeholders[] = {
    "__TARGET_PC_LABEL__", "__PC_NAME__", "__SOURCE_LABEL__", "__DEVICE_ID__", "__PROMPT__",
    "__CAMERA__", "__CAMERA_DESCRIPTION__", "__SCREEN__", "__SCREEN_DESCRIPTION__",
    "__CAMERA_UNSUPPORTED__", "__SCREEN_UNSUPPORTED__", "__ALL_UNSUPPORTED__", "__ALREADY_CONNECTED__",
    "__CAMERA_URL__", "__CAMERA_SOURCE_ID__", "__SCREEN_URL__", "__SCREEN_SOURCE_ID__", "__CONNECT_JS__",
};
// With 18 placeholders this is 17. A name appended after the script's would shift the slot to the
// wrong entry, which the assertion below turns into a build error.
constexpr std::size_t connect_js_slot = std::size(page_placeholders) - 1;
static_assert(page_placeholders[connect_js_slot] == "__CONNECT_JS__");

// The file is loaded on the first call only; the language does not matter here, since the texts
// arrive as values.
const Template& page_template() {
  static const Template t(template_file("connect.html"), page_placeholders);
  return t;
}

// Paired by position with `script_values` in render_connect_page, 11 entries in both.
constexpr std::string_view script_placeholders[] = {
    "__DEVICE_ID__", "__SOURCE_CLAIMABLE__", "__ALREADY_CONNECTED__", "__SERVER_UNAVAILABLE__", "__BUSY_WAIT__",
    "__BUSY__", "__TOO_LARGE__", "__TOO_MANY_SOURCES__", "__SERVER_ERROR__", "__REFUSED__", "__ID_TOO_LONG__",
};

const Template& script_template() {
  static const Template t(template_file("connect.js"), script_placeholders);
  return t;
}

// The script's own texts of one language, escaped for a script string once.
struct ScriptTexts {
  std::string already_connected, server_unavailable;
};

// The first call builds both languages, whichever one is asked for. The returned reference stays
// valid for the life of the program, so views into its strings can be kept while rendering.
const ScriptTexts& script_texts(Language language) {
  static const auto make = [](Language l) {
    return ScriptTexts{escape_js_string(pick(shared_texts, SharedText::already_connected, l)),
                       escape_js_string(pick(connect_texts, ConnectText::server_unavailable, l))};
  };
  static const ScriptTexts english = make(Language::english);
  static const ScriptTexts japanese = make(Language::japanese);
  return language == Language::japanese ? japanese : english;
}

const EscapedTexts<ConnectText, connect_texts.size()>& texts() {
  static const EscapedTexts<ConnectText, connect_texts.size()> t(connect_texts);
  return t;
}

const EscapedTexts<SharedText, shared_texts.size()>& shared() {
  static const EscapedTexts<SharedText, shared_texts.size()> t(shared_texts);
  return t;
}

}  // namespace

http::Response render_connect_page(const state::AppState& state, std::string_view path_id,
                                   const records::PageQuery& query) {
  // The sanitised id holds only letters, digits, "_" and "-": it needs no
  // escaping in HTML, in a URL path or in a script string.
  const std::string id = ids::sanitize_id(path_id);
  // Can throw when the query has no lang and the settings cannot be read; nothing has been
  // rendered by then.
  const Language language = page_language(state, query);

  // The lang value goes on unchanged, so the sender page makes the same choice.
  std::string suffix;
  if (query.lang) suffix = "?lang=" + *query.lang;
  // Escaping comes after joining, so the lang value from the request is covered too. An id
  // "phone1" with lang "ja" gives "/phone1/camera?lang=ja"; without lang the suffix is empty.
  const std::string camera_url = escape_html("/" + id + "/camera" + suffix);
  const std::string screen_url = escape_html("/" + id + "/screen" + suffix);
  const std::string screen_source = id + "-screen";
  const std::string host = escape_html(state.network.hostname);

  const ScriptTexts& own = script_texts(language);
  const RefusalScriptTexts& refusal = refusal_script_texts(language);
  // Holds views, not copies: `id` has to outlive the render call below. The script learns as "yes"
  // or "no" whether the id is short enough to be claimed.
  const std::string_view script_values[] = {
      id, claimable_source(id) ? "yes" : "no", own.already_connected, own.server_unavailable,
      refusal(RefusalText::busy_wait), refusal(RefusalText::busy), refusal(RefusalText::too_large),
      refusal(RefusalText::too_many_sources), refusal(RefusalText::server_error), refusal(RefusalText::refused),
      refusal(RefusalText::id_too_long),
  };

  auto t = [&](ConnectText which) { return texts()(which, language); };
  auto s = [&](SharedText which) { return shared()(which, language); };
  // Also views, so the escaped host and URL strings above must stay alive until the document is
  // complete. The camera source is the plain id, the screen source the id with "-screen".
  const std::string_view values[] = {
      s(SharedText::target_pc_label),
      host,
      s(SharedText::source_label),
      id,
      t(ConnectText::prompt),
      s(SharedText::camera),
      t(ConnectText::camera_description),
      s(SharedText::screen_sharing),
      t(ConnectText::screen_description),
      t(ConnectText::camera_unsupported),
      t(ConnectText::screen_unsupported),
      t(ConnectText::all_unsupported),
      s(SharedText::already_connected),
      camera_url,
      id,
      screen_url,
      screen_source,
      {},  // the script, filled straight into the document
  };
  std::string document;
  render_page_shell_into(document, s(SharedText::connect_title), page_template(), values, connect_js_slot,
                         {script_template(), script_values});
  return no_store_html_response(std::move(document));
}

}  // namespace velto::pages
