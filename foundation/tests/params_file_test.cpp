#include "foundation/params/dir_cursor.h"
#include "foundation/params/param_file_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/tests/params_test_flash.h"
#include "tests/gcc_false_positive.h"

namespace {

// Raw bytes of a flash file, as an FTP client would pull them.
std::string PullFile(const char* name) {
    std::string bytes;
    FsFile* file = FsOpen(name, "r");
    if (!file)
        return bytes;
    char chunk[4096];
    size_t n;
    while ((n = FsRead(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, n);
    FsClose(file);
    return bytes;
}

void PushFile(const char* name, const std::string& bytes) {
    FsFile* file = FsOpen(name, "w");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(FsWrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(FsClose(file), 0);
}

// Inflates with stock zlib outside this program and returns the content as hex.
std::string InflateWithPython(const std::string& compressed) {
    char path[] = "/tmp/param_file_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    FILE* out = fdopen(fd, "wb");
    std::fwrite(compressed.data(), 1, compressed.size(), out);
    std::fclose(out);
    std::string command = std::string("/usr/bin/python3 -c \"import sys,zlib; "
                                      "print(zlib.decompress(open(sys.argv[1],'rb').read()).hex())\" ") +
                          path;
    std::string hex;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[8192];
        while (std::fgets(line, sizeof line, pipe))
            hex += line;
        pclose(pipe);
    }
    std::remove(path);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    return hex;
}

// A module's settings as modules keep them: defaults, a format stamp, and a load
// that takes the file's values only when the whole file was read intact.
struct TimeSettings {
    static constexpr uint32_t kStamp = 0x20040625;
    int16_t zone = 60;
    int32_t server = 0x0A000001;
    double drift = 0.5;
    uint8_t enabled = 1;

    int Save(const char* name) const {
        CParamFileStream file;
        if (file.Open(name, 2) != 0)
            return -8;
        file.WriteUInt(kStamp);
        file.WriteShort(zone);
        file.WriteInt(server);
        file.WriteDouble(drift);
        file.WriteUChar(enabled);
        return file.GetError() != 0 ? (file.Close(), -8) : file.Close();
    }

    bool Load(const char* name) {
        CParamFileStream file;
        if (file.Open(name, 1) != 0)
            return false;
        uint32_t stamp = 0;
        TimeSettings read;
        if (file.ReadUInt(&stamp) != 0 || stamp != kStamp)
            return false;
        if (file.ReadShort(&read.zone) != 0 || file.ReadInt(&read.server) != 0 ||
            file.ReadDouble(&read.drift) != 0 || file.ReadUChar(&read.enabled) != 0)
            return false;
        if (file.GetError() != 0 || !file.IsCompleteAndIntact())
            return false;
        *this = read;
        return true;
    }
};

class ParamFile : public FlashTest {};

} // namespace

TEST_F(ParamFile, WrittenFileInflatesWithStockZlibToStampAndFields) {
    TimeSettings settings;
    settings.zone = -120;
    settings.server = 0x01020304;
    settings.drift = 1.0;
    settings.enabled = 0;
    ASSERT_EQ(settings.Save("REAL_TIME_DATA.rtd"), 0);

    const std::string raw = PullFile("REAL_TIME_DATA.rtd");
    ASSERT_GE(raw.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x78); // zlib header, not gzip
    // stamp, int16 -120, int32, double 1.0, byte 0 - all most significant byte first
    EXPECT_EQ(InflateWithPython(raw), "20040625"
                                      "ff88"
                                      "01020304"
                                      "3ff0000000000000"
                                      "00");

    TimeSettings loaded;
    ASSERT_TRUE(loaded.Load("REAL_TIME_DATA.rtd"));
    EXPECT_EQ(loaded.zone, -120);
    EXPECT_EQ(loaded.server, 0x01020304);
    EXPECT_EQ(loaded.drift, 1.0);
    EXPECT_EQ(loaded.enabled, 0);
}

TEST_F(ParamFile, BadFilesKeepDefaultsAndStayInPlace) {
    TimeSettings written;
    written.zone = 5;
    ASSERT_EQ(written.Save("good.def"), 0);
    const std::string good = PullFile("good.def");

    std::string damaged = good;
    damaged[damaged.size() - 2] ^= 0x40; // checksum no longer matches
    CParamFileStream other;
    ASSERT_EQ(other.Open("stamp.def", 2), 0);
    other.WriteUInt(0x20991231);
    other.WriteShort(5);
    ASSERT_EQ(other.Close(), 0);

    struct Case {
        const char* name;
        std::string bytes; // empty: leave the file as made above
    };
    const Case cases[] = {
        {"truncated.def", good.substr(0, good.size() - 5)},
        {"half.def", good.substr(0, good.size() / 2)},
        {"damaged.def", damaged},
        {"empty.def", std::string()},
        {"stamp.def", std::string()},
        {"garbage.def", std::string("not compressed at all")},
    };
    for (const Case& c : cases) {
        if (!c.bytes.empty() || std::strcmp(c.name, "empty.def") == 0)
            PushFile(c.name, c.bytes);
        const std::string before = PullFile(c.name);
        TimeSettings settings;
        EXPECT_FALSE(settings.Load(c.name)) << c.name;
        EXPECT_EQ(settings.zone, 60) << c.name;
        EXPECT_EQ(settings.server, 0x0A000001) << c.name;
        EXPECT_EQ(PullFile(c.name), before) << c.name; // nothing lost
    }
    TimeSettings missing;
    EXPECT_FALSE(missing.Load("missing.def"));
    EXPECT_EQ(missing.zone, 60);
}

TEST_F(ParamFile, TruncatedFileReportsEndOfData) {
    TimeSettings written;
    ASSERT_EQ(written.Save("cut.def"), 0);
    PushFile("cut.def", PullFile("cut.def").substr(0, 8));
    CParamFileStream file;
    ASSERT_EQ(file.Open("cut.def", 1), 0);
    char buffer[64];
    EXPECT_NE(file.ReadBlock(buffer, sizeof buffer), 0);
    EXPECT_LT(file.CZorIStream::GetLastCount(), 15);
    EXPECT_TRUE(file.CZorIStream::AtEnd());
    EXPECT_EQ(file.GetError(), 0); // the file itself ended normally
    EXPECT_EQ(ParamFileRead(nullptr, buffer, 1), -8);
}

TEST_F(ParamFile, OpenAndModeRules) {
    CParamFileStream file;
    EXPECT_EQ(file.GetError(), -2);
    EXPECT_EQ(file.Open("missing.def", 1), -8);
    EXPECT_EQ(file.GetOpenMode(), CParamFileStream::Closed);
    EXPECT_EQ(file.Open("", 2), -8);
    ASSERT_EQ(file.Open("twice.def", 2), 0);
    EXPECT_EQ(file.Open("twice.def", 2), -8);
    char c = 0;
    EXPECT_EQ(file.ReadBlock(&c, 1), -8); // writing, not reading
    EXPECT_EQ(file.Write("abc", 3), 0);
    EXPECT_EQ(file.GetError(), 0);
    EXPECT_EQ(file.Close(), 0);
    EXPECT_EQ(file.Close(), 0);
    EXPECT_EQ(file.Write("abc", 3), -8);

    // The C entries used by the terminal drivers.
    CParamFileStream* stream = ParamFileOpen("TERMINAL_0_PARAM.def", 2);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ParamFileWrite(stream, "\x01\x02\x03", 3), 0);
    EXPECT_EQ(ParamFileGetError(stream), 0);
    EXPECT_EQ(ParamFileClose(stream), 0);
    stream = ParamFileOpen("TERMINAL_0_PARAM.def", 1);
    ASSERT_NE(stream, nullptr);
    char bytes[3] = {};
    EXPECT_EQ(ParamFileRead(stream, bytes, 3), 0);
    EXPECT_EQ(std::string(bytes, 3), "\x01\x02\x03");
    EXPECT_EQ(ParamFileClose(stream), 0);
    EXPECT_EQ(ParamFileOpen("nothing.def", 1), nullptr);
}

TEST_F(ParamFile, SaveOnFullFlashReportsFailure) {
    // Incompressible content larger than the space left.
    FillFlashLeaving(16 * 1024);
    std::vector<char> noise(64 * 1024);
    uint32_t x = 99;
    for (char& b : noise) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 24);
    }
    CParamFileStream big;
    ASSERT_EQ(big.Open("big.def", 2), 0);
    big.WriteUInt(1);
    big.Write(noise.data(), static_cast<int>(noise.size()));
    EXPECT_EQ(big.Close(), -8);

    // Only the last piece fails, and it leaves at the close: the close must say so.
    FillFlashLeaving(0);
    CParamFileStream small;
    if (small.Open("small.def", 2) == 0) {
        small.WriteUInt(10);
        small.Write(noise.data(), 600);
        EXPECT_EQ(small.GetError(), 0); // nothing has left the compressor yet
        EXPECT_EQ(small.Close(), -8);
    }
}

