/*
 * Turns embedded templates into finished HTML responses. A Template cuts its text into literal
 * pieces and slots once, and each fill appends pieces and values in order; the page shell goes
 * around the result, and a response helper adds the content type and cache headers. Values are
 * inserted as they are, so callers must escape them for HTML or for a script string first. The
 * shell, the common script, the stylesheet view and the system language are function-local
 * statics, set at first use and only read afterwards.
 */
#include "pages/toolkit.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "assets/embedded.hpp"
#include "platform/ui_language.hpp"

namespace velto::pages {

namespace {

// The shell split around the title and the body, with the stylesheet
// already in place. Built once.
struct Shell {
  std::string head;    // up to the title
  std::string middle;  // from the title's end to the body
  std::string tail;    // after the body
};

// shell.html must hold all three markers, with the title before the body, because the middle part
// is cut as the span between those two.
const Shell& shell() {
  static const Shell parts = [] {
    std::string text(template_file("shell.html"));
    std::string_view css = stylesheet();
    const std::string style_line = "__STYLE__\n";
    auto at = text.find(style_line);
    std::string inserted(css);
    // The marker's own line feed is replaced along with it, so the CSS has to end in one to keep
    // the next shell line separate.
    if (inserted.empty() || inserted.back() != '\n') inserted += '\n';
    text.replace(at, style_line.size(), inserted);
    Shell s;
    auto title = text.find("__TITLE__");
    auto body = text.find("__BODY__\n");
    s.head = text.substr(0, title);
    // 9 is the length of "__TITLE__" and also of "__BODY__" with its line feed.
    s.middle = text.substr(title + 9, body - title - 9);
    s.tail = text.substr(body + 9);  // after "__BODY__\n"
    return s;
  }();
  return parts;
}

}  // namespace

// The pieces are views into `text`, so the text must outlive the template; the placeholder names
// are needed only during construction. For "a__X__b" with the placeholder "__X__" the pieces are
// {"a", 0} and {"b", npos}, and literal_size_ is 2.
Template::Template(std::string_view text, std::span<const std::string_view> placeholders)
    : placeholder_count_(placeholders.size()) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i + 1 < text.size()) {
    // Names are compared only where "__" begins, so a placeholder without that prefix is never
    // found.
    if (text[i] != '_' || text[i + 1] != '_') {
      ++i;
      continue;
    }
    std::size_t slot = npos;
    // The first match in list order wins: if one name is a prefix of another, the longer one must
    // be listed first.
    for (std::size_t k = 0; k < placeholders.size(); ++k) {
      if (!placeholders[k].empty() && text.substr(i).starts_with(placeholders[k])) {
        slot = k;
        break;
      }
    }
    if (slot == npos) {
      // An unknown name stays in the literal. Moving on by a single byte still finds "__X__"
      // inside "___X__", where it begins at the second underscore.
      ++i;
      continue;
    }
    pieces_.push_back({text.substr(start, i - start), slot});
    literal_size_ += i - start;
    i += placeholders[slot].size();
    start = i;
  }
  // The tail is added even when it is empty, so the last piece never has a slot.
  pieces_.push_back({text.substr(start), npos});
  literal_size_ += text.size() - start;
}

// A slot beyond the end of `values` writes nothing, so a list that is too short drops those
// placeholders silently. The sizes are summed first so that `out` grows at most once.
void Template::fill_into(std::string& out, std::span<const std::string_view> values) const {
  std::size_t size = literal_size_;
  for (const auto& p : pieces_) {
    if (p.slot != npos && p.slot < values.size()) size += values[p.slot].size();
  }
  out.reserve(out.size() + size);
  for (const auto& p : pieces_) {
    out.append(p.literal);
    if (p.slot != npos && p.slot < values.size()) out.append(values[p.slot]);
  }
}

std::string Template::fill(std::span<const std::string_view> values) const {
  std::string out;
  fill_into(out, values);
  return out;
}

