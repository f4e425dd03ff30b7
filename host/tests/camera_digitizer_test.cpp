#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/tests/params_test_flash.h"
#include "host/camera/ccd_emulator.h"
#include "host/camera/digitizer.h"
#include "host/camera_model.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"
#include "platform/shell/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Writes image files with Pillow: `script` runs with `d` bound to the folder.
bool Pillow(const std::string& folder, const std::string& script) {
    const std::string path = folder + "/make.py";
    std::ofstream(path) << "import sys\nfrom PIL import Image\nd = sys.argv[1]\n" << script;
    const bool ok = std::system(("/usr/bin/python3 " + path + " " + folder).c_str()) == 0;
    fs::remove(path);
    return ok;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DigitizerTest : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        char tmpl[] = "/tmp/digitizerXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder = tmpl;
        // Beside the folder, not in it: a sequence of every file in the folder must not list it.
        profile.SetPath(folder + ".INI");
        ResetDigitizerForTest();
        SetDigitizerProfile(&profile);
        ResetCameraDriverState(); // each test starts without a camera, as the program does
    }
    void TearDown() override {
        fs::remove_all(folder);
        // The digitizer thread runs on and writes the profile: detach it first. The detach waits
        // for a write in progress, so none lands once it returns.
        ResetDigitizerForTest();
        const std::string profilePath = folder + ".INI";
        fs::remove(profilePath);
        EXPECT_FALSE(fs::exists(profilePath));
        FlashTest::TearDown();
    }

    // Two grey files (50, then 100) played by model 24 with every other slot held, so that no
    // buffer is set up after the first acquisition, whose slot comes back in `slot`.
    void AcquireFirstOfTwoHoldingTheOtherSlots(std::vector<int>& held, int& slot) {
        ASSERT_TRUE(Pillow(folder, R"PY(
for n in (1, 2):
    Image.new('L', (40, 30), 50 * n).save(d + '/Image%03d.bmp' % n)
)PY"));
        StartModel(24);
        SetImageSequence(0, folder + "/", "Image", "bmp", 1, 2, 2, 3);
        for (int free = PopFreeImageSlot(); free >= 0; free = PopFreeImageSlot())
            held.push_back(free);
        ASSERT_FALSE(held.empty());
        slot = Acquire();
        ASSERT_GE(slot, 0);
        EXPECT_EQ(GetImageSlot(slot)->GetRows()[5][5], 50);
    }

    // Brings the camera of a model up with the digitizer thread, as the start-up does. The
    // digitizer starts once per process and links itself into the acquisition controller then:
    // the controller is set up again here, never wiped, or a later test would lose that link.
    void StartModel(int32_t typeCode) {
        SelectCameraModel(typeCode);
        RegisterEmulatedCcdDrivers();
        ResetCameraDriverState();
        ResetImageManagerForTest();
        InitAcquisitionController();
        InitCameraDrivers();
        InitImageManager();
        StartDigitizerEmulator();
        ASSERT_TRUE(StartCameraDriver());
    }

    // One triggered acquisition through the controller and the digitizer thread. The image is
    // handed over only after its cycle ended, so once it is ready the next trigger is taken.
    int Acquire() {
        int32_t seen = 0;
        KSWaitEventCounter(GetImageReadyEvent(), seen, 0);
        EXPECT_EQ(TriggerInspection(1), 0);
        if (KSWaitEventCounter(GetImageReadyEvent(), seen, 5000) != 0)
            return -1;
        EXPECT_FALSE(IsAcquisitionInProgress());
        return PopReadyImageSlot();
    }

    std::string folder;
    // The digitizer thread runs on after a test and may still write the profile: one profile
    // serves every test and is never destroyed.
    static CProfile& SharedProfile() {
        static CProfile* shared = new CProfile;
        return *shared;
    }
    CProfile& profile = SharedProfile();
};

TEST_F(DigitizerTest, NumberedSequenceCyclesAndTheProfileFollows) {
    SetImageSequence(0, folder + "/", "Image", "bmp", 1, 3, 3, 3);
    for (int expected : {1, 2, 3, 1}) {
        char name[32];
        std::snprintf(name, sizeof name, "/Image%03d.bmp", expected);
        EXPECT_EQ(NextSequenceFileName(), folder + name);
    }
    // Written at most every half second while images flow; exact once flushed.
    FlushImageSequenceProfile();
    EXPECT_EQ(profile.GetInt("Image Sequence", "Current Number", -9), 1);
}

