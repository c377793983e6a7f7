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

#include "common/error.hpp"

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
  // Anyone on the LAN can cause it at will: the file keeps only a bounded
  // share of its kind (log/file_sink.hpp).
  bool limited = false;
};

using Sink = std::function<void(const Event&)>;
using Flush = std::function<void()>;
using Filter = std::function<bool(Level, std::string_view target)>;

// Replaces the sink (none: events are dropped), with what `flush` should
// call (none: nothing), and the filter (none: every event passes). Not
// meant to race with emit; set them before serving.
void set_sink(Sink sink, Flush flush = {});
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// For the records that a request without the administrator's session or the
// receiver key can cause, as often as it is sent: a refusal, a phone page's
// report, what a write of a device owner (whom anyone may make up) causes.
// The target and message name the kind; keep the message a constant.
void emit_limited(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {});

// Has the sink write what it holds back (the counts of suppressed records);
// called at shutdown.
void flush();

// Failure records: the outermost message, the step that failed, in
// `error`; where the reason matters, the innermost, the system's own words,
// in `cause`.
inline Field error_field(const Error& e) { return {"error", e.message()}; }
inline Field cause_field(const Error& e) { return {"cause", e.root_cause()}; }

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
