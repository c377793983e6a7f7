// Structured log events: level, target, message and key=value fields.
//
// Emitting is cheap when nobody listens: `enabled` is checked first, and the
// event is only built for an installed sink. The application installs the
// file writer and the filter at start-up; tests install a capturing sink.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::log {

enum class Level { trace, debug, info, warn, error };

// Targets used by the system.
inline constexpr std::string_view app = "velto";
inline constexpr std::string_view web = "velto::web";
inline constexpr std::string_view signaling = "velto::signaling";
inline constexpr std::string_view network = "velto::network";
inline constexpr std::string_view mdns = "velto::mdns";

// Targets of the HTTP layer's own records. They lie outside "velto" on
// purpose: the filter always holds "velto=info", which would otherwise hide
// the trace-level refusals.
inline constexpr std::string_view http_request = "http::request";
inline constexpr std::string_view http_rejection = "http::rejection";

// A text field is written quoted and escaped (name="value"); a shown field
// unquoted (status=404). Either way the file line escapes every control
// character and replaces the value of any "key=" parameter (log/redact.hpp).
struct Field {
  enum class Kind { text, shown };
  std::string key;
  std::string value;
  Kind kind = Kind::text;
};

inline Field shown(std::string key, std::string value) { return {std::move(key), std::move(value), Field::Kind::shown}; }

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

using Sink = std::function<void(const Event&)>;
using Filter = std::function<bool(Level, std::string_view target)>;

// Replaces the sink (none: events are dropped) and the filter (none: every
// event passes). Not meant to race with emit; set them before serving.
void set_sink(Sink sink);
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::trace, target, message, f);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::debug, target, message, f);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::info, target, message, f);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::warn, target, message, f);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::error, target, message, f);
}

}  // namespace velto::log
