/*
 * Checks a Value built in code, not read from text: an object sorts its members and keeps one per
 * key, and the kind of a number follows from its C++ type and sign.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

namespace velto::json {
namespace {

TEST(ValueObject, KeepsKeysInByteOrderAndTheLastOfARepeatedKey) {
  Value v = Value::object({{"b", "0"}, {"a", 1}, {"B", 2}, {"a", 3}});
  const auto& members = v.as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "B");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[1].second, Value(3));
  EXPECT_EQ(members[2].first, "b");
  EXPECT_EQ(*v.find("a"), Value(3));
  EXPECT_EQ(v.find("c"), nullptr);
}

TEST(ValueNumbers, NonNegativeSignedIntegersAreHeldUnsigned) {
  EXPECT_EQ(Value(5).kind(), Value::Kind::unsigned_integer);
  EXPECT_EQ(Value(-5).kind(), Value::Kind::negative_integer);
  // A double stays floating even when it is whole.
  EXPECT_EQ(Value(5.0).kind(), Value::Kind::floating);
}

}  // namespace
}  // namespace velto::json
