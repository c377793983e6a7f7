// The shape every store of the system shares: one record behind a shared
// pointer, read as a snapshot, changed in writer turns.
//
// Readers copy the pointer under a short lock and never wait for a write.
// A change is one writer turn: writers queue, each edits a copy of the
// record as the previous writer left it and says, with its answer, whether
// to write the copy or keep the record as it is. A written copy goes to the
// persist callback first (the file) and into memory only once that
// succeeded, so a failed write leaves file and memory as they were. A
// writer that leaves by an exception breaks the store for good.
//
//   auto answer = store.change(
//       [&](Settings& copy) { copy.language = "ja"; return write(true); },
//       [&](const Settings& next) { return save_file(path, next); });
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "common/guarded.hpp"

namespace velto {

// What an edit of a copy decides: its answer, and whether to write the copy.
template <class Answer = void>
struct Verdict {
  using answer_type = Answer;
  Answer answer;
  bool write;
};
template <>
struct Verdict<void> {
  using answer_type = void;
  bool write;
};

template <class Answer>
Verdict<Answer> write(Answer answer) {
  return {std::move(answer), true};
}
template <class Answer>
Verdict<Answer> keep(Answer answer) {
  return {std::move(answer), false};
}
inline Verdict<> write() { return {true}; }
inline Verdict<> keep() { return {false}; }

template <class Record>
class RecordStore {
 public:
  RecordStore(std::string poisoned_message, Record initial)
      : writer_(poisoned_message),
        current_(poisoned_message, std::make_shared<const Record>(std::move(initial))) {}

  // The record itself, shared and immutable: for readers of a few fields.
  Result<std::shared_ptr<const Record>> view() {
    auto current = current_.lock();
    if (!current) return std::unexpected(current.error());
    return **current;
  }

  // A copy of the record, made after the lock is released.
  Result<Record> snapshot() {
    auto record = view();
    if (!record) return std::unexpected(std::move(record.error()));
    return **record;
  }

  // One writer turn: `edit(Record&)` changes a copy and returns a Verdict;
  // on `write`, `persist(const Record&)` stores the copy (a Result<void>)
  // before it takes the record's place. Answers the verdict's answer.
  template <class Edit, class Persist>
  auto change(Edit&& edit, Persist&& persist)
      -> Result<typename std::invoke_result_t<Edit&, Record&>::answer_type> {
    auto turn = writer_.lock();
    if (!turn) return std::unexpected(turn.error());
    auto record = view();
    if (!record) return std::unexpected(std::move(record.error()));
    Record copy = **record;
    auto verdict = edit(copy);
    if (verdict.write) {
      if (auto stored = persist(std::as_const(copy)); !stored) {
        return std::unexpected(std::move(stored.error()));
      }
      if (auto replaced = replace(std::move(copy)); !replaced) return std::unexpected(replaced.error());
    }
    if constexpr (std::is_void_v<typename decltype(verdict)::answer_type>) {
      return {};
    } else {
      return std::move(verdict.answer);
    }
  }

 private:
  Result<void> replace(Record next) {
    auto shared = std::make_shared<const Record>(std::move(next));
    auto current = current_.lock();
    if (!current) return std::unexpected(current.error());
    std::swap(**current, shared);  // the old record is released after the lock
    return {};
  }

  Guarded<std::monostate> writer_;                   // one writer turn at a time
  Guarded<std::shared_ptr<const Record>> current_;  // held only to copy or swap
};

}  // namespace velto