// Replacing a settings file on a nearly full flash, at every free-space level around what the new
// contents need: a save that fits replaces the file; one that does not (its first piece, a middle
// one or only the last piece, which leaves at the close, finds no room) answers -8 and leaves the
// previous file whole, with no space lost to the attempt.
TEST_F(ParamFile, FailedReplaceOnAFullFlashKeepsThePreviousFile) {
    auto noise = [](size_t n, uint32_t seed) {
        std::string bytes(n, '\0');
        for (char& b : bytes) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<char>(seed >> 24);
        }
        return bytes;
    };
    auto save = [](const char* name, uint32_t stamp, const std::string& content) {
        CParamFileStream file;
        if (file.Open(name, 2) != 0)
            return -8;
        file.WriteUInt(stamp);
        file.Write(content.data(), static_cast<int>(content.size()));
        return file.Close();
    };
    auto load = [](const char* name, uint32_t* stamp, std::string* content, size_t n) {
        CParamFileStream file;
        content->assign(n, '\0');
        return file.Open(name, 1) == 0 && file.ReadUInt(stamp) == 0 &&
               file.ReadBlock(content->data(), static_cast<int>(n)) == 0 && file.IsCompleteAndIntact();
    };
    const std::string older = noise(1000, 7);
    const std::string newer = noise(3 * 2048, 11); // incompressible: four 2 KiB blocks once compressed
    int replaced = 0, refused = 0;
    // Free space comes in whole 2 KiB blocks; each level fills the flash a little further.
    for (int blocks = 6; blocks >= 0; --blocks) {
        SCOPED_TRACE("free blocks " + std::to_string(blocks));
        FsDelete("/keep.def");
        ASSERT_EQ(save("keep.def", 1, older), 0);
        const std::string before = PullFile("/keep.def");
        FillFlashLeaving(blocks * 2048);
        const int freeBefore = GetFlashFreeSpace();
        uint32_t stamp = 0;
        std::string content;
        if (save("keep.def", 2, newer) == 0) {
            ++replaced;
            EXPECT_TRUE(load("keep.def", &stamp, &content, newer.size()));
            EXPECT_EQ(stamp, 2u);
            EXPECT_TRUE(content == newer);
        } else {
            ++refused;
            const std::string now = PullFile("/keep.def");
            EXPECT_TRUE(now == before) << now.size() << " bytes, were " << before.size();
            EXPECT_TRUE(load("keep.def", &stamp, &content, older.size()));
            EXPECT_EQ(stamp, 1u);
            EXPECT_TRUE(content == older);
            EXPECT_EQ(GetFlashFreeSpace(), freeBefore);
        }
    }
    // The levels reach from no room at all to room enough.
    EXPECT_GT(refused, 2);
    EXPECT_GT(replaced, 0);
}

