// The pieces every rendered page is made of: template filling, escaping for
// HTML text and script strings, the language choice, the page shell and the
// response forms. All pure; no state between requests.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace velto::pages {

// One placeholder (such as "__DEVICE_ID__") and the text that replaces it.
struct FillPair {
  std::string_view placeholder;
  std::string_view value;
};

// A template split once at its placeholders, filled many times. The text is
// scanned once, left to right; at each position the first listed placeholder
// that occurs there is taken. Inserted values are never scanned, so a value
// that holds a placeholder name shows it as text.
class Template {
 public:
  Template(std::string_view text, std::span<const std::string_view> placeholders);
  Template(std::string_view text, std::initializer_list<std::string_view> placeholders)
      : Template(text, std::span<const std::string_view>(placeholders.begin(), placeholders.size())) {}

  // `values[i]` replaces every occurrence of placeholder i.
  void fill_into(std::string& out, std::span<const std::string_view> values) const;
  // The same, but placeholder `slot` is written by `write(out)` in place of
  // its value: a nested fill goes straight into `out`, with no copy between.
  template <class Write>
  void fill_into(std::string& out, std::span<const std::string_view> values, std::size_t slot,
                 Write&& write) const {
    for (const auto& p : pieces_) {
      out.append(p.literal);
      if (p.slot == npos) continue;
      if (p.slot == slot) {
        write(out);
      } else if (p.slot < values.size()) {
        out.append(values[p.slot]);
      }
    }
  }
  std::string fill(std::span<const std::string_view> values) const;
  std::string fill(std::initializer_list<std::string_view> values) const {
    return fill(std::span<const std::string_view>(values.begin(), values.size()));
  }

  std::size_t placeholder_count() const { return placeholder_count_; }
  // Bytes of the template without its placeholders.
  std::size_t literal_size() const { return literal_size_; }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  struct Piece {
    std::string_view literal;  // copied before the placeholder
    std::size_t slot;          // the placeholder after it; npos for the tail
  };
  std::vector<Piece> pieces_;
  std::size_t placeholder_count_ = 0;
  std::size_t literal_size_ = 0;
};

// The template with every placeholder of `pairs` replaced, in one pass.
std::string fill_template(std::string_view text, std::span<const FillPair> pairs);
inline std::string fill_template(std::string_view text, std::initializer_list<FillPair> pairs) {
  return fill_template(text, std::span<const FillPair>(pairs.begin(), pairs.size()));
}

// `page` with the line that holds `placeholder` alone replaced by `fragment`
// (a piece of markup several templates share), each of its lines indented
// as the placeholder was and `pairs` filled into it first. Placeholders of
// the fragment that `pairs` leaves out stay for the page's own fill, so a
// page built of fragments is still filled in one pass per request. A page
// without such a line is a build fault and stops the program.
std::string insert_fragment(std::string_view page, std::string_view placeholder, std::string_view fragment,
                            std::initializer_list<FillPair> pairs = {});

// A page script as it goes into its page: the helpers every page script
// shares (common.js), a line feed, and then `script` filled with `values`,
// one text for the page's one script element.
struct PageScript {
  const Template& script;
  std::span<const std::string_view> values;
};
std::string fill_page_script(const Template& script, std::span<const std::string_view> values);
inline std::string fill_page_script(const Template& script, std::initializer_list<std::string_view> values) {
  return fill_page_script(script, std::span<const std::string_view>(values.begin(), values.size()));
}

// For HTML text and quoted attribute values: & < > " ' become entities.
std::string escape_html(std::string_view text);
void append_escaped_html(std::string& out, std::string_view text);

// For a double-quoted string literal in a script inside a page: backslash,
// double quote, LF and CR get backslash escapes and "<" becomes \u003c, so
// no value can close the script element.
std::string escape_js_string(std::string_view text);

enum class Language { english, japanese };

// The user's preferred UI language name (e.g. "ja_JP.UTF-8"); empty if unknown.
using UiLanguageSource = std::string (*)();

// A lang query decides alone ("ja"/"jp" Japanese, anything else English);
// then the settings language ("ja"/"jp"/"en"); then the system's UI language,
// `ui_language` or else the locale variables, read once per process.
Language choose_language(const std::optional<std::string>& query, const std::optional<std::string>& settings,
                         UiLanguageSource ui_language = nullptr);

// `url` + "?lang=ja" or "?lang=en" when a lang query was given.
std::string append_lang_query(std::string_view url, const std::optional<std::string>& lang);

// The whole document around a filled page; `escaped_title` is HTML already.
std::string render_page_shell(std::string_view escaped_title, std::string_view body);
// The same, built directly into `out` from the page's template and values.
void render_page_shell_into(std::string& out, std::string_view escaped_title, const Template& page,
                            std::span<const std::string_view> values);
// The same with the page's placeholder `script_slot` taking `script`, filled
// straight into `out` (`values[script_slot]` is not read): the page script,
// the largest part of most pages, is copied once per render.
void render_page_shell_into(std::string& out, std::string_view escaped_title, const Template& page,
                            std::span<const std::string_view> values, std::size_t script_slot,
                            const PageScript& script);

// The application stylesheet, as the shell inlines it.
std::string_view stylesheet();

// An embedded template file under assets/templates/; a missing one is a
// build fault and stops the program.
std::string_view template_file(std::string_view name);

http::Response no_store_html_response(std::string document);
http::Response html_response(std::string document);
http::Response immutable_asset_response(std::string_view content_type, std::string_view bytes);
http::Response font_asset_response(std::string_view bytes);

}  // namespace velto::pages
