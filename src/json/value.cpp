/*
 * Establishes the canonical form of values: non-negative integers are unsigned, and object members
 * are sorted and unique, which find relies on for its binary search.
 */
#include "json/value.hpp"

#include <algorithm>

namespace velto::json {

Value::Value(std::int64_t i) {
  // One representation per integer lets equality work, since variants holding different
  // alternatives compare unequal.
  if (i >= 0) {
    data_ = static_cast<std::uint64_t>(i);
  } else {
    data_ = i;
  }
}

Value Value::object(std::vector<Member> members) {
  // Stable, so that among equal keys the later member stays last; then keep
  // the last of each run.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  Object unique;
  unique.reserve(members.size());
  for (auto& m : members) {
    // Equal keys are adjacent after sorting, so members a=1, b=2, a=3 become a=3, b=2.
    if (!unique.empty() && unique.back().first == m.first) {
      unique.back().second = std::move(m.second);
    } else {
      unique.push_back(std::move(m));
    }
  }
  return Value(ObjectTag{}, std::move(unique));
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& members = as_object();
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members.end() || it->first != key) return nullptr;
  return &it->second;
}

}  // namespace velto::json
