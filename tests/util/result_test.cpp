#include "util/result.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return fail("not positive: {}", v);
    return v;
}

Result<int> doubled(int v) {
    int x = KTRY(parse_positive(v));
    return x * 2;
}

Status checked(int v) {
    KTRY_CTX(parse_positive(v), "Cannot check");
    return ok();
}

TEST(Result, KtryPropagatesValuesAndErrors) {
    EXPECT_EQ(doubled(4).value(), 8);
    auto bad = doubled(-1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().top_message(), "not positive: -1");
    EXPECT_EQ(bad.error().cause(), nullptr);
}

TEST(Result, ContextKeepsCauseOutOfTopMessage) {
    auto bad = checked(0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().top_message(), "Cannot check");
    ASSERT_NE(bad.error().cause(), nullptr);
    EXPECT_EQ(bad.error().cause()->top_message(), "not positive: 0");
    EXPECT_EQ(bad.error().chain(), "Cannot check: not positive: 0");
    EXPECT_TRUE(checked(3).has_value());
}

}  // namespace
}  // namespace korvel
