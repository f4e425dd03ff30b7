// The console font command over a loopback session, with the font files on an in-memory
// flash: listing, upload, download, rename, delete, rights and names.

#include "foundation/params/param_file_stream.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/tests/users_test_session.h"
#include "foundation/users/access_list.h"
#include "ocr/fonts/font_command.h"
#include "ocr/fonts/font_files.h"
#include "ocr/tests/ofo_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Drives FontConsoleCommand through a loopback session and checks the status, the reply bytes, the
// files on the test flash and the global font lists. Tests join Quoted, U32 and literal bytes with
// Cat into a request body, whose first byte picks the kind of font (f fixed, e omni) and whose
// second picks the operation; Run sends it and hands back the replies. The font lists are global
// and so shared by the tests: SetUp loads them once flash and session are up, and TearDown empties
// them. Within a test the requests build on one another, so their order matters.
Bytes Quoted(const std::string& s) {
    // The buffer starts as all quotes and the loop overwrites the middle, so LOT becomes five
    // bytes. Nothing is escaped: a name with a quote or backslash must be passed in its escaped
    // form already, or go through QuoteString.
    Bytes b(s.size() + 2, '"');
    for (size_t i = 0; i < s.size(); ++i)
        b[i + 1] = uint8_t(s[i]);
    return b;
}

// Joins the parts in order with nothing between them, so a field's end must be clear from its own
// quotes or fixed width.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Uses the byte order of AppendU32; the replies are decoded with U32At, so the two must agree.
Bytes U32(uint32_t v) {
    Bytes b;
    AppendU32(b, v);
    return b;
}

class FontCommandTest : public ::testing::Test {
protected:
    // A fatal assertion that fails here keeps the test body from running, so the tests may take a
    // working flash, a session with full rights and loaded lists for granted.
    void SetUp() override {
        ASSERT_TRUE(flash.ok);
        ASSERT_TRUE(session.ok);
        session.state.rights = ALL_RIGHTS;
        ASSERT_TRUE(LoadGlobalFonts());
    }
    void TearDown() override {
        // The lists outlive the fixture; fonts left in them would show up in the next test's
        // listing.
        GlobalFixedFonts().Clear();
        GlobalOmniFonts().Clear();
    }
    // Runs 'f' + body; the status, with the replies in *replies.
    int Run(const Bytes& body, std::vector<Bytes>* replies = nullptr) {
        // Replies are fetched even when the caller wants none. The caller's vector is replaced,
        // not appended to, so one vector can serve several runs in a test.
        const int result = session.Run(FontConsoleCommand, 'f', body);
        std::vector<Bytes> got = session.Replies();
        if (replies)
            *replies = got;
        return result;
    }
    // A file counts as present when it opens with status 0; it is closed again at once, so the
    // check leaves no open handle behind.
    static bool FileExists(const std::string& path) {
        CParamFileStream file;
        const bool open = file.Open(path.c_str(), 1) == 0;
        if (open)
            file.Close();
        return open;
    }

    // Declared before the session, so the flash is constructed first and destroyed last.
    TestFlash flash;
    TestSession session;
};

