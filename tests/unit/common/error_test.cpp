/*
 * Checks that wrapping an error puts a new message in front and keeps the earlier error as its
 * cause, so that text and kind can be read along the chain, and that a Result carries either a
 * value or such an error.
 */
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
    // Adding context builds a new error; the one it was called on keeps its own text and gains no
    // cause.
    EXPECT_EQ(inner.text(), "access denied");
    EXPECT_EQ(inner.cause(), nullptr);
}

TEST(Error, KindIsTheNearestOneAlongTheChain) {
    const Error plain("x");
    EXPECT_EQ(plain.kind(), ErrorKind::unspecified);
    const Error refused(ErrorKind::credential_refused, "refused");
    // Neither context call sets a kind, so the lookup passes both and stops at the innermost
    // error.
    EXPECT_EQ(refused.context("health check").context("connect").kind(), ErrorKind::credential_refused);
    // An outer kind of its own wins over the cause's.
    const Error outer(ErrorKind::invalid_pairing_code, "outer", refused);
    EXPECT_EQ(outer.kind(), ErrorKind::invalid_pairing_code);
    EXPECT_EQ(outer.text(), "outer: refused");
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
