/*
 * Pins down how numbers cross the Zor streams in three forms: hex digits in mode 0, decimal text
 * in mode 1 and binary in mode 2. Values are written into an in-memory device whose bytes are
 * compared with fixed text, and those bytes then feed an input stream that must return the same
 * value and leave nothing over. Further tests cover token parsing, truncated input, size limits,
 * delimiters and clamping, and random values go through writer and reader in bulk. The ring buffer
 * is tested on its own at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/stream/zor_stream.h"
#include "foundation/tests/stream_test_devices.h"

namespace {

using std::int16_t;
using std::int32_t;
using std::int64_t;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;

// One table row. The calls are wrapped in std::function so that rows for different value types fit
// in one vector.
struct Vector {
    std::string name;
    int mode;
    bool nativeOrder;
    std::function<int(CZorOStream&)> write;
    std::string bytes;
    // Reads the value back from exactly these bytes; empty when the encoding cannot give it back.
    std::function<bool(CZorIStream&)> readBack;
};

// Callers name T explicitly, so a literal such as 0xA5 is converted to the type under test and the
// member pointers must match it. A null read pointer leaves readBack empty, which makes the row
// write-only.
template <typename T>
Vector Make(std::string name, int mode, T value, int (CZorOStream::*write)(T), int (CZorIStream::*read)(T*),
            std::string bytes, bool nativeOrder = false) {
    Vector v{std::move(name),  mode,   nativeOrder, [=](CZorOStream& s) { return (s.*write)(value); },
             std::move(bytes), nullptr};
    if (read)
        v.readBack = [=](CZorIStream& s) {
            T got{};
            if ((s.*read)(&got) != 0)
                return false;
            // Compares bits, not values: -0.0 == 0.0 would hide a lost sign, and a NaN is unequal
            // even to itself.
            return std::memcmp(&got, &value, sizeof(T)) == 0;
        };
    return v;
}

// Builds the string one byte at a time, because a string made from a plain literal would end at
// the first zero byte.
std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<Vector> Vectors() {
    using O = CZorOStream;
    using I = CZorIStream;
    // A float travels as a double in hex and binary, so 1.5f and 1.5 give the same 16 digits; in
    // text they differ, with 7 decimals against 15. The rows marked as native order expect the low
    // byte first and so suit a little-endian host, and the text row for char -100 needs plain char
    // to be signed.
    return {
        // Hex digits: upper case, most significant byte first, no separators.
        Make<bool>("hex bool", 0, true, &O::WriteBool, &I::ReadBool, "01"),
        Make<char>("hex char", 0, -1, &O::WriteChar, &I::ReadChar, "FF"),
        Make<unsigned char>("hex uchar", 0, 0xA5, &O::WriteUChar, &I::ReadUChar, "A5"),
        Make<int16_t>("hex short", 0, -2, &O::WriteShort, &I::ReadShort, "FFFE"),
        Make<uint16_t>("hex ushort", 0, 0xBEEF, &O::WriteUShort, &I::ReadUShort, "BEEF"),
        Make<int32_t>("hex int", 0, 0x12AB, &O::WriteInt, &I::ReadInt, "000012AB"),
        Make<uint32_t>("hex uint", 0, 0xDEADBEEF, &O::WriteUInt, &I::ReadUInt, "DEADBEEF"),
        Make<int64_t>("hex int64", 0, -2, &O::WriteInt64, &I::ReadInt64, "FFFFFFFFFFFFFFFE"),
        Make<uint64_t>("hex uint64", 0, 0x0123456789ABCDEFull, &O::WriteUInt64, &I::ReadUInt64,
                       "0123456789ABCDEF"),
        Make<float>("hex float", 0, 1.5f, &O::WriteFloat, &I::ReadFloat, "3FF8000000000000"),
        Make<double>("hex double", 0, 1.5, &O::WriteDouble, &I::ReadDouble, "3FF8000000000000"),
        Make<double>("hex -0", 0, -0.0, &O::WriteDouble, &I::ReadDouble, "8000000000000000"),
        Make<double>("hex NaN", 0, kNaN, &O::WriteDouble, &I::ReadDouble, "7FF8000000000000"),

        // Decimal text: every number framed by single blanks.
        Make<bool>("text bool", 1, true, &O::WriteBool, &I::ReadBool, " 1 "),
        Make<char>("text char", 1, -100, &O::WriteChar, &I::ReadChar, " -100 "),
        Make<unsigned char>("text uchar", 1, 200, &O::WriteUChar, &I::ReadUChar, " 200 "),
        Make<int16_t>("text short", 1, -32768, &O::WriteShort, &I::ReadShort, " -32768 "),
        Make<uint16_t>("text ushort", 1, 65535, &O::WriteUShort, &I::ReadUShort, " 65535 "),
        Make<int32_t>("text int", 1, INT32_MIN, &O::WriteInt, &I::ReadInt, " -2147483648 "),
        Make<uint32_t>("text uint", 1, UINT32_MAX, &O::WriteUInt, &I::ReadUInt, " 4294967295 "),
        Make<int64_t>("text int64", 1, INT64_MIN, &O::WriteInt64, &I::ReadInt64, " -9223372036854775808 "),
        Make<uint64_t>("text uint64", 1, UINT64_MAX, &O::WriteUInt64, &I::ReadUInt64,
                       " 18446744073709551615 "),
        Make<float>("text float", 1, 1.5f, &O::WriteFloat, &I::ReadFloat, " 1.5000000 "),
        Make<double>("text double", 1, -0.25, &O::WriteDouble, &I::ReadDouble, " -0.250000000000000 "),
        Make<double>("text -0", 1, -0.0, &O::WriteDouble, &I::ReadDouble, " -0.000000000000000 "),
        // NaN has no decimal token: it is written, but reads back as an empty token.
        Make<double>("text NaN", 1, kNaN, &O::WriteDouble, nullptr, " nan "),

        // Binary, most significant byte first.
        Make<bool>("bin bool", 2, true, &O::WriteBool, &I::ReadBool, Bytes({1})),
        Make<char>("bin char", 2, -1, &O::WriteChar, &I::ReadChar, Bytes({0xFF})),
        Make<unsigned char>("bin uchar", 2, 0x80, &O::WriteUChar, &I::ReadUChar, Bytes({0x80})),
        Make<int16_t>("bin short", 2, 0x0102, &O::WriteShort, &I::ReadShort, Bytes({1, 2})),
        Make<int16_t>("bin short native", 2, 0x0102, &O::WriteShort, &I::ReadShort, Bytes({2, 1}), true),
        Make<uint16_t>("bin ushort", 2, 0xFF00, &O::WriteUShort, &I::ReadUShort, Bytes({0xFF, 0})),
        Make<int32_t>("bin int", 2, -2, &O::WriteInt, &I::ReadInt, Bytes({0xFF, 0xFF, 0xFF, 0xFE})),
        Make<uint32_t>("bin uint", 2, 0x01020304, &O::WriteUInt, &I::ReadUInt, Bytes({1, 2, 3, 4})),
        Make<uint32_t>("bin uint native", 2, 0x01020304, &O::WriteUInt, &I::ReadUInt, Bytes({4, 3, 2, 1}),
                       true),
        Make<int64_t>("bin int64", 2, 0x0102030405060708ll, &O::WriteInt64, &I::ReadInt64,
                      Bytes({1, 2, 3, 4, 5, 6, 7, 8})),
        Make<uint64_t>("bin uint64", 2, 0x8000000000000001ull, &O::WriteUInt64, &I::ReadUInt64,
                       Bytes({0x80, 0, 0, 0, 0, 0, 0, 1})),
        Make<float>("bin float", 2, 1.5f, &O::WriteFloat, &I::ReadFloat,
                    Bytes({0x3F, 0xF8, 0, 0, 0, 0, 0, 0})),
        Make<double>("bin double", 2, -2.0, &O::WriteDouble, &I::ReadDouble,
                     Bytes({0xC0, 0, 0, 0, 0, 0, 0, 0})),
        Make<double>("bin -0", 2, -0.0, &O::WriteDouble, &I::ReadDouble, Bytes({0x80, 0, 0, 0, 0, 0, 0, 0})),
        Make<double>("bin NaN", 2, kNaN, &O::WriteDouble, &I::ReadDouble,
                     Bytes({0x7F, 0xF8, 0, 0, 0, 0, 0, 0})),
        // Modes other than 0 and 1 behave as binary.
        Make<int16_t>("mode 7 is binary", 7, 0x0102, &O::WriteShort, &I::ReadShort, Bytes({1, 2})),
    };
}

TEST(StreamEncoding, VectorsWriteInOneDeviceCallAndReadBack) {
    for (const Vector& v : Vectors()) {
        SCOPED_TRACE(v.name);
        TestOutStream out(v.mode, v.nativeOrder);
        EXPECT_EQ(v.write(out), 0);
        EXPECT_EQ(out.bytes, v.bytes);
        // Blanks, sign and digits must reach the device together, so even " -32768 " counts as one
        // write.
        EXPECT_EQ(out.writes, 1);
        if (!v.readBack)
            continue;
        TestInStream in(v.mode, v.bytes, v.nativeOrder);
        EXPECT_TRUE(v.readBack(in));
        EXPECT_EQ(in.Rest(), "");
        EXPECT_TRUE(in.IsGood());
    }
}

TEST(StreamEncoding, NibbleInEachMode) {
    TestOutStream hex(0), text(1), bin(2);
    // Hex keeps only the low four bits, so 0xAB becomes "B"; text and binary carry the whole byte,
    // 171.
    hex.WriteNibble(0xAB);
    text.WriteNibble(0xAB);
    bin.WriteNibble(0xAB);
    EXPECT_EQ(hex.bytes, "B");
    EXPECT_EQ(text.bytes, " 171 ");
    EXPECT_EQ(bin.bytes, "\xAB");

    TestInStream hexIn(0, "bZ");
    EXPECT_EQ(hexIn.ReadNibble(), 11);
    EXPECT_EQ(hexIn.ReadNibble(), -1); // not a hex digit
    // The 0 at end of data looks the same as a real digit 0, so the return value alone cannot tell
    // them apart.
    EXPECT_EQ(hexIn.ReadNibble(), 0);  // end of data
    TestInStream textIn(1, " 12 ");
    EXPECT_EQ(textIn.ReadNibble(), 12);
    TestInStream binIn(2, "\x05");
    EXPECT_EQ(binIn.ReadNibble(), 5);
    EXPECT_EQ(binIn.ReadNibble(), 0);
}

TEST(StreamEncoding, HexReaderAcceptsLowerCaseAndTreatsStrayCharactersAsAllOnes) {
    // Holds three values back to back: eight digits for an int, then two digits for each of two
    // bytes. A stray digit acts as -1: shifted up four bits and joined with 0 it gives 0xF0, while
    // in the low place it sets all eight bits.
    TestInStream in(0, "000012ab"
                       "G0"
                       "0G");
    int32_t v = 0;
    EXPECT_EQ(in.ReadInt(&v), 0);
    EXPECT_EQ(v, 0x12AB);
    unsigned char b = 0;
    EXPECT_EQ(in.ReadUChar(&b), 0);
    EXPECT_EQ(b, 0xF0); // bad high digit gives a high nibble of 15
    EXPECT_EQ(in.ReadUChar(&b), 0);
    EXPECT_EQ(b, 0xFF); // bad low digit spoils the whole byte
}

TEST(StreamEncoding, TextNumbersReadBackInOrderWithTheirByteCounts) {
    TestOutStream out(1);
    out.WriteInt(7);
    out.WriteInt(-3);
    EXPECT_EQ(out.bytes, " 7  -3 ");
    TestInStream in(1, out.bytes);
    int32_t v = 0;
    EXPECT_EQ(in.ReadInt(&v), 0);
    EXPECT_EQ(v, 7);
    // The count covers both framing blanks: blank, 7, blank is 3 bytes, and " -3 " is 4.
    EXPECT_EQ(in.GetLastCount(), 3);
    EXPECT_EQ(in.ReadInt(&v), 0);
    EXPECT_EQ(v, -3);
    EXPECT_EQ(in.GetLastCount(), 4);
}

struct TokenCase {
    const char* input;
    const char* token;
    const char* rest; // bytes left to read afterwards
};

TEST(StreamEncoding, DecimalTokenGrammar) {
    // The size 30 allows 29 bytes, skipped white space included. Of 33 digits, 29 form the token
    // and 4 stay; with five blanks in front only 24 digits fit, since 5 + 24 = 29. In an
    // unfinished exponent the letter and sign appear both in the token and in the bytes left to
    // read.
    const TokenCase cases[] = {
        {"12,5", "12", ",5"},
        {"12-3", "12", "-3"},        // a sign only leads a number or follows e
        {"1e+x", "1e+", "e+x"},      // letter and sign given back ahead of the ending byte
        {"1e+ y", "1e+", "e+y"},     // ... and a blank ending it is consumed
        {"1ex", "1e", "ex"},         //
        {"1e y", "1e", "e y"},       // after a bare letter even the blank goes back
        {"2.5e-3 z", "2.5e-3", "z"}, //
        {" \t\n-.5;", "-.5", ";"},   // leading white space is skipped
        {"abc", "", "abc"},          // no number: empty token, nothing consumed
        {"+", "+", ""},              // stops at end of data
        {"123456789012345678901234567890123", "12345678901234567890123456789", "0123"},
        {"     123456789012345678901234567890", "123456789012345678901234", "567890"},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.input);
        TestInStream in(1, c.input);
        char token[32];
        in.ReadNumberToken(token, 30);
        EXPECT_STREQ(token, c.token);
        std::string rest;
        char b;
        while (in.ReadByte(&b) == 0 && in.GetLastCount() == 1)
            rest.push_back(b);
        EXPECT_EQ(rest, c.rest);
    }
}

TEST(StreamEncoding, TextConversionsOfOddTokens) {
    TestInStream in(1, "1e+x");
    double d = 0;
    EXPECT_EQ(in.ReadDouble(&d), 0);
    // The incomplete exponent is ignored by the conversion, so the token "1e+" yields 1.
    EXPECT_EQ(d, 1.0);

    // 32-bit readers clamp at their limits, 64-bit ones report 34 and clamp.
    TestInStream big(1, " 3000000000  -3000000000  4294967296  -1  99999999999999999999 ");
    int32_t i = 0;
    uint32_t u = 0;
    int64_t l = 0;
    EXPECT_EQ(big.ReadInt(&i), 0);
    EXPECT_EQ(i, INT32_MAX);
    EXPECT_EQ(big.ReadInt(&i), 0);
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_EQ(big.ReadUInt(&u), 0);
    EXPECT_EQ(u, UINT32_MAX);
    EXPECT_EQ(big.ReadUInt(&u), 0);
    EXPECT_EQ(u, UINT32_MAX);
    EXPECT_EQ(big.ReadInt64(&l), 34);
    // The value is stored although the call reports an error, unlike a truncated read, which
    // leaves the variable as it was.
    EXPECT_EQ(l, INT64_MAX);

    // An empty token reads as 0 and succeeds.
    TestInStream none(1, "x");
    i = 5;
    EXPECT_EQ(none.ReadInt(&i), 0);
    EXPECT_EQ(i, 0);
}

TEST(StreamEncoding, LongDoubleTextSplitsIntoTwoTokens) {
    TestOutStream out(1);
    out.WriteDouble(123456789012345.0);
    EXPECT_EQ(out.bytes, " 123456789012345.000000000000000 ");
    TestInStream in(1, out.bytes);
    double first = 0, second = 0;
    EXPECT_EQ(in.ReadDouble(&first), 0);
    // A token read takes at most 29 bytes: the blank, 15 digits, the point and 12 decimals. The
    // last three zeros and the blank are left for this second read, which gives 0. One written
    // number thus costs two reads, and a reader expecting one per value would fall out of step.
    EXPECT_EQ(in.ReadDouble(&second), 0);
    EXPECT_EQ(first, 123456789012345.0);
    EXPECT_EQ(second, 0.0);
    EXPECT_EQ(in.Rest(), "");
}

TEST(StreamEncoding, HugeDoubleTextIsWrittenWhole) {
    TestOutStream out(1);
    out.WriteDouble(-std::numeric_limits<double>::max());
    // The largest double has 309 digits before the point, so the text is 328 bytes: two blanks,
    // sign, 309 digits, point and 15 decimals.
    ASSERT_GT(out.bytes.size(), 300u);
    EXPECT_EQ(out.bytes.substr(0, 5), " -179");
    EXPECT_EQ(out.bytes.substr(out.bytes.size() - 17), ".000000000000000 ");
}

// ---------------------------------------------------------------- failures

TEST(StreamEncoding, TruncatedValueIsGivenBackAndLeavesTheOutParameter) {
    struct Case {
        int mode;
        std::string bytes;
    };
    for (const Case& c : {Case{2, "\x01\x02\x03"}, Case{0, "000012"}}) {
        SCOPED_TRACE(c.mode);
        TestInStream in(c.mode, c.bytes);
        int32_t v = 42;
        EXPECT_NE(in.ReadInt(&v), 0);
        EXPECT_EQ(v, 42);
        EXPECT_EQ(in.GetLastCount(), 0);
        // End of data is reported although the given-back bytes can still be read, as the raw read
        // below shows. A loop on AtEnd alone would miss them.
        EXPECT_TRUE(in.AtEnd());
        char raw[16] = {};
        in.Read(raw, static_cast<int>(c.bytes.size()));
        EXPECT_EQ(in.GetLastCount(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(std::string(raw, c.bytes.size()), c.bytes);
    }
}

TEST(StreamEncoding, OversizedTypedTransfersAreRefusedOrCut) {
    TestInStream in(0, std::string(40, '0'));
    char buf[32];
    // Counts of 9 in hex and 17 or -1 in binary are refused with no input consumed, while the
    // writers below do not refuse: they cut 12 to 8 and 20 to 16.
    EXPECT_EQ(in.ReadHexBytes(buf, 9), -2);
    EXPECT_EQ(in.ReadBinaryBytes(buf, 17), -2);
    EXPECT_EQ(in.ReadBinaryBytes(buf, -1), -2);
    EXPECT_EQ(in.Rest().size(), 40u); // nothing was read
    EXPECT_EQ(in.ReadBinaryBytes(buf, 0), 0);
    EXPECT_EQ(in.GetLastCount(), 0);

    unsigned char value[20];
    for (int i = 0; i < 20; ++i)
        value[i] = static_cast<unsigned char>(i);
    TestOutStream hex(0), bin(2);
    hex.WriteHexBytes(value, 12);
    // The value counts as little-endian in memory, so after the cut byte 7 comes out first and
    // byte 0 last.
    EXPECT_EQ(hex.bytes, "0706050403020100");
    bin.WriteBinaryBytes(value, 20);
    EXPECT_EQ(bin.bytes.size(), 16u);
    EXPECT_EQ(bin.bytes[0], 15);
}

TEST(StreamEncoding, RawReadsTakeTheUngetBufferFirst) {
    TestInStream in(2, "ab");
    char c = 0, d = 0;
    EXPECT_EQ(in.Peek(&c), 0);
    // Peek leaves the byte for the next read and reports a count of 0, since nothing was consumed.
    EXPECT_EQ(in.GetLastCount(), 0);
    EXPECT_EQ(in.ReadByte(&d), 0);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(d, 'a');
    EXPECT_EQ(in.ReadHexDigit(), 11);
    EXPECT_EQ(in.ReadHexDigit(), 0); // the read failed
    EXPECT_NE(in.Peek(&c), 0);
    EXPECT_EQ(in.GetLastCount(), 0);

    TestInStream notHex(2, "g");
    EXPECT_EQ(notHex.ReadHexDigit(), -1);
}

TEST(StreamEncoding, ReadUntilStopsAtDelimiterNulOrSize) {
    // The explicit length 11 keeps the zero byte and what follows it in the input.
    TestInStream in(2, std::string("ab,cd\0ef;gh", 11));
    char buf[16];
    EXPECT_EQ(in.ReadUntil(buf, sizeof buf, ",;"), 0);
    EXPECT_STREQ(buf, "ab");
    // The delimiter is consumed but neither stored nor counted: the next read starts at 'c'.
    EXPECT_EQ(in.GetLastCount(), 2);
    EXPECT_EQ(in.ReadUntil(buf, sizeof buf, ",;"), 0);
    EXPECT_STREQ(buf, "cd");
    // Size 3 holds two characters and the terminator, so this read stops on size and leaves the
    // ';' in the stream.
    EXPECT_EQ(in.ReadUntil(buf, 3, ",;"), 0);
    EXPECT_STREQ(buf, "ef");
    EXPECT_EQ(in.ReadUntil(buf, 1, ",;"), 0); // room for the terminator only
    EXPECT_STREQ(buf, "");
    buf[0] = 'x';
    EXPECT_EQ(in.ReadUntil(buf, 0, ",;"), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(in.ReadUntil(buf, sizeof buf, ",;"), 0); // ';' then end of data
    // The ';' left over from "ef" ends this token at once, so "gh" has to wait for the next read.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(in.ReadUntil(buf, sizeof buf, ",;"), 0);
    EXPECT_STREQ(buf, "gh");
    EXPECT_TRUE(in.AtEnd());

    TestInStream nul(2, std::string("a\0b|c", 5));
    EXPECT_EQ(nul.ReadUntilChar(buf, sizeof buf, '|'), 0);
    EXPECT_EQ(nul.GetLastCount(), 3); // NUL does not stop it
    EXPECT_EQ(std::string(buf, 3), std::string("a\0b", 3));
}

TEST(StreamEncoding, ClampedReaders) {
    TestInStream in(2, Bytes({0, 5, 20}));
    unsigned char v = 0;
    // An out-of-range value is replaced by the nearer limit and reported as -1: 0 becomes 1, and
    // 20 becomes 10.
    EXPECT_EQ(in.ReadUCharInRange(&v, 1, 10), -1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(in.ReadUCharInRange(&v, 1, 10), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(in.ReadUCharInRange(&v, 1, 10), -1);
    EXPECT_EQ(v, 10);
    EXPECT_NE(in.ReadUCharInRange(&v, 1, 10), 0); // end of data
    // A failed read leaves v alone; this 10 is from the call before.
    EXPECT_EQ(v, 10);

    TestInStream signedIn(2, Bytes({0xFF, 0xFF, 0xFF, 0xFE}));
    int32_t i = 0;
    EXPECT_EQ(signedIn.ReadIntInRange(&i, -1, 1), -1); // -2 compares signed
    EXPECT_EQ(i, -1);

    TestOutStream out(2);
    out.WriteDouble(std::numeric_limits<double>::quiet_NaN());
    TestInStream nanIn(2, out.bytes);
    double d = 0;
    // A NaN compares false with both limits, so it passes through unclamped and counts as success.
    EXPECT_EQ(nanIn.ReadDoubleInRange(&d, 0.0, 1.0), 0);
    EXPECT_TRUE(std::isnan(d));
}

TEST(StreamEncoding, ValueReadersAndOperators) {
    TestOutStream out(1);
    out << 'A' << int32_t{-9} << uint32_t{9} << 0.5f << 2.25;
    EXPECT_EQ(out.bytes, " 65  -9  9  0.5000000  2.250000000000000 ");
    TestInStream in(1, out.bytes);
    char c = 0;
    int32_t i = 0;
    uint32_t u = 0;
    float f = 0;
    double d = 0;
    in >> c >> i >> u >> f >> d;
    EXPECT_EQ(c, 'A');
    EXPECT_EQ(i, -9);
    EXPECT_EQ(u, 9u);
    EXPECT_EQ(f, 0.5f);
    EXPECT_EQ(d, 2.25);

    TestInStream bin(2, Bytes({0xAB, 0xCD}));
    EXPECT_EQ(ReadU16FromStream(bin), 0xABCD);
    // The value readers return 0 at end of data, so a stored 0 looks the same.
    EXPECT_EQ(ReadU16FromStream(bin), 0); // end of data
    EXPECT_EQ(bin.ReadIntValue(), 0);
}

// ---------------------------------------------------------------- round trips

// Writes every value to a stream of the given mode, reads them all back, and
// compares the bits.
template <typename T, typename Gen>
void RoundTrip(int mode, int (CZorOStream::*write)(T), int (CZorIStream::*read)(T*), Gen gen) {
    std::vector<T> values;
    for (int i = 0; i < 10000; ++i)
        values.push_back(gen());
    TestOutStream out(mode);
    for (T v : values)
        ASSERT_EQ((out.*write)(v), 0);
    TestInStream in(mode, out.bytes);
    // The whole set is written before the first value is read, so a reader that takes one byte too
    // many or too few fails at the next value.
    for (T v : values) {
        T got{};
        ASSERT_EQ((in.*read)(&got), 0);
        ASSERT_EQ(std::memcmp(&got, &v, sizeof(T)), 0) << +v << " vs " << +got;
    }
    EXPECT_EQ(in.Rest(), "");
}

TEST(StreamEncoding, RandomIntegersRoundTripExactlyInEveryMode) {
    std::mt19937_64 rng(20240601);
    auto bits = [&] { return rng(); };
    using O = CZorOStream;
    using I = CZorIStream;
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        RoundTrip<char>(mode, &O::WriteChar, &I::ReadChar, [&] { return static_cast<char>(bits()); });
        RoundTrip<unsigned char>(mode, &O::WriteUChar, &I::ReadUChar,
                                 [&] { return static_cast<unsigned char>(bits()); });
        RoundTrip<int16_t>(mode, &O::WriteShort, &I::ReadShort, [&] { return static_cast<int16_t>(bits()); });
        RoundTrip<uint16_t>(mode, &O::WriteUShort, &I::ReadUShort,
                            [&] { return static_cast<uint16_t>(bits()); });
        RoundTrip<int32_t>(mode, &O::WriteInt, &I::ReadInt, [&] { return static_cast<int32_t>(bits()); });
        RoundTrip<uint32_t>(mode, &O::WriteUInt, &I::ReadUInt, [&] { return static_cast<uint32_t>(bits()); });
        RoundTrip<int64_t>(mode, &O::WriteInt64, &I::ReadInt64, [&] { return static_cast<int64_t>(bits()); });
        RoundTrip<uint64_t>(mode, &O::WriteUInt64, &I::ReadUInt64, [&] { return bits(); });
    }
}

TEST(StreamEncoding, RandomDoublesRoundTripBitExactInHexAndBinary) {
    std::mt19937_64 rng(77);
    auto anyDouble = [&] {
        uint64_t b = rng();
        double d;
        std::memcpy(&d, &b, sizeof d);
        return d; // every bit pattern, NaNs and infinities included
    };
    auto anyFloat = [&] {
        uint32_t b = static_cast<uint32_t>(rng());
        float f;
        std::memcpy(&f, &b, sizeof f);
        if (std::isnan(f)) {
            // Widening quietens a signalling NaN; quiet ones keep their bits.
            b |= 0x00400000u;
            std::memcpy(&f, &b, sizeof f);
        }
        return f;
    };
    // Mode 1 is left out because decimal text gives back neither NaNs nor every last bit.
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        RoundTrip<double>(mode, &CZorOStream::WriteDouble, &CZorIStream::ReadDouble, anyDouble);
        RoundTrip<float>(mode, &CZorOStream::WriteFloat, &CZorIStream::ReadFloat, anyFloat);
    }
}

TEST(StreamEncoding, RandomDoublesRoundTripToTheirPrintedPrecisionInText) {
    // " %.15f " carries 15 decimals and a token at most 29 bytes with the blank
    // before it, so values below 1e11 come back to within half a last decimal.
    std::mt19937_64 rng(5);
    // The longest case just fits: blank, sign, 11 digits, point and 15 decimals make 29 bytes.
    std::uniform_real_distribution<double> dist(-1e11, 1e11);
    std::vector<double> values;
    for (int i = 0; i < 10000; ++i)
        values.push_back(dist(rng) / (i % 2 ? 1.0 : 1e9));
    TestOutStream out(1);
    for (double v : values)
        out.WriteDouble(v);
    TestInStream in(1, out.bytes);
    for (double v : values) {
        double got = 0;
        ASSERT_EQ(in.ReadDouble(&got), 0);
        // The fixed term covers the last printed decimal and the relative one the rounding of a
        // double, about 2.2e-16 of its value.
        ASSERT_NEAR(got, v, 1e-15 + std::fabs(v) * 2.3e-16);
    }

    // Seven decimals pin down every float of magnitude 1 and above.
    std::uniform_real_distribution<float> fdist(1.0f, 1e6f);
    TestOutStream fout(1);
    std::vector<float> floats;
    for (int i = 0; i < 10000; ++i) {
        floats.push_back(i % 2 ? fdist(rng) : -fdist(rng));
        fout.WriteFloat(floats.back());
    }
    TestInStream fin(1, fout.bytes);
    for (float v : floats) {
        float got = 0;
        ASSERT_EQ(fin.ReadFloat(&got), 0);
        // Neighbouring floats just above 1 differ by about 1.2e-7, more than one step of the
        // seventh decimal, so the text picks out exactly one.
        ASSERT_EQ(got, v);
    }
}

// ---------------------------------------------------------------- ring buffer

TEST(StreamRingBuffer, HoldsSizeMinusOneAndWraps) {
    char storage[5];
    CCircularBuffer<char> ring(storage, 5);
    char out[8];
    // Each round puts in five characters at the back and takes out a net five at the front, a full
    // turn of the storage, so wrapping happens in every round.
    for (int round = 0; round < 3; ++round) {
        // One of the five slots stays empty, because a full ring would otherwise look like an
        // empty one, so only "abcd" of the six characters is taken.
        EXPECT_EQ(ring.Write("abcdef", 6), 4);
        EXPECT_EQ(ring.GetCount(), 4);
        EXPECT_EQ(ring.GetFree(), 0);
        EXPECT_FALSE(ring.Put('x'));
        EXPECT_EQ(ring.Read(out, 3), 3);
        EXPECT_EQ(std::string(out, 3), "abc");
        // With 'd' still inside, 'c' goes back in front and 'e' goes behind, which gives "cde".
        EXPECT_TRUE(ring.PutBack('c'));
        EXPECT_TRUE(ring.Put('e'));
        EXPECT_EQ(ring.Read(out, 8), 3);
        EXPECT_EQ(std::string(out, 3), "cde");
        char c;
        EXPECT_FALSE(ring.Get(&c));
    }
}

} // namespace