TEST_F(DigitizerTest, CurrentNumberIsKeptInsideTheRange) {
    SetImageSequence(0, "", "p", "bmp", 1, 50, 10, 3);
    EXPECT_EQ(GetImageSequenceState().current, 10);
    SetImageSequence(0, "", "p", "bmp", 1, 0xFFFF, 5, 3); // -1 as 16 bits: keep, then clamp
    EXPECT_EQ(GetImageSequenceState().current, 5);
    SetImageSequence(0, "", "p", "bmp", 1, 2, 5, 1);
    EXPECT_EQ(GetImageSequenceState().current, 2);
    EXPECT_EQ(GetImageSequenceState().digits, 1);
}

TEST_F(DigitizerTest, FolderListingIsSortedAndIgnoresCase) {
    for (const char* f : {"b.BMP", "a.bmp", "c.png", "d.bmpx"})
        std::ofstream(folder + "/" + f) << "x";
    fs::create_directory(folder + "/e.bmp");
    SetImageSequence(1, folder + "/", "", "bmp", 0, 0, 0, 3);
    const std::vector<std::string> expected = {folder + "/a.bmp", folder + "/b.BMP", folder + "/a.bmp"};
    for (const std::string& e : expected)
        EXPECT_EQ(NextSequenceFileName(), e);
    SetImageSequence(1, folder + "/", "", "tif", 0, 0, 0, 3);
    EXPECT_EQ(NextSequenceFileName(), "");
}

