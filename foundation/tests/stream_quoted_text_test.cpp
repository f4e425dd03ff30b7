/*
 * Checks the conversions between values and text: quoting and unquoting strings, reading a quoted
 * string from a stream, recognising identifiers, and parsing and printing 64-bit integers. Tables
 * of cases fix the exact output, status and number of characters consumed, including for malformed
 * input. Random round trips then show that each pair of functions undoes the other. The stream
 * tests use the in-memory test devices, passing the bytes of an output device to an input device
 * of the same mode.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "foundation/stream/number_text.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/tests/stream_test_devices.h"

namespace {

// Passes the length explicitly, so a zero byte inside the string would show in a comparison
// instead of cutting the text short.
std::string Str(const CZORString& s) {
    return std::string(static_cast<const char*>(s), s.GetLength());
}

TEST(StreamQuotedString, QuotesEveryAwkwardByteAndDecodesBack) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    // Comma, double quote and single quote become \c, \q and \', and bytes without a short form
    // become three octal digits: 0xFF is 3*64 + 7*8 + 7, hence \377.
    const Case cases[] = {
        {"a,b", "\"a\\cb\""},  {"", "\"\""},          {"\t\n\r\"'\\", "\"\\t\\n\\r\\q\\'\\\\\""},
        {"\x01", "\"\\001\""}, {"\xFF", "\"\\377\""}, {"\x7F x", "\"\\177 x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(Str(QuoteString(c.text.c_str())), c.quoted);
        EXPECT_EQ(Str(UnquoteString(c.quoted.c_str())), c.text);
    }
    // A null text quotes like an empty one, as a pair of quotes.
    EXPECT_EQ(Str(QuoteString(nullptr)), "\"\"");

    // Every byte value survives quoting, and the quoted form holds no raw quote,
    // comma, line break or non-printable byte inside.
    std::string all;
    for (int b = 1; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    std::string quoted = Str(QuoteString(all.c_str()));
    // The bounds leave out the first and last character, which are the enclosing quotes.
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(quoted[i]);
        EXPECT_TRUE(c >= 0x20 && c <= 0x7E && c != '"' && c != ',') << i;
    }
    EXPECT_EQ(Str(UnquoteString(quoted.c_str())), all);
}

TEST(StreamQuotedString, UnquoteOfOddInput) {
    struct Case {
        const char* quoted;
        std::string text;
    };
    // In the last case the digits are not checked to be octal: 'z' - '0' is 74, and 9 << 6 | 74 <<
    // 3 | 74 is 602, whose low byte 90 is 'Z'.
    const Case cases[] = {
        {"", ""},
        {"\"", ""},
        {"\"\"", ""},
        {"\"\\x\"", "x"},
        {"\"\\000a\"", "a"}, // a decoded NUL is dropped
        {"\"\\12\"", "12"},  // digit too near the end stays itself
        {"\"ab\\\"", "ab"},  // a trailing backslash escapes nothing
        {"xaby", "ab"},      // first and last byte dropped whatever they are
        {"\"\\9zz\"", std::string(1, static_cast<char>((9 << 6 | 74 << 3 | 74) & 0xFF))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(Str(UnquoteString(c.quoted)), c.text);
    }
    EXPECT_EQ(Str(UnquoteString(nullptr)), "");
}

TEST(StreamQuotedString, ReadQuotedStringFromAStream) {
    TestInStream in(2, "  \"hi\",");
    // A limit of -1 means no limit. Blanks before the opening quote are skipped, and reading stops
    // right after the closing quote, so the comma is still there for the next read.
    EXPECT_EQ(Str(ReadQuotedString(in, -1)), "hi");
    char c = 0;
    EXPECT_EQ(in.ReadByte(&c), 0);
    EXPECT_EQ(c, ',');

    TestInStream limited(2, "\"abc\"");
    // The limit counts the opening quote. The three bytes collected then go through the same rule
    // as in unquoting, which drops the first and the last, leaving only a.
    EXPECT_EQ(Str(ReadQuotedString(limited, 3)), "a"); // collected quote, a, b

    // The search for an opening quote runs to the end of the data and gives an empty string.
    TestInStream noQuote(2, "abc");
    EXPECT_EQ(Str(ReadQuotedString(noQuote, -1)), "");
    EXPECT_TRUE(noQuote.AtEnd());

    TestInStream cut(2, "\"abc"); // unterminated: the last byte read is dropped
    EXPECT_EQ(Str(ReadQuotedString(cut, -1)), "ab");

    TestInStream failed(2, "\"abc\"");
    // The device could still deliver the text; the failed state alone makes the result empty.
    failed.SetState(CZorStream::StateFailed);
    EXPECT_EQ(Str(ReadQuotedString(failed, -1)), "");

    // A memory stream reports only a short read when it runs empty.
    CPieceTableStream mem;
    // The x ahead of the quote is skipped. With no closing quote the collected text is \"q\\cz,
    // its last byte z is dropped, and \\c decodes to a comma. The reader has to stop on the short
    // read, since no end bit will be set.
    mem.WriteString("x\"q\\cz");
    EXPECT_EQ(Str(ReadQuotedString(mem, 100)), "q,");
    EXPECT_EQ(mem.GetLength(), 0u);
}

TEST(StreamQuotedString, QuotedTextRoundTripsThroughEveryEncoding) {
    std::mt19937 rng(3);
    for (int mode : {0, 1, 2}) {
        for (int i = 0; i < 200; ++i) {
            std::string text;
            // Lengths run from 0 to 39 and bytes from 1 to 255; zero is left out because it would
            // end the C string given to QuoteString.
            for (int n = rng() % 40; n > 0; --n)
                text.push_back(static_cast<char>(1 + rng() % 255));
            TestOutStream out(mode);
            out.WriteInt(i);
            out.WriteString(QuoteString(text.c_str()));
            // This number directly follows the closing quote, so reading one byte too many or too
            // few would spoil it.
            out.WriteInt(-i);
            TestInStream in(mode, out.bytes);
            std::int32_t v = 0;
            ASSERT_EQ(in.ReadInt(&v), 0);
            ASSERT_EQ(Str(ReadQuotedString(in, -1)), text);
            ASSERT_EQ(in.ReadInt(&v), 0);
            ASSERT_EQ(v, -i);
        }
    }
}

// A digit is accepted after the first character but not as the first. Null, empty and a letter
// outside ASCII are refused.
TEST(StreamQuotedString, IsIdentifier) {
    EXPECT_TRUE(IsIdentifier("_a1"));
    EXPECT_TRUE(IsIdentifier("Z"));
    EXPECT_FALSE(IsIdentifier("1a"));
    EXPECT_FALSE(IsIdentifier("a-b"));
    EXPECT_FALSE(IsIdentifier(""));
    EXPECT_FALSE(IsIdentifier(nullptr));
    EXPECT_FALSE(IsIdentifier("a\xE9"));
}

TEST(StreamNumberText, StrToInt64) {
    struct Case {
        const char* text;
        int base;
        std::int64_t value;
        int status;
        int consumed;
    };
    // Out of range gives status 34 and the nearest limit, yet the remaining digits are still
    // consumed, as the 23 nines show. Base 0 takes the radix from the prefix: 0x1F is 31 and 017
    // is octal 15. Without any digit, as in a lone 0x or minus, the value is 0 and nothing is
    // consumed, not even the prefix.
    const Case cases[] = {
        {"9223372036854775807", 10, INT64_MAX, 0, 19},
        {"9223372036854775808", 10, INT64_MAX, 34, 19},
        {"-9223372036854775808", 10, INT64_MIN, 0, 20},
        {"-9223372036854775809", 10, INT64_MIN, 34, 20},
        {"99999999999999999999999x", 10, INT64_MAX, 34, 23},
        {"0x1F", 0, 31, 0, 4},
        {"0X1f", 16, 31, 0, 4},
        {"1f", 16, 31, 0, 2},
        {"017", 0, 15, 0, 3},
        {"  +42z", 10, 42, 0, 5},
        {"zz", 36, 35 * 36 + 35, 0, 2},
        {"abc", 10, 0, 0, 0},
        {"0x", 0, 0, 0, 0},
        {"-", 10, 0, 0, 0},
        {"", 10, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at 7, a value no case expects, so the cases giving 0 prove that the result was
        // written.
        std::int64_t v = 7;
        char* end = nullptr;
        EXPECT_EQ(StrToInt64(c.text, &end, c.base, &v), c.status);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(end - c.text, c.consumed);
    }
}

TEST(StreamNumberText, StrToUInt64) {
    std::uint64_t v = 0;
    // A minus sign is accepted and wraps modulo 2^64, with status 0. The overflow further down
    // stores the same value, so only its status 34 tells the two apart.
    EXPECT_EQ(StrToUInt64("-1", nullptr, 10, &v), 0);
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_EQ(StrToUInt64("18446744073709551615", nullptr, 10, &v), 0);
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_EQ(StrToUInt64("18446744073709551616", nullptr, 10, &v), 34);
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_EQ(StrToUInt64("ffffffffffffffff", nullptr, 16, &v), 0);
    EXPECT_EQ(v, UINT64_MAX);
}

TEST(StreamNumberText, UInt64ToStrAndInt64ToStr) {
    // Radix 2 needs the most room: 64 digits and the terminator, 65 bytes.
    char buf[70];
    EXPECT_EQ(UInt64ToStr(16, buf, 255, sizeof buf, false), 0);
    EXPECT_STREQ(buf, "ff");
    EXPECT_EQ(UInt64ToStr(10, buf, 0, sizeof buf, false), 0);
    EXPECT_STREQ(buf, "0");
    // The size includes the terminator: 10 needs 3 bytes and fails with 34, while 9 fits in 2.
    EXPECT_EQ(UInt64ToStr(10, buf, 10, 2, false), 34);
    EXPECT_EQ(UInt64ToStr(10, buf, 9, 2, false), 0);
    EXPECT_STREQ(buf, "9");
    EXPECT_EQ(UInt64ToStr(10, buf, 9, 2, true), 34); // minus leaves no room for the digit
    EXPECT_EQ(UInt64ToStr(10, buf, 9, 1, false), 34);
    // Radixes just outside 2 to 36 are refused with 22.
    EXPECT_EQ(UInt64ToStr(1, buf, 9, sizeof buf, false), 22);
    EXPECT_EQ(UInt64ToStr(37, buf, 9, sizeof buf, false), 22);
    EXPECT_EQ(UInt64ToStr(2, buf, UINT64_MAX, sizeof buf, false), 0);
    EXPECT_EQ(std::string(buf), std::string(64, '1'));
    EXPECT_EQ(UInt64ToStr(36, buf, 35, sizeof buf, false), 0);
    EXPECT_STREQ(buf, "z");

    // A minus sign is written for radix 10. In radix 16 the same value prints as its unsigned
    // 64-bit pattern.
    EXPECT_EQ(Int64ToStr(-5, buf, sizeof buf, 10), 0);
    EXPECT_STREQ(buf, "-5");
    EXPECT_EQ(Int64ToStr(-5, buf, sizeof buf, 16), 0);
    EXPECT_STREQ(buf, "fffffffffffffffb");
    // The magnitude 2^63 has no positive int64_t counterpart, so simply negating the value would
    // overflow.
    EXPECT_EQ(Int64ToStr(INT64_MIN, buf, sizeof buf, 10), 0);
    EXPECT_STREQ(buf, "-9223372036854775808");

    // Text and back for random values in every radix.
    std::mt19937_64 rng(11);
    for (int i = 0; i < 2000; ++i) {
        std::int64_t value = static_cast<std::int64_t>(rng());
        // Cycles through 2 to 36. Negative values carry a sign only in radix 10, hence the signed
        // parser there and the unsigned one for the others.
        int radix = 2 + i % 35;
        ASSERT_EQ(Int64ToStr(value, buf, sizeof buf, radix), 0);
        if (radix == 10) {
            std::int64_t back = 0;
            ASSERT_EQ(StrToInt64(buf, nullptr, 10, &back), 0);
            ASSERT_EQ(back, value);
        } else {
            std::uint64_t back = 0;
            ASSERT_EQ(StrToUInt64(buf, nullptr, radix, &back), 0);
            ASSERT_EQ(back, static_cast<std::uint64_t>(value));
        }
    }
}

} // namespace
