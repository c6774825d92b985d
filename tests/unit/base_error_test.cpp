/*
 * Checks that withContext hands back what its callable returns and turns an exception into an
 * Error reading context, colon, original message. The cases go on to nested wrapping, a context
 * built on demand, and the choice of exception type to catch.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/error.h"

namespace zaro {
namespace {

TEST(WithContext, ReturnsTheCallsValueAndRunsVoidCalls) {
    EXPECT_EQ(withContext("read", [] { return std::string("text"); }), "text");
    int ran = 0;
    withContext("run", [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    // A reference comes back as the same object, not a copy.
    std::string held = "x";
    // The explicit return type matters: without it the lambda would deduce std::string and return
    // a copy, which could not bind to ref.
    std::string& ref = withContext("ref", [&]() -> std::string& { return held; });
    EXPECT_EQ(&ref, &held);
}

TEST(WithContext, WrapsTheCauseAndKeepsTheChain) {
    try {
        // The inner call throws "inner: root cause" and the outer call wraps that again, so each
        // layer adds one prefix and one cause link.
        withContext("outer", [] { withContext("inner", [] { throw Error("root cause"); }); });
        FAIL() << "nothing thrown";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "outer: inner: root cause");
        ASSERT_NE(e.cause(), nullptr);
        EXPECT_EQ(e.cause()->message(), "inner: root cause");
        ASSERT_NE(e.cause()->cause(), nullptr);
        EXPECT_EQ(e.cause()->cause()->message(), "root cause");
    }
}

TEST(WithContext, BuildsALazyContextOnlyOnFailure) {
    int built = 0;
    auto context = [&] {
        ++built;
        return std::string("mkdir /x");
    };
    withContext(context, [] {});
    EXPECT_EQ(built, 0);
    try {
        withContext(context, [] { throw std::runtime_error("no space"); });
        FAIL() << "nothing thrown";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "mkdir /x: no space");
    }
    // The count covers both calls: none from the successful one, one from the failing one.
    EXPECT_EQ(built, 1);
}

TEST(WithContext, CatchesOnlyTheNamedType) {
    // Standard exceptions get context by default; withContext<Error> lets them through as they are.
    EXPECT_THROW(withContext("ctx", [] { throw std::out_of_range("range"); }), Error);
    EXPECT_THROW(withContext<Error>("ctx", [] { throw std::out_of_range("range"); }), std::out_of_range);
    try {
        withContext<Error>("ctx", [] { throw Error("e"); });
        FAIL() << "nothing thrown";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "ctx: e");
    }
}

}  // namespace
}  // namespace zaro
