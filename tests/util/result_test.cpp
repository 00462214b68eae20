/*
 * Pins how failures travel through Result and what an Error tells about them. parse_positive makes
 * an error, doubled passes it on as it is, and checked puts a message of its own above it, with
 * the first error kept as the cause. The remaining tests cover the kinds given to system errors
 * and a kind set by hand.
 */
#include "util/result.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return fail("not positive: {}", v);
    return v;
}

Result<int> doubled(int v) {
    // On failure KTRY returns the error from doubled at once, so the multiplication is reached
    // only with a positive value.
    int x = KTRY(parse_positive(v));
    return x * 2;
}

Status checked(int v) {
    // Only success matters here; the parsed number is dropped.
    KTRY_CTX(parse_positive(v), "Cannot check");
    return ok();
}

TEST(Result, KtryPropagatesValuesAndErrors) {
    EXPECT_EQ(doubled(4).value(), 8);
    auto bad = doubled(-1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().top_message(), "not positive: -1");
    // KTRY adds no layer, so the error still has no cause.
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

TEST(Result, KindsOfTheSystemsFailures) {
    EXPECT_EQ(kind_of_errno(ENOENT), ErrorKind::NotFound);
    // A path that leads through a regular file names nothing, so this counts as not found too.
    EXPECT_EQ(kind_of_errno(ENOTDIR), ErrorKind::NotFound);
    EXPECT_EQ(kind_of_errno(EIO), ErrorKind::Io);
    EXPECT_EQ(kind_of_errno(EACCES), ErrorKind::Io);
    EXPECT_EQ(kind_of(std::make_error_code(std::errc::no_such_file_or_directory)), ErrorKind::NotFound);
    // The same number in the system category must give the same kind as the generic code above.
    EXPECT_EQ(kind_of(std::error_code(ENOENT, std::system_category())), ErrorKind::NotFound);
    EXPECT_EQ(kind_of(std::make_error_code(std::errc::io_error)), ErrorKind::Io);

    // The failures made from an errno: the system's text (with its number, or
    // alone) and the kind the errno tells.
    struct Case {
        Error error;
        ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {os_error(ENOENT), ErrorKind::NotFound, "No such file or directory (os error 2)"},
        {os_error(ENOTDIR), ErrorKind::NotFound, "Not a directory (os error 20)"},
        {os_error(EIO), ErrorKind::Io, "Input/output error (os error 5)"},
        {errno_error(ENOENT), ErrorKind::NotFound, "No such file or directory"},
        {errno_error(EACCES), ErrorKind::Io, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.cause(), nullptr);
    }
}

TEST(Result, AKindOfItsOwnOverACause) {
    // The outer kind stands on its own: the Io of the cause does not replace Refused.
    const Error e(ErrorKind::Refused, "Cannot use the folder", Error(ErrorKind::Io, "Input/output error"));
    EXPECT_TRUE(e.is(ErrorKind::Refused));
    EXPECT_EQ(e.chain(), "Cannot use the folder: Input/output error");
    EXPECT_EQ(e.coded(), nullptr);
}

}  // namespace
}  // namespace korvel
