/*
 * Drives the store of the camera's reference and background images through terminal records, the
 * parameter file and the application's save. The fixture supplies a fake camera, a flash store and
 * streams. RecordsOf lets an image emit its own records, Deliver feeds them to a receiver and Sent
 * collects what the balance sends, so a round trip compares two lists of records. A new image sets
 * a changed mark and a pending mark, and a successful save clears both.
 */
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/tests/users_test_session.h"
#include "imaging/calib_store/fov_balance.h"
#include "imaging/image/color_image.h"
#include "imaging/tests/image_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The records an image sends of itself, each as the terminal's reply payload.
std::vector<std::string> RecordsOf(CZORImage& image, uint8_t code) {
    // A port of its own keeps these frames apart from those the fixture's port captures.
    CaptureFramePort port;
    CMsgStream reply;
    reply.Allocate(CMsgStream::MAX_CAPACITY, 2);
    TMState state;
    state.reply = &reply;
    state.peer = &port;
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(image.SendToChannel(&state, code));
    return port.Payloads();
}

class FOVBalanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(flash.ok);
        InstallFakeCamera(64, 48, false);
        request.Allocate(CMsgStream::MAX_CAPACITY, 2);
        reply.Allocate(CMsgStream::MAX_CAPACITY, 2);
        state.request = &request;
        state.reply = &reply;
        state.peer = &port;
        grey.SetWindow(CPackedPoint(0, 0), CPackedPoint(39, 29), 1);
        FillPattern(grey, PLANE_GREY);
    }
    // An empty set replaces the fake camera's services, so they do not stay registered after the
    // test.
    void TearDown() override { RegisterImageServices(ImageServices{}); }

    // Hands each record to a receiver the way the image command does: the code byte is read first.
    void Deliver(const std::vector<std::string>& records, int (CFOVBalance::*receive)(TMState*)) {
        for (const std::string& r : records) {
            request.Reset();
            request.Write(r.data(), int(r.size()));
            unsigned char code = 0;
            request.ReadUChar(&code);
            // Receivers answer 1 even to a record they reject; the outcome has to be read from the
            // balance's valid flags.
            EXPECT_EQ((balance.*receive)(&state), 1);
        }
    }
    std::vector<std::string> Sent(int (CFOVBalance::*send)(TMState*)) {
        // Drops the frames of an earlier send, which would otherwise be returned again.
        port.frames.clear();
        EXPECT_EQ((balance.*send)(&state), 1);
        return port.Payloads();
    }

    // Members are destroyed in reverse order, so the balance goes before the flash store.
    TestFlash flash;
    CaptureFramePort port;
    CMsgStream request, reply;
    TMState state;
    CImageBuffer grey;
    CFOVBalance balance;
};

TEST_F(FOVBalanceTest, MissingImagesAnswerMinusThreeThenTheEndCode) {
    // The code is followed by -3 as four bytes, high byte first. The end code is one above the
    // code: 7 ends with 8, and the background's 8 with 9.
    EXPECT_EQ(Sent(&CFOVBalance::SendReferenceImage),
              (std::vector<std::string>{std::string("\x07\xFF\xFF\xFF\xFD", 5), "\x08"}));
    EXPECT_EQ(Sent(&CFOVBalance::SendBackgroundImage),
              (std::vector<std::string>{std::string("\x08\xFF\xFF\xFF\xFD", 5), "\x09"}));
}

