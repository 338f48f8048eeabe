#include <set>

#include <gtest/gtest.h>

#include "platform/random.hpp"

namespace corvane::platform {
namespace {

TEST(Random, UuidV4HasVersionVariantAndIsUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, RangesStayInBounds) {
  for (int i = 0; i < 1000; ++i) {
    const auto v = random_between(3, 7);
    EXPECT_GE(v, 3u);
    EXPECT_LE(v, 7u);
    const double u = random_unit();
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

}  // namespace
}  // namespace corvane::platform