TEST_F(FontCommandTest, AFreshSystemListsTheBuiltInFixedFontThatCannotGo) {
    std::vector<Bytes> replies;
    ASSERT_EQ(Run({'f', 'Q'}, &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    // A listing entry is one byte, here 1, followed by the quoted name.
    EXPECT_EQ(replies[0], Cat({{1}, Quoted("SEMI")}));
    // Neither deleting the built-in font nor writing a description over it is accepted; both
    // answer 6.
    EXPECT_EQ(Run(Cat({{'f', 'd'}, Quoted("SEMI")})), 6);
    EXPECT_EQ(Run(Cat({{'f', 's'}, Quoted("SEMI"), Quoted("mine")})), 6);
    // ENG is added so that the delete-all request has something to remove; one listing entry
    // afterwards means ENG went and the built-in font stayed.
    ASSERT_EQ(Run(Cat({{'f', 's'}, Quoted("ENG"), Quoted("engine font")})), 0);
    ASSERT_EQ(Run({'f', 'D'}), 0);
    ASSERT_EQ(Run({'f', 'Q'}, &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    // An unknown kind of font and a bare rename request with no names both answer 6.
    EXPECT_EQ(Run({'x'}), 6);
    EXPECT_EQ(Run({'f', 'r'}), 6);
}

// The font is first created by name and description, then filled by chunks; the download must
// return the same bytes in the same chunk sizes.
TEST_F(FontCommandTest, AFixedFontGoesUpAndComesBackInChunks) {
    ASSERT_EQ(Run(Cat({{'f', 's'}, Quoted("ENG"), Quoted("engine font")})), 0);
    // 450 bytes make chunks of 200, 200 and 50, so both full chunks and a short last one occur.
    // Steps of 13 modulo 256 make misplaced chunks visible: byte 0 is 0, while byte 200 is 2600
    // mod 256 = 40.
    Bytes data(450);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13);
    // Builds one upload request: kind and operation, name, start position, the total of 450 in the
    // first chunk alone, then the count and the bytes.
    auto chunk = [&](uint32_t at, uint32_t n, bool first) {
        Bytes body = Cat({{'f', 'S'}, Quoted("ENG"), U32(at)});
        if (first)
            AppendU32(body, 450);
        AppendU32(body, n);
        body.insert(body.end(), data.begin() + at, data.begin() + at + n);
        return body;
    };
    ASSERT_EQ(Run(chunk(0, 200, true)), 0);
    // 200 bytes have arrived, so a chunk for 300 would leave a gap. The refusal must not end the
    // upload: the next request goes on at 200.
    EXPECT_EQ(Run(chunk(300, 100, false)), 6) << "not the position reached";
    ASSERT_EQ(Run(chunk(200, 200, false)), 0);
    EXPECT_EQ(Run(chunk(400, 50, false) /* ok */), 0);
    EXPECT_TRUE(FileExists("/fonts/ENG.ffnt"));
    std::vector<Bytes> replies;
    ASSERT_EQ(Run(Cat({{'f', 'q'}, Quoted("ENG")}), &replies), 0);
    // One head reply with the description, then one reply for each of the three chunks.
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0], Cat({{0}, Quoted("engine font")}));
    const uint32_t starts[3] = {0, 200, 400};
    Bytes back;
    for (int i = 0; i < 3; ++i) {
        const Bytes& r = replies[size_t(i + 1)];
        EXPECT_EQ(U32At(r, 0), starts[i]);
        // Bytes 0 to 3 hold the start position. In chunk 0 the total follows at 4 and moves the
        // count to 8; in later chunks the count itself stands at 4.
        size_t at = 4;
        if (i == 0) {
            EXPECT_EQ(U32At(r, at), 450u);
            at += 4;
        }
        const uint32_t n = U32At(r, at);
        EXPECT_EQ(n, i < 2 ? 200u : 50u);
        // The data begins right after the count, at offset 12 in chunk 0 and at 8 in the others.
        back.insert(back.end(), r.begin() + long(at + 4), r.begin() + long(at + 4 + n));
    }
    EXPECT_EQ(back, data);
    // After a restart the font comes back from its file.
    ASSERT_TRUE(LoadFixedFontList());
    const auto font = GlobalFixedFonts().Find("ENG");
    // Fatal, because the pointer is dereferenced next.
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->data, data);
    EXPECT_STREQ(font->description, "engine font");
}

