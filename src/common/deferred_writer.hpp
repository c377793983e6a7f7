// The file of a record that may lag its memory for a moment: changes that
// are cheap to lose on a kill (counters, settings a client repeats) go
// into memory at once, and the file follows from a thread of its own, at
// most once per `interval` after the last write, so that a stream of such
// changes costs one write a second instead of one each. A save of the
// whole record by any other change takes them along (`saved`), and the
// owner writes what is left when it is released, after `stop`. A write
// that fails is tried again on its own, each wait twice the one before, up
// to `longest_retry`, until one succeeds: a full disk or a folder made
// read-only for a while loses nothing that memory holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"

namespace velto {

inline constexpr std::chrono::milliseconds deferred_longest_retry{60'000};

// The wait before the next try after `failures` failed tries in a row: the
// interval, doubled for each failure, at most `longest`.
std::chrono::milliseconds deferred_retry_delay(std::chrono::milliseconds interval, unsigned failures,
                                               std::chrono::milliseconds longest);

class DeferredWriter {
 public:
  using Failure = std::function<void(const Error&)>;
  // Writes the record when memory holds changes the file lacks; the owner's
  // writer turn, which calls `saved` once the file holds them.
  using WriteUnsaved = std::function<Result<void>()>;

  DeferredWriter(std::chrono::milliseconds interval, WriteUnsaved write_unsaved,
                 std::chrono::milliseconds longest_retry = deferred_longest_retry);
  ~DeferredWriter();  // stops
  DeferredWriter(const DeferredWriter&) = delete;
  DeferredWriter& operator=(const DeferredWriter&) = delete;

  // Memory holds a change the file lacks; every failed try of a deferred
  // write goes to the `on_failure` of every kind of change (`kind`) it
  // held, on the writer's thread, and the write is tried again later.
  void defer(std::string_view kind, Failure on_failure);
  // The file holds the whole record now.
  void saved();
  bool unsaved() const;
  // Ends the thread; what is still unsaved stays so, for the owner's last write.
  void stop();
  // Reports a failure to every kind of change still unsaved.
  void report(const Error& error) const;

 private:
  void run();

  std::chrono::steady_clock::time_point next_try() const;  // under mutex_

  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds longest_retry_;
  const WriteUnsaved write_unsaved_;
  mutable std::mutex mutex_;  // never held across a write
  std::condition_variable wake_;
  bool unsaved_ = false;    // memory holds deferred changes the file lacks
  bool scheduled_ = false;  // the thread has a write to make
  bool stopping_ = false;
  unsigned failures_ = 0;  // failed tries since the file last took the record
  // The first write of all is not held back.
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::time_point::min();
  std::map<std::string, Failure, std::less<>> reports_;  // per kind, until a save
  std::thread thread_;  // started by the first deferred change
};

}  // namespace velto