std::string fill_template(std::string_view text, std::span<const FillPair> pairs) {
  std::vector<std::string_view> names;
  std::vector<std::string_view> values;
  names.reserve(pairs.size());
  values.reserve(pairs.size());
  for (const auto& p : pairs) {
    names.push_back(p.placeholder);
    values.push_back(p.value);
  }
  // The temporary template views `text`, which stays alive until fill has returned a string of its
  // own.
  return Template(text, names).fill(values);
}

// The page "<a>\n  __F__\n</a>\n" with the fragment "x\n\ny" gives "<a>\n  x\n\n  y\n</a>\n":
// empty lines get no indent, and the last line gets a line feed even if the fragment lacks one.
std::string insert_fragment(std::string_view page, std::string_view placeholder, std::string_view fragment,
                            std::initializer_list<FillPair> pairs) {
  // Only the first occurrence is examined and replaced.
  const auto at = page.find(placeholder);
  const auto line_start = at == std::string_view::npos ? at : page.rfind('\n', at) + 1;  // npos + 1 is 0
  const auto line_end = at == std::string_view::npos ? at : page.find('\n', at);
  // Only spaces may stand before the placeholder, and a line feed must follow it directly; a tab,
  // a trailing space or an unterminated last line ends the program.
  if (at == std::string_view::npos || line_end == std::string_view::npos ||
      page.substr(line_start, at - line_start).find_first_not_of(' ') != std::string_view::npos ||
      line_end != at + placeholder.size()) {
    std::fprintf(stderr, "velto: template has no line %.*s\n", static_cast<int>(placeholder.size()),
                 placeholder.data());
    std::abort();
  }
  const std::string_view indent = page.substr(line_start, at - line_start);
  const std::string filled = fill_template(fragment, std::span<const FillPair>(pairs.begin(), pairs.size()));
  std::string out(page.substr(0, line_start));
  std::string_view rest = filled;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.empty()) out += indent;
    out += line;
    out += '\n';
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  out += page.substr(line_end + 1);
  return out;
}

namespace {

std::string_view common_script() {
  static const std::string_view common = template_file("common.js");
  return common;
}

// A close upper bound of the filled script: most values occur once.
std::size_t page_script_size(const PageScript& s) {
  std::size_t size = common_script().size() + 1 + s.script.literal_size();
  for (auto v : s.values) size += v.size();
  return size;
}

void append_page_script(std::string& out, const PageScript& s) {
  out.reserve(out.size() + page_script_size(s));
  out += common_script();
  out += '\n';
  s.script.fill_into(out, s.values);
}

}  // namespace

std::string fill_page_script(const Template& script, std::span<const std::string_view> values) {
  std::string out;
  append_page_script(out, {script, values});
  return out;
}

// Text between special characters is copied as one run from `start`: "a<b" appends "a", then
// "&lt;", and the final append adds "b".
void append_escaped_html(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      default: continue;
    }
    out.append(text.substr(start, i - start));
    out.append(entity);
    start = i + 1;
  }
  out.append(text.substr(start));
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_html(out, text);
  return out;
}

// Multi-byte UTF-8 passes through unchanged, because its bytes never equal these ASCII characters.
// A single quote is not escaped, so the result fits double-quoted literals only.
std::string escape_js_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\u003c"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

Language ui_language_of(std::string name) {
  // The cast is needed because tolower is undefined for negative char values, which non-ASCII
  // bytes can be.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only the first two letters count, so "ja_JP.UTF-8" and "JA" both give Japanese; an empty name
  // gives English.
  if (name.size() >= 2 && (name.starts_with("ja") || name.starts_with("jp"))) return Language::japanese;
  return Language::english;
}

// The locale variables are read once per process: they do not change while
// it runs, and a getenv per request would race a library's setenv.
Language system_ui_language() {
  static const Language language = ui_language_of(platform::preferred_ui_language());
  return language;
}

}  // namespace

Language choose_language(const std::optional<std::string>& query, const std::optional<std::string>& settings,
                         UiLanguageSource ui_language) {
  // The match is exact here, unlike in ui_language_of: a query of "JA" gives English.
  auto japanese = [](std::string_view v) { return v == "ja" || v == "jp"; };
  if (query) return japanese(*query) ? Language::japanese : Language::english;
  if (settings) {
    if (japanese(*settings)) return Language::japanese;
    // Any other settings value falls through to the system language, whereas an unknown query has
    // already settled on English above.
    if (*settings == "en") return Language::english;
  }
  return ui_language ? ui_language_of(ui_language()) : system_ui_language();
}