GCC_FALSE_POSITIVE_BEGIN("-Wrestrict") // GCC bug 105651: "text" + std::string&& copies no overlap
TEST_F(ParamFile, DirCursorComposesAndRefuses) {
    CDirCursor cursor;
    EXPECT_EQ(cursor.SetDirectory(nullptr), -2);
    EXPECT_EQ(cursor.SetDirectory("/no/such"), -8);
    EXPECT_EQ(cursor.EnsureDirectory("", false), -2);
    ASSERT_EQ(cursor.EnsureDirectory("/GlobalObject", true), 0);
    EXPECT_STREQ(cursor.GetDirectory(), "/GlobalObject/");
    EXPECT_EQ(cursor.EnsureDirectory("/GlobalObject", false), 0); // exists already
    ASSERT_EQ(cursor.EnsureDirectory("Models", true), 0);
    EXPECT_STREQ(cursor.GetDirectory(), "/GlobalObject/Models/");

    PushFile("/GlobalObject/Models/a.mdl", "a");
    PushFile("/GlobalObject/Models/b.mdl", "b");
    PushFile("/GlobalObject/Models/c.txt", "c");
    std::vector<std::string> found;
    for (const char* name = cursor.FindFirst("*.mdl"); name; name = cursor.FindNext())
        found.push_back(name);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"a.mdl", "b.mdl"}));
    EXPECT_EQ(cursor.EnsureDirectory("c.txt", false), -8); // a plain file
    EXPECT_EQ(cursor.DeleteFile("a.mdl"), 0);
    EXPECT_EQ(cursor.DeleteFile("a.mdl"), -8);
    EXPECT_EQ(cursor.DeleteFile("/GlobalObject/Models/b.mdl"), 0);
    EXPECT_EQ(cursor.FindFirst(nullptr), nullptr);

    // A 200-character name behind a 60-character directory does not fit.
    std::string dir = "/" + std::string(58, 'd');
    ASSERT_EQ(cursor.EnsureDirectory(dir.c_str(), true), 0);
    EXPECT_EQ(std::strlen(cursor.GetDirectory()), 60u);
    const std::string longName(200, 'n');
    EXPECT_EQ(cursor.EnsureDirectory(longName.c_str(), false), -2);
    EXPECT_EQ(cursor.FindFirst(longName.c_str()), nullptr);
    EXPECT_EQ(cursor.DeleteFile(longName.c_str()), -2);
    EXPECT_EQ(std::strlen(cursor.GetDirectory()), 60u); // unchanged
    const std::string tooLong = "/" + std::string(260, 'x');
    EXPECT_NE(cursor.EnsureDirectory(tooLong.c_str(), true), 0);
}
GCC_FALSE_POSITIVE_END

