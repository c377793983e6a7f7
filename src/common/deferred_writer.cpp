/*
 * Runs one thread that writes deferred changes through the owner's callback and spaces the tries
 * by next_try. defer marks work and wakes the thread, run makes the write, and the owner's call to
 * saved clears the marks, the failure count and the callbacks. These are shared under mutex_,
 * which is released around the write and the reports.
 */
#include "common/deferred_writer.hpp"

#include <algorithm>
#include <utility>

namespace velto {

std::chrono::milliseconds deferred_retry_delay(std::chrono::milliseconds interval, unsigned failures,
                                               std::chrono::milliseconds longest) {
  auto delay = interval;
  // With 1 s and a limit of 60 s, three failures give 8 s, and six give 64 s, cut to 60. Doubling
  // ends at the limit, so a long run of failures cannot overflow.
  for (unsigned i = 0; i < failures && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

DeferredWriter::DeferredWriter(std::chrono::milliseconds interval, WriteUnsaved write_unsaved,
                               std::chrono::milliseconds longest_retry)
    : interval_(interval), longest_retry_(std::max(interval, longest_retry)), write_unsaved_(std::move(write_unsaved)) {}

DeferredWriter::~DeferredWriter() { stop(); }

void DeferredWriter::defer(std::string_view kind, Failure on_failure) {
  std::lock_guard lock(mutex_);
  reports_.insert_or_assign(std::string(kind), std::move(on_failure));
  unsaved_ = true;
  scheduled_ = true;
  // After stop no thread is started, and the change just stays unsaved.
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
  wake_.notify_all();
}

void DeferredWriter::saved() {
  std::lock_guard lock(mutex_);
  unsaved_ = false;
  scheduled_ = false;
  failures_ = 0;
  reports_.clear();
  last_write_ = std::chrono::steady_clock::now();
}

bool DeferredWriter::unsaved() const {
  std::lock_guard lock(mutex_);
  return unsaved_;
}

void DeferredWriter::report(const Error& error) const {
  std::map<std::string, Failure, std::less<>> reports;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the callbacks run without the lock and may call defer.
    reports = reports_;
  }
  for (const auto& [kind, each] : reports) {
    if (each) each(error);
  }
}

void DeferredWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::chrono::steady_clock::time_point DeferredWriter::next_try() const {
  return last_write_ + deferred_retry_delay(interval_, failures_, longest_retry_);
}

void DeferredWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || scheduled_; });
    if (stopping_) return;
    // New changes do not hurry a retry: a failing disk costs one try per
    // wait, whatever the clients send meanwhile.
    while (!stopping_ && std::chrono::steady_clock::now() < next_try()) wake_.wait_until(lock, next_try());
    if (stopping_) return;
    if (!scheduled_) continue;  // a save of the whole record came first
    // Cleared before unlocking, so that a defer during the write can set it again.
    scheduled_ = false;
    last_write_ = std::chrono::steady_clock::now();  // a failed try waits its turn too
    lock.unlock();
    // The callback calls saved, which takes mutex_ and would deadlock if it were held here.
    auto written = write_unsaved_();
    lock.lock();
    if (written) continue;
    // Still unsaved unless a save came meanwhile: try again, later each time.
    ++failures_;
    if (unsaved_) scheduled_ = true;
    lock.unlock();
    report(written.error());
    lock.lock();
  }
}

}  // namespace velto
