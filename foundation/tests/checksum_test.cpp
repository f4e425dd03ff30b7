/*
 * Checks the CRC-32, MD5, Base64 and hex digit functions against fixed values and against Python.
 * The checksum peer test writes all its random blobs into one temporary file and passes their
 * lengths and start values as arguments, so both sides must walk the blobs in the same order. The
 * Base64 peer test goes the other way: Python makes the data and prints text and bytes for the
 * decoder to match. The peer tests need python3 at a fixed path, and their generators have fixed
 * seeds, so the data repeats from run to run.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/stream/checksum.h"
#include "foundation/stream/text_encoding.h"
#include "tests/peer_check.h"

namespace {

// Feeds the given pieces in order and whatever is left in a last call. The pieces must not add up
// to more than the data, or the unsigned subtraction for the rest wraps around.
std::string Md5Hex(const std::string& data, const std::vector<std::size_t>& pieces = {}) {
    Md5Context ctx;
    Md5Init(&ctx);
    std::size_t pos = 0;
    for (std::size_t piece : pieces) {
        Md5Update(&ctx, data.data() + pos, static_cast<unsigned>(piece));
        pos += piece;
    }
    Md5Update(&ctx, data.data() + pos, static_cast<unsigned>(data.size() - pos));
    std::uint8_t digest[16];
    Md5Final(digest, &ctx);
    // 32 digits and a null: every snprintf writes two digits and a null that the next one
    // overwrites, the last ending at index 32.
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

TEST(Checksum, Crc32KnownValues) {
    EXPECT_EQ(Crc32Update("abc", 3, 0), 0xCA6598D0u);
    // Zero bytes leave the register as it was given.
    EXPECT_EQ(Crc32Update("abc", 0, 0x12345678u), 0x12345678u);
    // With the usual inversions around it, the register gives the common CRC-32.
    EXPECT_EQ(~Crc32Update("123456789", 9, 0xFFFFFFFFu), 0xCBF43926u);
    // Feeding in pieces equals feeding at once.
    EXPECT_EQ(Crc32Update("c", 1, Crc32Update("ab", 2, 0)), 0xCA6598D0u);
}

TEST(Checksum, Md5KnownValuesAndPieces) {
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    std::string message;
    for (int i = 0; i < 300; ++i)
        message.push_back(static_cast<char>(i * 31));
    const std::string whole = Md5Hex(message);
    // MD5 works on 64-byte blocks. Here 1 + 63 bytes complete a buffered block, the next 64 arrive
    // as a whole block, and 172 remain for the last call.
    EXPECT_EQ(Md5Hex(message, {1, 63, 64}), whole);
    // An empty piece comes first, then the buffer stands at 55, 56 and 64 bytes; 120 more bytes
    // leave it part full before the last 116.
    EXPECT_EQ(Md5Hex(message, {0, 55, 1, 8, 120}), whole);

    Md5Context ctx;
    Md5Init(&ctx);
    Md5Update(&ctx, "abc", 3);
    std::uint8_t digest[16];
    Md5Final(digest, &ctx);
    const Md5Context zero{};
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0); // the context is cleared
}

// Random data checked against Python's zlib and hashlib. zlib inverts the
// register before and after, so ~crc32(data, ~start) is the raw update.
TEST(Checksum, Crc32AndMd5AgreeWithAnIndependentImplementation) {
    REQUIRE_PEER(access("/usr/bin/python3", X_OK) == 0, "python3 not available");
    std::mt19937_64 rng(1234);
    // This must be a writable array: mkstemp puts the real name in place of the X's, and the
    // command and the removal use it later.
    char path[] = "/tmp/morvantis_checksum_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string data;
    std::string args;
    std::vector<std::pair<std::uint32_t, std::string>> ours;
    for (int i = 0; i < 120; ++i) {
        // The first 70 blobs have lengths 0 to 69, which covers the MD5 padding change between 55
        // and 56 bytes and the block edge at 64. The others are random, below 5000.
        std::size_t length = i < 70 ? i : rng() % 5000;
        std::string blob;
        for (std::size_t k = 0; k < length; ++k)
            blob.push_back(static_cast<char>(rng()));
        std::uint32_t start = i % 3 == 0 ? 0 : static_cast<std::uint32_t>(rng());
        data += blob;
        char arg[32];
        std::snprintf(arg, sizeof arg, " %zu:%u", length, static_cast<unsigned>(start));
        args.append(arg);
        ours.emplace_back(Crc32Update(blob.data(), static_cast<int>(blob.size()), start), Md5Hex(blob));
    }
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);

    // Python integers have no fixed width, so both inversions are masked to 32 bits. The script
    // uses only single quotes, because the shell command wraps it in double quotes.
    const std::string script =
        "import sys,zlib,hashlib\n"
        "d=open(sys.argv[1],'rb').read();p=0\n"
        "for a in sys.argv[2:]:\n"
        "  n,c=map(int,a.split(':'));b=d[p:p+n];p+=n\n"
        "  print('%08x %s'%(~zlib.crc32(b,~c&0xffffffff)&0xffffffff,hashlib.md5(b).hexdigest()))\n";
    std::string command = "/usr/bin/python3 -c \"";
    command.append(script).append("\" ").append(path).append(args);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    char line[128];
    while (std::fgets(line, sizeof line, pipe))
        lines.emplace_back(line);
    pclose(pipe);
    std::remove(path);

    // Must stop the test on a mismatch, since the loop indexes lines by the size of ours. A failed
    // script shows up here as too few lines.
    ASSERT_EQ(lines.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        char expected[64];
        // The newline is part of the expected text because fgets keeps it.
        std::snprintf(expected, sizeof expected, "%08x %s\n", static_cast<unsigned>(ours[i].first),
                      ours[i].second.c_str());
        EXPECT_EQ(lines[i], expected) << "blob " << i;
    }
}

TEST(TextEncoding, Base64Decode) {
    struct Case {
        const char* text;
        int result;
        std::string bytes;
    };
    const Case cases[] = {
        {"YWJj", 0, "abc"},
        {"YQ==", 0, "a"},
        {"YWI=", 0, "ab"},
        {"YWJjZA==", 0, "abcd"},
        {"+/+/", 0, "\xFB\xFF\xBF"},
        {"YQ==junk", 0, "a"}, // decoding stops at the fill
        {"YWJ", -1, ""},
        {"YW J", -1, ""},
        {"", -1, ""},
        {"Y===", -1, ""},
        {"YWJj!WJj", -1, ""},
        {"YWJjY", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint8_t out[16];
        // The value -99 marks the length as untouched, which the failing cases check.
        int length = -99;
        EXPECT_EQ(Base64Decode(c.text, out, sizeof out, &length), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.bytes);
        } else {
            EXPECT_EQ(length, -99);
        }
    }

    std::uint8_t small[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    int length = -99;
    // The 8 characters decode to 6 bytes, one more than the room given. The result is the size
    // needed, with the length and the first output byte left alone.
    EXPECT_EQ(Base64Decode("YWJjZGVm", small, 5, &length), 6);
    EXPECT_EQ(length, -99);
    EXPECT_EQ(small[0], 0xEE);
    EXPECT_EQ(Base64Decode(nullptr, small, 5, &length), -1);
}

TEST(TextEncoding, Base64DecodeAgreesWithPython) {
    REQUIRE_PEER(access("/usr/bin/python3", X_OK) == 0, "python3 not available");
    FILE* pipe = popen("/usr/bin/python3 -c \"import base64,random\n"
                       "r=random.Random(8)\n"
                       "for i in range(200):\n"
                       "  b=bytes(r.randrange(256) for _ in range(r.randrange(1,60)))\n"
                       "  print(base64.b64encode(b).decode(), b.hex())\"",
                       "r");
    ASSERT_NE(pipe, nullptr);
    char text[256], hex[256];
    int count = 0;
    // The widths leave room for the null in the 256-byte buffers. Blobs have 1 to 59 bytes, so at
    // most 80 Base64 and 118 hex characters; an empty blob would print no first word and shift the
    // pairs.
    while (std::fscanf(pipe, "%255s %255s", text, hex) == 2) {
        std::uint8_t out[200];
        int length = 0;
        ASSERT_EQ(Base64Decode(text, out, sizeof out, &length), 0) << text;
        std::string ours;
        for (int i = 0; i < length; ++i) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", out[i]);
            ours += h;
        }
        EXPECT_EQ(ours, hex) << text;
        ++count;
    }
    pclose(pipe);
    // Without this count the test would pass with nothing compared if Python failed to start.
    EXPECT_EQ(count, 200);
}

TEST(TextEncoding, HexDigitValue) {
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('a'), 10);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('f'), 15);
    EXPECT_EQ(HexDigitValue('G'), -1);
    EXPECT_EQ(HexDigitValue(' '), -1);
    EXPECT_EQ(HexDigitValue('\0'), -1);
    // Cut down to 8 bits this would be '1', so the whole int has to be tested.
    EXPECT_EQ(HexDigitValue(0x100 + '1'), -1);
}

} // namespace
