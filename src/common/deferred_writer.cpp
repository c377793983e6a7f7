#include "common/deferred_writer.hpp"

#include <utility>

namespace velto {

DeferredWriter::DeferredWriter(std::chrono::milliseconds interval, WriteUnsaved write_unsaved)
    : interval_(interval), write_unsaved_(std::move(write_unsaved)) {}

DeferredWriter::~DeferredWriter() { stop(); }

void DeferredWriter::defer(std::string_view kind, Failure on_failure) {
  std::lock_guard lock(mutex_);
  reports_.insert_or_assign(std::string(kind), std::move(on_failure));
  unsaved_ = true;
  scheduled_ = true;
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
  wake_.notify_all();
}

void DeferredWriter::saved() {
  std::lock_guard lock(mutex_);
  unsaved_ = false;
  scheduled_ = false;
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

void DeferredWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || scheduled_; });
    if (stopping_) return;
    while (!stopping_ && std::chrono::steady_clock::now() < last_write_ + interval_) {
      wake_.wait_until(lock, last_write_ + interval_);
    }
    if (stopping_) return;
    if (!scheduled_) continue;  // a save of the whole record came first
    scheduled_ = false;
    last_write_ = std::chrono::steady_clock::now();  // a failed try waits its turn too
    lock.unlock();
    // Tried again with the next deferred change or the flush, not in a loop.
    if (auto written = write_unsaved_(); !written) report(written.error());
    lock.lock();
  }
}

}  // namespace velto