TEST_F(FontCommandTest, OmniFontsUploadDownloadRenameAndSurviveARestart) {
    // An export of learned characters, sent as the omni chunk form.
    OfoImage image(120, 40, 200);
    image.Fill(10, 10, 22, 30, 30);
    image.Fill(40, 10, 56, 30, 30);
    image.Fill(44, 14, 52, 26, 200);
    COfoReaderIntensityThresholding reader;
    const OfoRect whole = image.Whole(), a{10, 10, 22, 30}, b{40, 10, 56, 30};
    ASSERT_EQ(reader.Train(image.pixels.data(), nullptr, 120, &a, &whole, 1, "I", 0), 0);
    ASSERT_EQ(reader.Train(image.pixels.data(), nullptr, 120, &b, &whole, 1, "O", 1), 0);
    uint8_t* exported = nullptr;
    int32_t length = 0;
    ASSERT_EQ(reader.ExportLearnedObjects(&exported, &length), 0);
    // Copied into a vector so that the exported buffer, which the caller must free, can be
    // released at once.
    const std::vector<uint8_t> learned(exported, exported + length);
    std::free(exported);

    // Taken before the font exists, so that the later comparison shows that the upload was counted
    // as a change.
    const uint32_t changes = GlobalOmniFonts().GetChangeCount();
    ASSERT_EQ(Run(Cat({{'e', 's'}, Quoted("LOT"), Quoted("lot codes")})), 0);
    EXPECT_TRUE(FileExists("/fonts/LOT.fnt")) << "a new omni font is written at once";
    // WriteOmniFontChunk moves index on to the next chunk and sets it to -1 after the last, which
    // ends the loop.
    for (int32_t index = 0; index != -1;) {
        // The request must name the chunk's own index, so the body is begun before the writer
        // advances it.
        Bytes body = Cat({{'e', 'S'}, Quoted("LOT"), U32(uint32_t(index))});
        std::vector<char> chunk(2048);
        // Mode 2 is the binary form, the one the command is sent here.
        struct Out : CZorRawOutStream {
            Out(void* b, int n) : CZorRawOutStream(b, n) { SetMode(2); }
        } out(chunk.data(), int(chunk.size()));
        const int32_t at = index;
        ASSERT_EQ(WriteOmniFontChunk(out, learned, &index), 0);
        // Just the written part of the 2048-byte buffer goes out; the rest is padding that would
        // follow the chunk.
        body.insert(body.end(), chunk.begin(), chunk.begin() + out.GetLength());
        ASSERT_EQ(Run(body), 0) << "chunk " << at;
    }
    EXPECT_EQ(GlobalOmniFonts().Find("LOT")->learned, learned);
    EXPECT_GT(GlobalOmniFonts().GetChangeCount(), changes);
    std::vector<Bytes> replies;
    ASSERT_EQ(Run(Cat({{'e', 'q'}, Quoted("LOT")}), &replies), 0);
    ASSERT_EQ(replies.size(), 3u);
    // Unlike the fixed font's head reply, this one has no byte before the description.
    EXPECT_EQ(replies[0], Quoted("lot codes"));
    EXPECT_EQ(U32At(replies[1], 0), 0u);
    // Chunk 0 carries the total in bytes, 688 for two records of 344. Chunk indexes count records,
    // so the second chunk has index 1 and not a byte position.
    EXPECT_EQ(U32At(replies[1], 4), 2u * 344u);
    EXPECT_EQ(U32At(replies[2], 0), 1u);

    // Renaming onto an existing name changes nothing; a free name moves the file.
    ASSERT_EQ(Run(Cat({{'e', 's'}, Quoted("DATE"), Quoted("")})), 0);
    EXPECT_EQ(Run(Cat({{'e', 'r'}, Quoted("LOT"), Quoted("DATE")})), 6);
    ASSERT_NE(GlobalOmniFonts().Find("LOT"), nullptr);
    ASSERT_EQ(Run(Cat({{'e', 'r'}, Quoted("LOT"), Quoted("LOT2")})), 0);
    EXPECT_FALSE(FileExists("/fonts/LOT.fnt"));
    EXPECT_TRUE(FileExists("/fonts/LOT2.fnt"));

    // The files bring the fonts back.
    GlobalOmniFonts().Clear();
    ASSERT_TRUE(LoadOmniFontList());
    const auto loaded = GlobalOmniFonts().Find("LOT2");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->learned, learned);
    // A fresh reader must accept the reloaded bytes, which shows that they are still a usable
    // learned list and not merely equal.
    COfoReaderIntensityThresholding copy;
    EXPECT_EQ(copy.LoadLearnedObjectList(loaded->learned.data(), int64_t(loaded->learned.size())), 0);
    ASSERT_EQ(Run(Cat({{'e', 'd'}, Quoted("LOT2")})), 0);
    EXPECT_FALSE(FileExists("/fonts/LOT2.fnt"));
    // The font is already gone, so a second delete answers 6.
    EXPECT_EQ(Run(Cat({{'e', 'd'}, Quoted("LOT2")})), 6);
}