// The suffix starts a new query, so `url` must not have one yet. Just two fixed suffixes exist, so
// no text from the request's query reaches the url.
std::string append_lang_query(std::string_view url, const std::optional<std::string>& lang) {
  std::string out(url);
  if (lang) out += (*lang == "ja" || *lang == "jp") ? "?lang=ja" : "?lang=en";
  return out;
}

std::string render_page_shell(std::string_view escaped_title, std::string_view body) {
  const Shell& s = shell();
  std::string out;
  out.reserve(s.head.size() + escaped_title.size() + s.middle.size() + body.size() + 1 + s.tail.size());
  out += s.head;
  out += escaped_title;
  out += s.middle;
  out += body;
  // The shell's body marker gave up its line feed, so one is put back unless the body brings its
  // own.
  if (body.empty() || body.back() != '\n') out += '\n';
  out += s.tail;
  return out;
}

namespace {

// The shell around whatever `fill_body` writes; `body_size` is a close
// upper bound of it, so the document is allocated once.
template <class FillBody>
void shell_around(std::string& out, std::string_view escaped_title, std::size_t body_size, FillBody&& fill_body) {
  const Shell& s = shell();
  out.reserve(out.size() + s.head.size() + escaped_title.size() + s.middle.size() + body_size + 1 + s.tail.size());
  out += s.head;
  out += escaped_title;
  out += s.middle;
  fill_body(out);
  // This reads the last byte of the whole output, whether the body or the shell wrote it.
  if (out.back() != '\n') out += '\n';
  out += s.tail;
}

}  // namespace

void render_page_shell_into(std::string& out, std::string_view escaped_title, const Template& page,
                            std::span<const std::string_view> values) {
  std::size_t size = page.literal_size();
  for (auto v : values) size += v.size();  // a close upper bound: most occur once
  shell_around(out, escaped_title, size, [&](std::string& o) { page.fill_into(o, values); });
}

void render_page_shell_into(std::string& out, std::string_view escaped_title, const Template& page,
                            std::span<const std::string_view> values, std::size_t script_slot,
                            const PageScript& script) {
  std::size_t size = page.literal_size() + page_script_size(script);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The value in the script slot is never written, so it is not counted; page_script_size has
    // already added the script.
    if (i != script_slot) size += values[i].size();
  }
  shell_around(out, escaped_title, size, [&](std::string& o) {
    page.fill_into(o, values, script_slot, [&](std::string& into) { append_page_script(into, script); });
  });
}

std::string_view stylesheet() {
  static const std::string_view css = template_file("app.css");
  return css;
}

std::string_view template_file(std::string_view name) {
  std::string path = "templates/";
  path += name;
  auto bytes = assets::find(path);
  if (!bytes) {
    std::fprintf(stderr, "velto: embedded file %s is missing\n", path.c_str());
    std::abort();
  }
  return *bytes;
}

namespace {

http::Response html(std::string document) {
  return http::Response::with_body(200, "text/html; charset=utf-8", http::Body(std::move(document)));
}

}  // namespace

http::Response no_store_html_response(std::string document) {
  auto r = html(std::move(document));
  r.headers.add("cache-control", "no-store, no-cache, must-revalidate, max-age=0");
  r.headers.add("pragma", "no-cache");
  return r;
}

http::Response html_response(std::string document) { return html(std::move(document)); }

http::Response immutable_asset_response(std::string_view content_type, std::string_view bytes) {
  auto r = http::Response::with_body(200, content_type, http::Body::borrowed(bytes));
  // 31536000 seconds are 365 days, and immutable lets a browser skip revalidation in that time, so
  // changed bytes need a new URL to be seen.
  r.headers.add("cache-control", "public, max-age=31536000, immutable");
  return r;
}

http::Response font_asset_response(std::string_view bytes) {
  return immutable_asset_response("font/ttf", bytes);
}

}  // namespace velto::pages