TEST_F(FOVBalanceTest, ReceivedImagesGoBackOutAndThroughTheFile) {
    CColorImage colour;
    colour.SetWindow(CPackedPoint(2, 3), CPackedPoint(21, 13), 1);
    for (int plane = 1; plane <= 4; ++plane)
        FillPattern(colour, plane);
    for (bool colourCamera : {false, true}) {
        InstallFakeCamera(64, 48, colourCamera);
        CZORImage& source = colourCamera ? static_cast<CZORImage&>(colour) : grey;
        // The balance lives through both passes, so the grey images must go before the colour ones
        // arrive.
        balance.FreeImages();
        Deliver(RecordsOf(source, 7), &CFOVBalance::ReceiveReferenceImage);
        Deliver(RecordsOf(source, 8), &CFOVBalance::ReceiveBackgroundImage);
        ASSERT_TRUE(balance.IsReferenceValid());
        ASSERT_TRUE(balance.IsBackgroundValid());
        EXPECT_EQ(dynamic_cast<CColorImage*>(balance.GetReferenceImage()) != nullptr, colourCamera);
        EXPECT_TRUE(balance.IsChanged());
        EXPECT_TRUE(balance.IsSavePending());

        std::vector<std::string> expected = RecordsOf(source, 7);
        expected.push_back("\x08");
        EXPECT_EQ(Sent(&CFOVBalance::SendReferenceImage), expected);

        ASSERT_TRUE(balance.SaveNow());
        EXPECT_FALSE(balance.IsChanged());
        EXPECT_FALSE(balance.IsSavePending());
        CFOVBalance loaded;
        loaded.LoadOrClear();
        ASSERT_TRUE(loaded.IsReferenceValid());
        ASSERT_TRUE(loaded.IsBackgroundValid());
        EXPECT_FALSE(loaded.IsChanged());
        // No end code is appended: RecordsOf asks the image itself, while the end code comes from
        // the balance's send.
        expected = RecordsOf(source, 8);
        EXPECT_EQ(RecordsOf(*loaded.GetBackgroundImage(), 8), expected);
    }
}

TEST_F(FOVBalanceTest, FailedRecordLeavesNoImage) {
    std::vector<std::string> records = RecordsOf(grey, 7);
    // Record 0 is the header, and it alone makes the image count as valid before any pixels
    // arrive.
    Deliver({records[0]}, &CFOVBalance::ReceiveReferenceImage);
    ASSERT_TRUE(balance.IsReferenceValid());
    // A chunk that reaches past its plane.
    std::string bad = records[1];
    bad[9] = '\x7F';
    Deliver({bad}, &CFOVBalance::ReceiveReferenceImage);
    // One bad chunk drops the whole image.
    EXPECT_FALSE(balance.IsReferenceValid());
    EXPECT_EQ(balance.GetReferenceImage(), nullptr);
    // A header of a colour image is not taken on a grey camera.
    CColorImage colour;
    colour.SetWindow(CPackedPoint(0, 0), CPackedPoint(3, 3), 1);
    Deliver({RecordsOf(colour, 8)[0]}, &CFOVBalance::ReceiveBackgroundImage);
    EXPECT_FALSE(balance.IsBackgroundValid());
}

// Puts the stamp before content of the caller's choice, which allows damaged files. A failed
// ASSERT leaves this helper but not the calling test.
void WriteFile(uint32_t version, const std::string& content) {
    CParamFileStream file;
    ASSERT_EQ(file.Open(CFOVBalance::kFileName, CParamFileStream::Writing), 0);
    ASSERT_EQ(file.WriteUInt(version), 0);
    ASSERT_EQ(file.Write(content.data(), int(content.size())), 0);
    ASSERT_EQ(file.Close(), 0);
}

TEST_F(FOVBalanceTest, MissingForeignOrDamagedFileClearsTheImages) {
    ASSERT_TRUE(balance.AllocateBackground(true, &grey));
    ASSERT_TRUE(balance.SaveNow());
    std::string stored;
    {
        CParamFileStream file;
        ASSERT_EQ(file.Open(CFOVBalance::kFileName, CParamFileStream::Reading), 0);
        char c;
        while (file.Read(&c, 1) == 0)
            stored += c;
    }
    // Four stamp bytes, high byte first, then a flag for the reference (0, none) and one for the
    // background (1, present).
    ASSERT_EQ(stored.substr(0, 6), std::string("\x20\x06\x03\x08\x00\x01", 6));
    // Contents start at offset 4 because WriteFile adds the stamp. The cut takes size - 100 bytes
    // from offset 4, so the last 96 are missing. The lone flag announces a reference that never
    // follows.
    struct Case {
        const char* what;
        uint32_t version;
        std::string content;
    } cases[] = {
        {"foreign stamp", 0x20060309, stored.substr(4)},
        {"pixels cut short", CFOVBalance::kFileVersion, stored.substr(4, stored.size() - 100)},
        {"flags only", CFOVBalance::kFileVersion, std::string("\x01", 1)},
    };
    for (const Case& c : cases) {
        CFOVBalance loaded;
        // The good file is loaded first so that there is an image to lose.
        loaded.LoadOrClear();
        ASSERT_TRUE(loaded.IsBackgroundValid()) << c.what;
        WriteFile(c.version, c.content);
        // Set by hand so that the check below can see it cleared.
        loaded.SetPending(true);
        loaded.LoadOrClear();
        EXPECT_FALSE(loaded.IsReferenceValid()) << c.what;
        EXPECT_FALSE(loaded.IsBackgroundValid()) << c.what;
        EXPECT_EQ(loaded.GetBackgroundImage(), nullptr) << c.what;
        EXPECT_TRUE(loaded.IsChanged()) << c.what;
        EXPECT_FALSE(loaded.IsSavePending()) << c.what;
        // Restores the good file, which the next case loads first.
        WriteFile(CFOVBalance::kFileVersion, stored.substr(4));
    }
}

