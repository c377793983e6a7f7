#include "common/deferred_writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(DeferredRetryDelay, DoublesFromTheIntervalUpToTheLongest) {
  struct Case {
    std::chrono::milliseconds interval;
    unsigned failures;
    std::chrono::milliseconds longest, expected;
  };
  for (const auto& c : {Case{1000ms, 0, 60s, 1000ms}, Case{1000ms, 1, 60s, 2000ms}, Case{1000ms, 3, 60s, 8000ms},
                        Case{1000ms, 5, 60s, 32000ms}, Case{1000ms, 6, 60s, 60s},
                        // Days of failures neither overflow nor wait longer.
                        Case{1000ms, 100000, 60s, 60s}, Case{1ms, 64, 60s, 60s}}) {
    EXPECT_EQ(deferred_retry_delay(c.interval, c.failures, c.longest), c.expected)
        << c.interval.count() << " ms, " << c.failures << " failures";
  }
}

// Stands in for the record's file: fails a number of tries, then takes the
// record and tells the writer so, as a store's write does.
struct FlakyFile {
  std::mutex mutex;
  std::condition_variable changed;
  int failing = 0;  // tries still to fail; negative: every one
  int tries = 0;
  int written = 0;
  std::vector<std::string> reports;
  DeferredWriter* writer = nullptr;

  Result<void> write() {
    {
      std::lock_guard lock(mutex);
      ++tries;
      changed.notify_all();
      if (failing != 0) {
        if (failing > 0) --failing;
        return std::unexpected(Error("No space left on device").context("failed to write /home/pc/profiles.json"));
      }
    }
    // Saved before the write is counted: whoever waits for the count finds it so.
    writer->saved();
    std::lock_guard lock(mutex);
    ++written;
    changed.notify_all();
    return {};
  }

  DeferredWriter::Failure reporter() {
    return [this](const Error& error) {
      std::lock_guard lock(mutex);
      reports.push_back(error.to_string());
      changed.notify_all();
    };
  }

  template <class Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 120s, done);  // only a guard against hanging
  }
};

TEST(DeferredWriter, AFailedWriteIsTriedAgainByItselfAndEveryFailureIsReportedUntilOneSucceeds) {
  FlakyFile file;
  file.failing = 3;
  DeferredWriter writer(1ms, [&] { return file.write(); }, 8ms);
  file.writer = &writer;
  writer.defer("filters", file.reporter());
  // No further change and no flush: the timer alone brings the tries.
  ASSERT_TRUE(file.wait([&] { return file.written == 1; }));
  std::lock_guard lock(file.mutex);
  EXPECT_EQ(file.tries, 4);
  EXPECT_EQ(file.reports, std::vector<std::string>(3, "failed to write /home/pc/profiles.json: No space left on device"));
  EXPECT_FALSE(writer.unsaved());
}

// A try that is a long wait away does not hold up the end: stop returns,
// and the change is still unsaved for the owner's last write.
TEST(DeferredWriter, StopEndsTheRetriesAndLeavesTheChangeForTheOwner) {
  FlakyFile file;
  file.failing = -1;
  DeferredWriter writer(1h, [&] { return file.write(); });
  file.writer = &writer;
  writer.defer("filters", file.reporter());  // the first write of all is not held back
  ASSERT_TRUE(file.wait([&] { return file.reports.size() == 1; }));
  writer.stop();
  EXPECT_TRUE(writer.unsaved());
  std::lock_guard lock(file.mutex);
  EXPECT_EQ(file.tries, 1);
}

}  // namespace
}  // namespace velto