TEST_F(ParamFile, FlashFileStreamRules) {
    CZorOFStream out;
    EXPECT_TRUE(out.HasFailed()); // no file yet
    EXPECT_EQ(out.Write("x", 1), -2);
    EXPECT_FALSE(out.Open(nullptr));
    EXPECT_FALSE(out.Open(""));
    ASSERT_TRUE(out.Open("/plain.bin"));
    EXPECT_FALSE(out.Open("/other.bin")); // one file at a time
    EXPECT_TRUE(out.IsGood());
    EXPECT_EQ(out.Write("abc", 0), -2);
    EXPECT_EQ(out.WriteUInt(0xA1B2C3D4u), 0);
    EXPECT_EQ(out.Close(), 0);
    EXPECT_TRUE(out.HasFailed());
    EXPECT_EQ(PullFile("/plain.bin"), "\xA1\xB2\xC3\xD4");

    CZorIFStream in;
    char c = 0;
    EXPECT_EQ(in.ReadBlock(&c, 1), -2);
    ASSERT_TRUE(in.Open("/plain.bin"));
    EXPECT_EQ(in.ReadBlock(&c, 0), 0);
    char bytes[8] = {};
    EXPECT_EQ(in.ReadBlock(bytes, 8), 1);
    EXPECT_EQ(in.GetLastCount(), 4);
    EXPECT_TRUE(in.AtEnd());
    EXPECT_FALSE(in.HasFailed());

    // A stream over a handle it does not own leaves the file open.
    FsFile* file = FsOpen("/shared.bin", "w");
    ASSERT_NE(file, nullptr);
    {
        CZorOFStream borrowed(file, false);
        EXPECT_EQ(borrowed.WriteString("kept"), 0);
    }
    EXPECT_EQ(FsWrite("!", 1, 1, file), 1);
    EXPECT_EQ(FsClose(file), 0);
    EXPECT_EQ(PullFile("/shared.bin"), "kept!");
}
