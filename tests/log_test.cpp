/*
 * Checks the log helpers: Redact keeps at most four leading characters followed by "***",
 * RedactURL masks only the token query value, FormatDuration prints unit letters, and Quote
 * escapes like a %q verb.
 */
#include "log.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(Log, RedactShowsFourCharactersAtMost) {
    // Inputs of four characters or fewer are hidden completely; only longer ones show their first
    // four.
    EXPECT_EQ(Redact(""), "***");
    EXPECT_EQ(Redact("abcd"), "***");
    EXPECT_EQ(Redact("abcde"), "abcd***");
    EXPECT_EQ(Redact("0123456789abcdef"), "0123***");
    // The limit counts characters, not bytes: four two-byte sequences (8 bytes) stay whole before
    // "***".
    EXPECT_EQ(Redact("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x"), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9***");
}

TEST(Log, RedactURLMasksTheTokenQuery) {
    EXPECT_EQ(RedactURL("wss://h/ws/r1/?token=secrettoken"), "wss://h/ws/r1/?token=secr***");
    EXPECT_EQ(RedactURL("ws://h/ws?token=abc"), "ws://h/ws?token=***");
    // Only the token parameter's value is masked; parameters before and after it are kept as they
    // are.
    EXPECT_EQ(RedactURL("ws://h/ws?a=1&token=secrettoken&b=2"), "ws://h/ws?a=1&token=secr***&b=2");
    EXPECT_EQ(RedactURL("ws://h/ws"), "ws://h/ws");
    // "token=" inside the path is not a query parameter, so nothing is masked.
    EXPECT_EQ(RedactURL("ws://h/mytoken=abcdefgh"), "ws://h/mytoken=abcdefgh");
}

TEST(Log, DurationsPrintWithUnitLetters) {
    using namespace std::chrono;
    EXPECT_EQ(FormatDuration(seconds(4)), "4s");
    EXPECT_EQ(FormatDuration(seconds(30)), "30s");
    EXPECT_EQ(FormatDuration(milliseconds(31500)), "31.5s");
    // 61250 ms = 1 minute + 1.25 seconds, so minutes are shown and the seconds keep their
    // fraction.
    EXPECT_EQ(FormatDuration(milliseconds(61250)), "1m1.25s");
    EXPECT_EQ(FormatDuration(seconds(3600)), "1h0m0s");
    EXPECT_EQ(FormatDuration(milliseconds(150)), "150ms");
    // Zero prints as "0s", not "0ms".
    EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
}

TEST(Log, QuoteEscapesLikePercentQ) {
    EXPECT_EQ(Quote("punch_x"), "\"punch_x\"");
    EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
    // Control bytes and invalid UTF-8 bytes become \x escapes with two lowercase hex digits.
    EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
    // A valid multi-byte UTF-8 sequence is printed as it is, not escaped.
    EXPECT_EQ(Quote("\xE2\x80\x94"), "\"\xE2\x80\x94\"");
}

}  // namespace
}  // namespace launcher