TEST_F(FOVBalanceTest, FailedSaveKeepsTheChangeForTheNextSave) {
    // Nothing changed: an unforced save has nothing to write.
    EXPECT_TRUE(balance.Save(false));
    ASSERT_TRUE(balance.AllocateBackground(true, &grey));
    ShutdownFlashStore();
    EXPECT_FALSE(balance.Save(false));
    EXPECT_FALSE(balance.SaveNow());
    EXPECT_TRUE(balance.IsChanged());
    EXPECT_TRUE(balance.IsSavePending());
    ASSERT_EQ(InitFlashStore(), 0);
    // Unforced, yet it has work to do, because the failed saves left the changed mark set.
    ASSERT_TRUE(balance.Save(false));
    EXPECT_FALSE(balance.IsChanged());
    // The forced save still fails, but with nothing changed SaveNow answers true; the mark stays.
    ShutdownFlashStore();
    EXPECT_TRUE(balance.SaveNow());
    EXPECT_TRUE(balance.IsSavePending());
    ASSERT_EQ(InitFlashStore(), 0);
}

TEST_F(FOVBalanceTest, ReleaseWaitsForTheImagesUsers) {
    ASSERT_TRUE(balance.AllocateBackground(true, &grey));
    std::atomic<bool> released{false};
    // Declared outside the block so that the join comes after the use has ended; joining inside
    // would wait for a release that is itself waiting.
    std::thread releaser;
    {
        CFOVBalance::CUse use(balance.Background());
        // A fatal check has to come before the thread starts: returning with it unjoined would
        // terminate the program.
        ASSERT_TRUE(use.Valid());
        releaser = std::thread([&] {
            balance.AllocateBackground(false, nullptr);
            released = true;
        });
        // Once the release has begun, the image is no longer handed out; until this use ends
        // the release cannot finish.
        bool begun = false;
        // Each late use ends with its pass, so it does not hold up the release. The limit of 2000
        // polls ends the loop if the release never begins.
        for (int i = 0; i < 2000 && !begun; ++i) {
            CFOVBalance::CUse late(balance.Background());
            begun = !late.Valid();
            if (!begun)
                KSSleep(5);
        }
        EXPECT_TRUE(begun);
        EXPECT_FALSE(released);
        EXPECT_NE(balance.GetBackgroundImage(), nullptr);
    }
    releaser.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(balance.GetBackgroundImage(), nullptr);
}

TEST_F(FOVBalanceTest, ApplicationSaveWritesTheCameraBalance) {
    CFOVBalance& camera = GetFOVBalance();
    camera.LoadOrClear();
    ASSERT_TRUE(camera.AllocateBackground(true, &grey));
    ASSERT_TRUE(MaySaveSettings());
    EXPECT_FALSE(camera.IsSavePending());
    // A second change gives the hooks something to write after MaySaveSettings has cleared the
    // mark.
    ASSERT_TRUE(camera.AllocateBackground(true, &grey));
    ASSERT_EQ(RunSaveHooks(), 0);
    CFOVBalance loaded;
    ASSERT_TRUE(loaded.Load());
    EXPECT_TRUE(loaded.IsBackgroundValid());
    // This balance is not the fixture's own and outlives the test, so its images are freed here.
    camera.FreeImages();
}

} // namespace
