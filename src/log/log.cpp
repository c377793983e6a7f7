#include "log/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace velto::log {
namespace {

struct Config {
  Sink sink;
  Filter filter;
};

// Every emit reads the configuration: an atomic snapshot keeps that off any
// mutex, and the sink never runs under a lock. Writers are rare.
std::atomic<std::shared_ptr<const Config>> config{std::make_shared<const Config>()};
std::mutex writer_mutex;

std::shared_ptr<const Config> current() { return config.load(std::memory_order_acquire); }

}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(writer_mutex);
  auto old = current();
  config.store(std::make_shared<const Config>(Config{std::move(sink), old->filter}), std::memory_order_release);
}

void set_filter(Filter filter) {
  std::lock_guard lock(writer_mutex);
  auto old = current();
  config.store(std::make_shared<const Config>(Config{old->sink, std::move(filter)}), std::memory_order_release);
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
