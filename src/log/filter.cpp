/*
 * Turns directive text into a list holding one entry per target, then judges records against that
 * list. Both parse and from_environment build it through set, whose replacement of equal targets
 * means a later piece of the text overrides an earlier one. Since targets are unique, allows can
 * never meet two matching directives of equal length.
 */
#include "log/filter.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace velto::log {
namespace {

// Some level, none for "off", or no parse.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  std::string l = ascii_lower(text);
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn") return Level::warn;
  if (l == "error") return Level::error;
  // An engaged outer optional around an empty level; returning plain nullopt here would make "off"
  // look like a failed parse.
  if (l == "off") return std::optional<Level>{};
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    // Advanced before any continue, so the loop ends; empty pieces, as in "info,,", are skipped.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // Level names win over targets: a bare "debug" sets the level for the empty target.
      if (auto level = parse_level(piece)) {
        filter.set({"", *level});
      } else if (valid_target(piece)) {
        filter.set({std::string(piece), Level::trace});  // a bare target allows everything
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = trim(piece.substr(0, eq));
    auto level = parse_level(trim(piece.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    filter.set({std::string(target), *level});
  }
  return filter;
}

LevelFilter LevelFilter::from_environment(const char* value) {
  std::optional<LevelFilter> parsed;
  // An empty value parses to no directives, so it skips the defaults and leaves only "velto=info".
  if (value && is_valid_utf8(value)) parsed = parse(value);
  LevelFilter filter = parsed ? std::move(*parsed) : [] {
    LevelFilter f;
    f.set({std::string(app), Level::info});
    f.set({std::string(http_request), Level::info});
    f.set({std::string(http_rejection), Level::trace});
    return f;
  }();
  // "velto=debug" becomes info here, while "velto::web=debug" keeps its level, being a longer
  // target.
  filter.set({std::string(app), Level::info});
  return filter;
}

void LevelFilter::set(Directive directive) {
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  if (same != directives_.end()) {
    *same = std::move(directive);
  } else {
    directives_.push_back(std::move(directive));
  }
}

bool LevelFilter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The prefix is plain text, not whole "::" segments: "velto" also matches "velto2".
    if (target.starts_with(d.target) && (!best || d.target.size() > best->target.size())) best = &d;
  }
  return best && best->level && level >= *best->level;
}

}  // namespace velto::log
