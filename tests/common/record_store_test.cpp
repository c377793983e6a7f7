/*
 * Checks how a record store changes its record: an edit works on a copy, the copy is handed to a
 * write callback, and memory takes it over once that callback succeeds. The edit ends with write
 * or keep, which decides whether the callback runs and may carry an answer back to the caller. A
 * fake file logs the values it was given, so the tests can compare what was persisted with what
 * readers see. Failures, concurrent writers and exceptions are tried against the same rule.
 */
#include "common/record_store.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

struct Counter {
  int value = 0;
  std::vector<std::string> notes;
};

// Stands in for the file: what was persisted, and whether the next write fails.
struct FakeFile {
  // Values in the order they were persisted; a failed write adds none.
  std::vector<int> written;
  bool fail_next = false;

  Result<void> operator()(const Counter& record) {
    // exchange clears the flag as it reads it, so one write fails and the next goes through.
    if (std::exchange(fail_next, false)) return fail("disk full");
    written.push_back(record.value);
    return {};
  }
};

class RecordStoreTest : public ::testing::Test {
 protected:
  RecordStore<Counter> store{"counter store mutex poisoned", Counter{1, {"start"}}};
  FakeFile file;

  auto persist() {
    // Captures the fixture, not a copy of file, so writes from several changes gather in one log.
    return [this](const Counter& record) { return file(record); };
  }
};

TEST_F(RecordStoreTest, AWrittenCopyGoesToTheFileFirstAndThenIntoMemory) {
  auto answer = store.change(
      [](Counter& copy) {
        copy.value += 1;
        copy.notes.push_back("bumped");
        // The answer is separate from the record: value goes from 1 to 2, the file gets 2 and the
        // caller gets 20.
        return write(copy.value * 10);
      },
      [&](const Counter& next) {
        // Reading from inside the write has to work: a snapshot that waited for the writer's turn
        // would hang here.
        EXPECT_EQ(store.snapshot().value().value, 1);  // memory still holds the old record
        return file(next);
      });
  EXPECT_EQ(answer.value(), 20);
  EXPECT_EQ(file.written, std::vector<int>{2});
  auto now = store.snapshot().value();
  EXPECT_EQ(now.value, 2);
  EXPECT_EQ(now.notes, (std::vector<std::string>{"start", "bumped"}));
}

TEST_F(RecordStoreTest, KeepAnswersWithoutWritingAndDropsTheEditedCopy) {
  auto answer = store.change(
      [](Counter& copy) {
        copy.value = 99;
        return keep(std::string("unchanged"));
      },
      persist());
  EXPECT_EQ(answer.value(), "unchanged");
  EXPECT_TRUE(file.written.empty());
  EXPECT_EQ(store.snapshot().value().value, 1);
  // Without an answer, too.
  ASSERT_TRUE(store.change([](Counter&) { return keep(); }, persist()));
  EXPECT_TRUE(file.written.empty());
}

TEST_F(RecordStoreTest, AFailedWriteChangesNothingAndTheNextWriterStartsFromTheOldRecord) {
  file.fail_next = true;
  auto failed = store.change(
      [](Counter& copy) {
        copy.value = 5;
        return write();
      },
      persist());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(store.snapshot().value().value, 1);
  auto next = store.change(
      [](Counter& copy) {
        // Sees 1, not the 5 of the failed edit, so the file then gets 2.
        int seen = copy.value;
        copy.value += 1;
        return write(seen);
      },
      persist());
  EXPECT_EQ(next.value(), 1);
  EXPECT_EQ(file.written, std::vector<int>{2});
}

TEST_F(RecordStoreTest, AViewTakenBeforeAWriteKeepsTheRecordItSaw) {
  auto before = store.view().value();
  ASSERT_TRUE(store.change(
      [](Counter& copy) {
        copy.value = 7;
        return write();
      },
      persist()));
  EXPECT_EQ(before->value, 1);
  // A write puts a new record in place instead of altering the one that before points to.
  EXPECT_EQ(store.view().value()->value, 7);
}

TEST_F(RecordStoreTest, ConcurrentWritersEachSeeThePreviousWritersRecord) {
  constexpr int writers = 8, turns = 50;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < turns; ++i) {
        // A failed ASSERT leaves just this lambda, so it ends one thread and the others go on.
        ASSERT_TRUE(store.change(
            [](Counter& copy) {
              copy.value += 1;
              return write();
            },
            persist()));
      }
    });
  }
  for (auto& t : threads) t.join();
  // 1 + 8 * 50 = 401. The log must run 2, 3, up to 401 without gap or repeat. FakeFile has no lock
  // of its own, so it also relies on the store to run one write at a time.
  EXPECT_EQ(store.snapshot().value().value, 1 + writers * turns);
  ASSERT_EQ(file.written.size(), static_cast<std::size_t>(writers * turns));
  for (std::size_t i = 0; i < file.written.size(); ++i) EXPECT_EQ(file.written[i], 2 + int(i));
}

TEST_F(RecordStoreTest, AnEditOrWriteThatThrowsBreaksTheStoreForGood) {
  // Each round takes a new store, since the one before is broken by then.
  for (bool in_write : {false, true}) {
    SCOPED_TRACE(in_write ? "in the write" : "in the edit");
    RecordStore<Counter> broken{"counter store mutex poisoned", Counter{}};
    EXPECT_THROW((void)broken.change(
                     [&](Counter& copy) {
                       if (!in_write) throw std::runtime_error("edit failed");
                       copy.value = 3;
                       return write();
                     },
                     [](const Counter&) -> Result<void> { throw std::runtime_error("write failed"); }),
                 std::runtime_error);
    // This edit and write would both succeed; the refusal comes from the earlier exception alone.
    auto refused = broken.change([](Counter&) { return write(); }, persist());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "counter store mutex poisoned");
    EXPECT_EQ(broken.snapshot().value().value, 0);  // readers still see the last good record
  }
}

}  // namespace
}  // namespace velto
