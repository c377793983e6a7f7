// Log filter directives: "target=level" or a bare level, comma-separated.
// A record passes when the directive with the longest target that is a
// prefix of the record's target allows its level; no such directive: dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace velto::log {

// Name of the environment variable that may replace the default filter.
inline constexpr const char* filter_variable = "VELTO_LOG";

struct Directive {
  std::string target;         // empty: every target
  std::optional<Level> level; // none: off
};

class LevelFilter {
 public:
  // None when any directive does not parse.
  static std::optional<LevelFilter> parse(std::string_view text);
  // The default, for the variable's value (unset: none). An unset, invalid
  // or non-UTF-8 value gives the default directives; "velto=info" is then
  // added in every case, replacing a directive for "velto".
  static LevelFilter from_environment(const char* value);

  bool allows(Level level, std::string_view target) const;
  void set(Directive directive);  // replaces a directive with the same target

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

}  // namespace velto::log