// A folder of Pillow files played in order into the slots of a grey VGA camera.
TEST_F(DigitizerTest, PlaysPillowFolderIntoSlots) {
    ASSERT_TRUE(Pillow(folder, R"PY(
W, H = 40, 30
rgb = Image.new('RGB', (W, H))
rgb.putdata([((x * 6) & 255, (y * 8) & 255, (x + y) & 255) for y in range(H) for x in range(W)])
grey = Image.new('L', (W, H)); grey.putdata([(x * 3 + y * 5) & 255 for y in range(H) for x in range(W)])
pal = grey.convert('P'); pal.putpalette([255 - i // 3 for i in range(768)])
rgb.save(d + '/a_rgb.bmp'); grey.save(d + '/b_grey.png'); rgb.save(d + '/c_rgb.jpg', quality=90)
pal.save(d + '/d_pal.bmp')
b = open(d + '/a_rgb.bmp', 'rb').read(); open(d + '/e_cut.bmp', 'wb').write(b[:200])
rgb.convert('RGBA').save(d + '/f_rgba.png')
pure = Image.new('RGBA', (3, 1)); pure.putdata([(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255)])
pure.save(d + '/g_pure32.bmp')
import os; os.mkdir(d + '/raw')
Image.open(d + '/c_rgb.jpg').convert('RGB').save(d + '/raw/c.ppm')
)PY"));
    StartModel(24); // grey, 640 x 480
    SetImageSequence(1, folder + "/", "", "*", 0, 0, 0, 3);
    const std::vector<uint8_t> jpeg = ReadAll(folder + "/raw/c.ppm");
    ASSERT_GT(jpeg.size(), size_t(40 * 30 * 3));
    const uint8_t* jpegPixels = jpeg.data() + jpeg.size() - 40 * 30 * 3;
    auto greyOf = [](int r, int g, int b) { return uint8_t(0.299 * r + 0.587 * g + 0.114 * b + 0.5); };

    struct Expect {
        const char* file;
        bool available;
        uint8_t (*pixel)(int x, int y, const uint8_t* jpeg);
    };
    static const auto rgbGrey = [](int x, int y, const uint8_t*) {
        return uint8_t(0.299 * ((x * 6) & 255) + 0.587 * ((y * 8) & 255) + 0.114 * ((x + y) & 255) + 0.5);
    };
    const Expect plays[] = {
        {"a_rgb.bmp", true, [](int x, int y, const uint8_t* j) { return rgbGrey(x, y, j); }},
        {"b_grey.png", true, [](int x, int y, const uint8_t*) { return uint8_t((x * 3 + y * 5) & 255); }},
        {"c_rgb.jpg", true, nullptr},
        {"d_pal.bmp", true, [](int x, int y, const uint8_t*) { return uint8_t((x * 3 + y * 5) & 255); }},
        {"e_cut.bmp", false, nullptr},
        {"f_rgba.png", false, nullptr},
        {"g_pure32.bmp", true, nullptr},
        {"a_rgb.bmp", true, [](int x, int y, const uint8_t* j) { return rgbGrey(x, y, j); }},
    };
    for (const Expect& e : plays) {
        SCOPED_TRACE(e.file);
        const int slot = Acquire();
        ASSERT_GE(slot, 0);
        CImage* image = GetImageSlot(slot);
        const std::string path = folder + "/" + e.file;
        EXPECT_STREQ(image->GetName(), (e.available ? path : path + ": Unavailable").c_str());
        uint8_t** rows = image->GetRows();
        EXPECT_EQ(rows[35][45], 0); // outside the file: black
        if (!e.available) {
            EXPECT_EQ(rows[5][5], 0);
        } else if (std::string(e.file) == "g_pure32.bmp") {
            EXPECT_EQ(rows[0][0], 76);
            EXPECT_EQ(rows[0][1], 150);
            EXPECT_EQ(rows[0][2], 29);
        } else {
            for (int y = 0; y < 30; ++y)
                for (int x = 0; x < 40; ++x) {
                    const uint8_t* j = jpegPixels + (y * 40 + x) * 3;
                    const uint8_t want = e.pixel ? e.pixel(x, y, nullptr) : greyOf(j[0], j[1], j[2]);
                    ASSERT_EQ(rows[y][x], want) << x << "," << y;
                }
        }
        EXPECT_EQ(FreeImageSlot(slot), 0);
    }
}

TEST_F(DigitizerTest, ReadAheadNeverOutlivesAChangedFile) {
    // The next file is decoded ahead while the camera waits; a file changed since must be
    // read again, and each trigger still takes exactly the next file of the sequence.
    ASSERT_TRUE(Pillow(folder, R"PY(
for n, v in ((1, 10), (2, 20), (3, 30)):
    Image.new('L', (40, 30), v).save(d + '/Image%03d.bmp' % n)
)PY"));
    StartModel(24);
    SetImageSequence(0, folder + "/", "Image", "bmp", 1, 3, 3, 3);
    auto acquireValue = [&]() -> int {
        const int slot = Acquire();
        if (slot < 0)
            return -1;
        const int v = GetImageSlot(slot)->GetRows()[5][5];
        EXPECT_EQ(FreeImageSlot(slot), 0);
        return v;
    };
    EXPECT_EQ(acquireValue(), 10);
    const std::string second = folder + "/Image002.bmp";
    for (int i = 0; i < 3000 && ReadAheadPathForTest() != second; ++i)
        KSSleep(10);
    ASSERT_EQ(ReadAheadPathForTest(), second);
    ASSERT_TRUE(Pillow(folder, "Image.new('L', (40, 30), 77).save(d + '/Image002.bmp')\n"));
    EXPECT_EQ(acquireValue(), 77);
    EXPECT_EQ(acquireValue(), 30);
    EXPECT_EQ(acquireValue(), 10);
}

TEST_F(DigitizerTest, EveryByteTheFileLeavesIsBlackWhateverTheSlotHeldBefore) {
    // Slots are reused: what a smaller, failed or larger file does not cover must not show the
    // previous image.
    ASSERT_TRUE(Pillow(folder, R"PY(
Image.new('L', (40, 30), 9).save(d + '/Image001.bmp')
open(d + '/Image002.bmp', 'wb').write(open(d + '/Image001.bmp', 'rb').read()[:200])
Image.new('L', (1024, 768), 5).save(d + '/Image003.bmp')
)PY"));
    StartModel(24); // grey, 640 x 480
    SetImageSequence(0, folder + "/", "Image", "bmp", 1, 3, 3, 3);
    const struct { int width, height, value; } files[] = {{40, 30, 9}, {0, 0, 0}, {640, 480, 5}, {40, 30, 9}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.value);
        // Under the digitizer lock, so no slot is being filled ahead meanwhile; one filled
        // before is overwritten here, so the camera is told to forget it.
        ASSERT_TRUE(TakeDigitizerLock(5000));
        for (int n = 0; n < GetImagePoolSize(); ++n)
            if (CImage* image = GetImageSlot(n); image && image->GetPlaneBuffer(PLANE_GREY))
                std::memset(image->GetPlaneBuffer(PLANE_GREY), 0xAB, size_t(image->totalBytes));
        ForgetPrefilledSlotForTest();
        GiveDigitizerLock();
        const int slot = Acquire();
        ASSERT_GE(slot, 0);
        const CImage* image = GetImageSlot(slot);
        const uint8_t* grey = image->GetPlaneBuffer(PLANE_GREY);
        const int stride = GetImageSlotStride(slot);
        ASSERT_EQ(stride, 640);
        for (int64_t i = 0; i < image->totalBytes; ++i) {
            const int64_t x = i % stride, y = i / stride;
            ASSERT_EQ(grey[i], x < f.width && y < f.height ? f.value : 0) << x << "," << y;
        }
        EXPECT_EQ(FreeImageSlot(slot), 0);
    }
}

TEST_F(DigitizerTest, SlotFilledAheadServesOnlyTheTriggerItWasFilledFor) {
    // While the camera waits, the next file goes into the slot prepared for the next trigger. A
    // request on another preparation of that slot (here a user image with its own window) or a
    // file changed since must get a fresh copy.
    ASSERT_TRUE(Pillow(folder, R"PY(
for n in (1, 2, 3):
    img = Image.new('L', (40, 30))
    img.putdata([(x * 3 + y * 5 + 40 * n) & 255 for y in range(30) for x in range(40)])
    img.save(d + '/Image%03d.bmp' % n)
)PY"));
    StartModel(24);
    SetImageSequence(0, folder + "/", "Image", "bmp", 1, 3, 3, 3);
    auto file = [&](int n) { return folder + "/Image00" + std::to_string(n) + ".bmp"; };
    auto waitFilledAhead = [&](const std::string& path) {
        for (int i = 0; i < 3000 && PrefilledPathForTest() != path; ++i)
            KSSleep(10);
        return PrefilledPathForTest() == path;
    };
    // Pixels (x, y) of the window as file n has them, or the first mismatch.
    auto expectFile = [](int slot, int n, int x0, int y0, int x1, int y1) {
        CImage* image = GetImageSlot(slot);
        ASSERT_NE(image, nullptr);
        uint8_t** rows = image->GetRows();
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                ASSERT_EQ(rows[y][x], (x * 3 + y * 5 + 40 * n) & 255) << x << "," << y;
    };
    int slot = Acquire();
    ASSERT_GE(slot, 0);
    expectFile(slot, 1, 0, 0, 39, 29);
    EXPECT_EQ(FreeImageSlot(slot), 0);

    ASSERT_TRUE(waitFilledAhead(file(2)));
    CImagingParams params = GetDefaultImagingParams();
    const int16_t window[4] = {8, 6, 27, 21};
    std::copy(window, window + 4, params.AcquisitionWindow);
    slot = AcquireUserImage(params, 2000);
    ASSERT_GE(slot, 0);
    EXPECT_STREQ(GetImageSlot(slot)->GetName(), file(2).c_str());
    expectFile(slot, 2, 8, 6, 27, 21);
    EXPECT_EQ(FreeImageSlot(slot), 0);

    slot = Acquire();
    ASSERT_GE(slot, 0);
    expectFile(slot, 3, 0, 0, 39, 29);
    EXPECT_EQ(FreeImageSlot(slot), 0);
    ASSERT_TRUE(waitFilledAhead(file(1)));
    ASSERT_TRUE(Pillow(folder, R"PY(
img = Image.new('L', (40, 30))
img.putdata([(x * 3 + y * 5 + 40 * 2) & 255 for y in range(30) for x in range(40)])
img.save(d + '/Image001.bmp')
)PY"));
    slot = Acquire();
    ASSERT_GE(slot, 0);
    expectFile(slot, 2, 0, 0, 39, 29);
    EXPECT_EQ(FreeImageSlot(slot), 0);
}

TEST_F(DigitizerTest, SlotFreedWhileTheCameraWaitsIsFilledAheadToo) {
    // With every slot taken, no buffer is set up after an acquisition; the slot an inspection
    // frees later becomes the next trigger's, and the camera must hear of it to fill it ahead.
    std::vector<int> held;
    int slot = -1;
    ASSERT_NO_FATAL_FAILURE(AcquireFirstOfTwoHoldingTheOtherSlots(held, slot));
    EXPECT_EQ(GetICImageHandle(), -1); // nothing left to set up
    // The camera has done its round after that acquisition (the next file is read ahead) and
    // sleeps: only the freed slot can wake it now.
    const std::string second = folder + "/Image002.bmp";
    for (int i = 0; i < 3000 && ReadAheadPathForTest() != second; ++i)
        KSSleep(10);
    ASSERT_EQ(ReadAheadPathForTest(), second);
    EXPECT_EQ(FreeImageSlot(slot), 0);
    for (int i = 0; i < 3000 && PrefilledPathForTest() != second; ++i)
        KSSleep(10);
    EXPECT_EQ(PrefilledPathForTest(), second);
    slot = Acquire();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(GetImageSlot(slot)->GetRows()[5][5], 100);
    EXPECT_EQ(FreeImageSlot(slot), 0);
    for (int n : held)
        EXPECT_EQ(FreeImageSlot(n), 0);
}

TEST_F(DigitizerTest, FileChangedAfterItsReadAheadIsReadAgainThoughASlotWasFilledFromIt) {
    // A slot is filled ahead from the file read ahead without asking the disk again: the trigger
    // that takes the slot must still see that the file changed in between and read it afresh.
    std::vector<int> held;
    int slot = -1;
    ASSERT_NO_FATAL_FAILURE(AcquireFirstOfTwoHoldingTheOtherSlots(held, slot));
    const std::string second = folder + "/Image002.bmp";
    for (int i = 0; i < 3000 && ReadAheadPathForTest() != second; ++i)
        KSSleep(10);
    ASSERT_EQ(ReadAheadPathForTest(), second);
    ASSERT_EQ(PrefilledPathForTest(), ""); // no slot to fill yet: the file waits in the read-ahead
    ASSERT_TRUE(Pillow(folder, "Image.new('L', (40, 30), 77).save(d + '/Image002.bmp')\n"));
    EXPECT_EQ(FreeImageSlot(slot), 0); // the camera fills this slot ahead from the read-ahead
    for (int i = 0; i < 3000 && PrefilledPathForTest() != second; ++i)
        KSSleep(10);
    ASSERT_EQ(PrefilledPathForTest(), second);
    slot = Acquire();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(GetImageSlot(slot)->GetRows()[5][5], 77);
    EXPECT_STREQ(GetImageSlot(slot)->GetName(), second.c_str());
    EXPECT_EQ(FreeImageSlot(slot), 0);
    for (int n : held)
        EXPECT_EQ(FreeImageSlot(n), 0);
}

TEST_F(DigitizerTest, ColourCameraFillsTheThreePlanes) {
    ASSERT_TRUE(Pillow(folder, R"PY(
Image.new('RGB', (4, 4), (200, 100, 50)).save(d + '/Img1.png')
Image.new('L', (4, 4), 77).save(d + '/Img2.png')
)PY"));
    StartModel(27);                                              // colour, 640 x 480
    SetImageSequence(0, folder + "/", "Img", "png", 1, 2, 2, 1); // next: 1
    for (auto [r, g, b] : {std::tuple{200, 100, 50}, {77, 77, 77}}) {
        const int slot = Acquire();
        ASSERT_GE(slot, 0);
        CImage* image = GetImageSlot(slot);
        ASSERT_TRUE(image->IsColor());
        EXPECT_EQ(image->GetRedRows()[3][3], r);
        EXPECT_EQ(image->GetGreenRows()[3][3], g);
        EXPECT_EQ(image->GetBlueRows()[3][3], b);
        EXPECT_EQ(image->GetRows()[3][3], uint8_t((2 * (r + 2 * g + b) + 3) >> 3));
        EXPECT_EQ(FreeImageSlot(slot), 0);
    }
}

TEST_F(DigitizerTest, LargerFileGivesOnlyTheWindowAndCodesTellFailures) {
    ASSERT_TRUE(Pillow(folder, R"PY(
big = Image.new('L', (1024, 768)); big.putpixel((639, 479), 201); big.putpixel((640, 479), 99)
big.save(d + '/big0.bmp')
Image.new('RGBA', (4, 4)).save(d + '/alpha.png')
open(d + '/junk.jpg', 'wb').write(b'\xff\xd8\xff\xe0 not really')
)PY"));
    CImage loose;
    const int16_t window[4] = {0, 0, 639, 479};
    EXPECT_EQ(DecodeFileIntoImage((folder + "/big0.bmp").c_str(), loose, window), DigitizerNoDriver);
    StartModel(24);
    SetImageSequence(0, folder + "/", "big", "bmp", 0, 0, 0, 1);
    const int slot = Acquire();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(GetImageSlotStride(slot), 640);
    EXPECT_EQ(GetImageSlot(slot)->GetRows()[479][639], 201);
    CImage* image = GetImageSlot(slot);
    EXPECT_EQ(DecodeFileIntoImage((folder + "/alpha.png").c_str(), *image, window), DigitizerBadPixelFormat);
    EXPECT_EQ(DecodeFileIntoImage((folder + "/junk.jpg").c_str(), *image, window), DigitizerCannotDecode);
    EXPECT_EQ(DecodeFileIntoImage((folder + "/missing.bmp").c_str(), *image, window), DigitizerCannotDecode);
    EXPECT_EQ(FreeImageSlot(slot), 0);
}

TEST_F(DigitizerTest, SequenceFileRoundTripAndOlderStamps) {
    StartModel(24);
    SetImageSequence(1, "/img/", "Pre", "png", 2, 4, 9, 5);
    ASSERT_EQ(SaveImageSequenceFile(), 0);
    SetImageSequence(0, "", "", "", 0, 0, 0, 3);
    ASSERT_TRUE(LoadImageSequenceFile());
    ImageSequenceState s = GetImageSequenceState();
    EXPECT_EQ(s.type, 1);
    EXPECT_EQ(s.directory, "/img/");
    EXPECT_EQ(s.prefix, "Pre");
    EXPECT_EQ(s.extension, "png");
    EXPECT_EQ(s.first + s.current + s.last + s.digits, 2 + 4 + 9 + 5);

    auto write = [](uint32_t stamp, const char* typeText) {
        CParamFileStream f;
        ASSERT_EQ(f.Open(kImageLoadFile, 2), 0);
        f.WriteUInt(stamp);
        f.WriteUInt(0);
        char field[200] = "/old/";
        f.WriteBlock(field, 200);
        f.WriteBlock(field, 200);
        if (typeText) {
            std::snprintf(field, sizeof field, "%s", typeText);
            f.WriteBlock(field, 200);
        }
        for (uint32_t v : {1u, 2u, 1u, 3u})
            f.WriteUInt(v);
        ASSERT_EQ(f.Close(), 0);
    };
    write(kImageLoadStampFileType, "image/png");
    ASSERT_TRUE(LoadImageSequenceFile());
    EXPECT_EQ(GetImageSequenceState().extension, "PNG");
    write(kImageLoadStampFileType, "image/x-none");
    ASSERT_TRUE(LoadImageSequenceFile());
    EXPECT_EQ(GetImageSequenceState().extension, "BMP");
    write(kImageLoadStampOld, nullptr);
    ASSERT_TRUE(LoadImageSequenceFile());
    EXPECT_EQ(GetImageSequenceState().directory, "/old/");
    write(0x1234, nullptr);
    SetImageSequence(0, "/kept/", "", "bmp", 0, 0, 0, 3);
    EXPECT_FALSE(LoadImageSequenceFile());
    EXPECT_EQ(GetImageSequenceState().directory, "/kept/");
    std::string ext;
    EXPECT_TRUE(FindEncoderExtension("image/jpeg", ext));
    EXPECT_EQ(ext, "JPG");
}

TEST_F(DigitizerTest, LoadNextSequenceImageStepsThroughTheFolder) {
    ASSERT_TRUE(Pillow(folder, R"PY(
for i, v in enumerate([10, 20, 30]):
    Image.new('L', (8, 8), v).save(d + '/s%03d.bmp' % (i + 1))
)PY"));
    StartModel(24);
    const int slot = PopFreeImageSlot();
    ASSERT_GE(slot, 0);
    CImage& image = *GetImageSlot(slot);
    SetImageSequence(1, folder + "/", "", "bmp", 0, 0, 0, 3);
    const std::string first = folder + "/s001.bmp";
    ASSERT_TRUE(LoadNextSequenceImage(first.c_str(), image, -1, 0, false));
    EXPECT_STREQ(image.GetName(), (folder + "/s003.bmp").c_str());
    EXPECT_EQ(image.GetRows()[2][2], 30);
    ASSERT_TRUE(LoadNextSequenceImage((folder + "/s003.bmp").c_str(), image, -1, 2, true));
    EXPECT_EQ(image.GetRows()[2][2], 10);
    // Resynchronised: the continuous acquisition goes on after the file shown.
    EXPECT_EQ(NextSequenceFileName(), folder + "/s002.bmp");
    EXPECT_FALSE(LoadNextSequenceImage((folder + "/nothere.bmp").c_str(), image, -1, 2, false));
    EXPECT_FALSE(LoadNextSequenceImage("no-dot", image, -1, 2, false));

    // Numbered: the digits before the dot give the number.
    SetImageSequence(0, folder + "/", "s", "bmp", 1, 1, 3, 3);
    ASSERT_TRUE(LoadNextSequenceImage((folder + "/s001.bmp").c_str(), image, -1, 0, true));
    EXPECT_EQ(image.GetRows()[2][2], 30);
    EXPECT_EQ(GetImageSequenceState().current, 3);
    EXPECT_FALSE(LoadNextSequenceImage((folder + "/s007.bmp").c_str(), image, -1, 1, false));
    EXPECT_EQ(FreeImageSlot(slot), 0);
}

} // namespace

namespace {

struct Session {
    Session() {
        request.Allocate(CMsgStream::MAX_CAPACITY, 2);
        reply.Allocate(CMsgStream::MAX_CAPACITY, 2);
        state.request = &request;
        state.reply = &reply;
    }
    int Run(const std::string& bytes) {
        request.Reset();
        request.Write(bytes.data(), int(bytes.size()));
        return ImageSequenceCommand(state);
    }
    CMsgStream request, reply;
    TMState state;
};

std::string UShorts(std::initializer_list<uint16_t> values) {
    std::string out;
    for (uint16_t v : values) {
        out += char(v >> 8);
        out += char(v & 0xFF);
    }
    return out;
}

TEST_F(DigitizerTest, SequenceCommandsSetTheSequenceAndTheProfile) {
    StartModel(24);
    Session s;
    EXPECT_EQ(s.Run("D/frames/\r"), 0);
    EXPECT_EQ(s.Run("PShot\r"), 0);
    EXPECT_EQ(s.Run("Tpng\r"), 0);
    profile.WriteString("Image Sequence", "FileType", "image/bmp");
    EXPECT_EQ(s.Run("N" + UShorts({0, 5, 7, 9, 1})), 0);
    const ImageSequenceState st = GetImageSequenceState();
    EXPECT_EQ(st.directory, "/frames/");
    EXPECT_EQ(st.prefix, "Shot");
    EXPECT_EQ(st.extension, "png");
    EXPECT_EQ(st.first, 5);
    EXPECT_EQ(st.current, 7);
    EXPECT_EQ(st.last, 9);
    EXPECT_EQ(st.digits, 1); // taken as given; only the profile reading clamps
    EXPECT_EQ(profile.GetInt("Image Sequence", "FileDigits", 0), 1);
    EXPECT_EQ(profile.GetString("Image Sequence", "Directory", ""), "/frames/");
    EXPECT_EQ(profile.GetString("Image Sequence", "FileType", "gone"), "gone");
    EXPECT_EQ(NextSequenceFileName(), "/frames/Shot8.png");
    EXPECT_EQ(s.Run("Z"), 1);
    EXPECT_EQ(s.Run("S"), 0);
}

} // namespace
