#include "log/log.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace velto::log {
namespace {

struct Config {
  Sink sink;
  Flush flush;
  Filter filter;
};

// Every emit reads the configuration: an atomic snapshot keeps that off any
// mutex, and the sink never runs under a lock. Writers are rare, so each
// thread keeps its own copy of the snapshot and takes a new one only when
// the generation has moved: the check per emit is one load of a counter
// that is never written on the request road (loading the atomic snapshot
// itself takes a lock bit and a count on one cache line shared by all).
std::atomic<std::shared_ptr<const Config>> config{std::make_shared<const Config>()};
std::atomic<std::uint64_t> generation{1};
std::mutex writer_mutex;

std::shared_ptr<const Config> latest() { return config.load(std::memory_order_acquire); }

void publish(Config next) {
  config.store(std::make_shared<const Config>(std::move(next)), std::memory_order_release);
  generation.fetch_add(1, std::memory_order_release);
}

const std::shared_ptr<const Config>& current() {
  thread_local std::shared_ptr<const Config> snapshot;
  thread_local std::uint64_t seen = 0;
  const std::uint64_t now = generation.load(std::memory_order_acquire);
  if (now != seen) {
    snapshot = latest();
    seen = now;
  }
  return snapshot;
}

}  // namespace

void set_sink(Sink sink, Flush flush) {
  std::lock_guard lock(writer_mutex);
  auto old = latest();
  publish(Config{std::move(sink), std::move(flush), old->filter});
}

void set_filter(Filter filter) {
  std::lock_guard lock(writer_mutex);
  auto old = latest();
  publish(Config{old->sink, old->flush, std::move(filter)});
}

bool enabled(Level level, std::string_view target) {
  const Config& c = *current();
  return c.sink && (!c.filter || c.filter(level, target));
}

namespace {

void deliver(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
             bool limited) {
  // Held for the call: the sink may itself log, and so renew the snapshot.
  const std::shared_ptr<const Config> c = current();
  if (!c->sink || (c->filter && !c->filter(level, target))) return;
  c->sink(Event{level, std::string(target), std::string(message), std::vector<Field>(fields), limited});
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  deliver(level, target, message, fields, false);
}

void emit_limited(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields) {
  deliver(level, target, message, fields, true);
}

void flush() {
  const std::shared_ptr<const Config> c = current();
  if (c->flush) c->flush();
}

}  // namespace velto::log