TEST_F(FontCommandTest, RequestsCarryWhateverValidNameTheyQuote) {
    // Quoted forms longer than the name: escaped bytes take four characters each. The whole name
    // must be read, or its rest is taken for the next field.
    const Bytes description = Quoted("lot codes");
    // The last name is 67 bytes long, but its quoted form takes 64 x 4 + 3 + 2 = 261 characters,
    // so a buffer sized by the name's length would cut it.
    for (const std::string& name : {std::string("lot, \"A\""), std::string(kFontMaxName, '\xff'),
                                    "L" + std::string(64, '\xff') + "OT"}) {
        SCOPED_TRACE(name.size());
        ASSERT_TRUE(IsValidFontName(name.c_str()));
        // Unlike Quoted above, QuoteString escapes the bytes that need it.
        const CZORString quoted = QuoteString(name.c_str());
        const Bytes wire(static_cast<const char*>(quoted),
                         static_cast<const char*>(quoted) + quoted.GetLength());
        for (const uint8_t kind : {'f', 'e'}) {
            ASSERT_EQ(Run(Cat({{kind, 's'}, wire, description})), 0);
            std::vector<Bytes> replies;
            ASSERT_EQ(Run(Cat({{kind, 'q'}, wire}), &replies), 0);
            ASSERT_FALSE(replies.empty());
            EXPECT_EQ(replies[0], kind == 'f' ? Cat({{0}, description}) : description);
            // Renaming there and back puts the long name once in the first place and once in the
            // second.
            if (kind == 'e') { // renames read two names in a row
                ASSERT_EQ(Run(Cat({{kind, 'r'}, wire, Quoted("MOVED")})), 0);
                ASSERT_EQ(Run(Cat({{kind, 'r'}, Quoted("MOVED"), wire})), 0);
                EXPECT_EQ(GlobalOmniFonts().Find("MOVED"), nullptr);
            }
            ASSERT_EQ(Run(Cat({{kind, 'd'}, wire})), 0);
        }
        EXPECT_EQ(GlobalFixedFonts().Find(name.c_str()), nullptr);
        EXPECT_EQ(GlobalOmniFonts().Find(name.c_str()), nullptr);
    }
}

TEST_F(FontCommandTest, NamesOutsideTheFolderAndMissingRightsAreRefused) {
    // Quoted forms: "a\\\\b" is the name a\b.
    for (const char* name : {"../x", "a/b", "a\\\\b", ""}) {
        EXPECT_EQ(Run(Cat({{'e', 's'}, Quoted(name), Quoted("d")})), 6) << name;
        EXPECT_EQ(Run(Cat({{'f', 's'}, Quoted(name), Quoted("d")})), 6) << name;
    }
    std::vector<Bytes> replies;
    // Asked of the omni fonts because their list starts empty, so no replies means that none of
    // the refused names was stored.
    ASSERT_EQ(Run({'e', 'Q'}, &replies), 0);
    EXPECT_TRUE(replies.empty());
    session.state.rights = 0;
    // The name is valid, so the status 2 comes from the missing right; bad names and requests
    // answer 6.
    EXPECT_EQ(Run(Cat({{'e', 's'}, Quoted("LOT"), Quoted("d")})), 2);
    EXPECT_EQ(Run({'e', 'D'}), 2);
    EXPECT_EQ(Run({'f', 'Q'}, &replies), 0) << "listing needs no right";
}

} // namespace
