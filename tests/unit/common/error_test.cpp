#include <gtest/gtest.h>

#include "common/error.hpp"

namespace orvik {

TEST(Error, TextJoinsChainOutermostFirst) {
    const Error inner("access denied");
    const Error mid = inner.context("保存配置失败");
    const Error outer = mid.context("outer");
    EXPECT_EQ(outer.message(), "outer");
    EXPECT_EQ(outer.text(), "outer: 保存配置失败: access denied");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "保存配置失败");
    EXPECT_EQ(inner.text(), "access denied");
    EXPECT_EQ(inner.cause(), nullptr);
}

TEST(Result, HoldsValueOrError) {
    Result<int> good = 7;
    Result<int> bad = Error("nope");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace orvik
