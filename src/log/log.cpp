#include "log/log.hpp"

#include <memory>
#include <mutex>

namespace velto::log {
namespace {

struct Config {
  Sink sink;
  Filter filter;
};

// Readers take a snapshot of the shared pointer, so emit never holds the
// lock while the sink runs.
std::mutex config_mutex;
std::shared_ptr<const Config> config = std::make_shared<Config>();

std::shared_ptr<const Config> current() {
  std::lock_guard lock(config_mutex);
  return config;
}

}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(config_mutex);
  config = std::make_shared<Config>(Config{std::move(sink), config->filter});
}

void set_filter(Filter filter) {
  std::lock_guard lock(config_mutex);
  config = std::make_shared<Config>(Config{config->sink, std::move(filter)});
}

bool enabled(Level level, std::string_view target) {
  auto c = current();
  return c->sink && (!c->filter || c->filter(level, target));
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  auto c = current();
  if (!c->sink || (c->filter && !c->filter(level, target))) return;
  c->sink(Event{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

}  // namespace velto::log
