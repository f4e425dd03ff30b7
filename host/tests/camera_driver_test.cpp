/*
 * Checks the emulated CCD drivers against the camera model table: which driver answers for an
 * imager type, how it sizes buffers and rows, and how it handles windows and settings. The fixture
 * registers and initialises the drivers before each test. The tests then steer them through shared
 * state, namely the imager type in the model identity and the numbered camera settings, so the
 * order of writes and calls inside a test matters.
 */
#include "foundation/tests/params_test_flash.h"
#include "foundation/version/model_identity.h"
#include "host/camera/ccd_emulator.h"
#include "host/camera_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class EmulatedDriverTest : public FlashTest {
protected:
    // Registration comes before initialisation, and the reset sits between them so that
    // initialisation does not run on state left by an earlier test.
    void SetUp() override {
        FlashTest::SetUp();
        RegisterEmulatedCcdDrivers();
        ResetCameraDriverState();
        InitCameraDrivers();
    }
    // Initialisation is repeated after the write so that the drivers are set up under the new
    // imager type.
    static void Imager(int32_t type) {
        GetModelIdentity().imagerType = type;
        InitCameraDrivers();
    }
};

// Compares the name's contents, not the pointers, and gives nullptr when no driver matches. The
// caller does not own the result.
CCcdEmulator* Driver(const char* name) {
    for (int i = 0; i < kEmulatedDriverCount; ++i)
        if (std::string(GetEmulatedDriver(i)->m_name) == name)
            return GetEmulatedDriver(i);
    return nullptr;
}

TEST_F(EmulatedDriverTest, EachModelRowFindsExactlyItsDriver) {
    for (int32_t code = 0; code < 2048; ++code) {
        const CameraModelRow* row = FindCameraModelRow(code);
        if (!row)
            continue;
        SCOPED_TRACE(row->displayId);
        // Only the identity changes here, without another InitCameraDrivers, so Probe has to go by
        // the imager type in force at the call.
        GetModelIdentity().imagerType = row->imagerType;
        std::vector<std::string> present;
        for (int i = 0; i < kEmulatedDriverCount; ++i)
            if (GetEmulatedDriver(i)->Probe() == 0)
                present.push_back(GetEmulatedDriver(i)->m_name);
        // This must be an ASSERT: with no driver present, present[0] below would read past the end
        // of an empty vector.
        ASSERT_EQ(present.size(), 1u);
        // "CCcdKq2" plays as "ZORKq2dummyCCD".
        EXPECT_EQ(present[0], "ZOR" + std::string(row->cameraDriver).substr(4) + "dummyCCD");
    }
    GetModelIdentity().imagerType = -1;
    for (int i = 0; i < kEmulatedDriverCount; ++i)
        EXPECT_NE(GetEmulatedDriver(i)->Probe(), 0);
    EXPECT_EQ(GetCameraDriverCount(), kEmulatedDriverCount);
    EXPECT_EQ(GetCameraDriver(0)->m_driverId, 116); // table order as constructed
    EXPECT_EQ(GetCameraDriver(6)->m_driverId, 100);
}

TEST_F(EmulatedDriverTest, BufferSizesAndRowWidthsPerFamily) {
    struct Case {
        const char* driver;
        int32_t imager;
        int bufferSize;
        int fullWidth;
    };
    // Imager 5 is served by ZORKq2dummyCCD; the other two drivers paired with it expect buffer
    // size 0 but keep their row widths of 640 and 704.
    const Case cases[] = {
        {"ZORKq16dummyCCD", 15, 309120, 640},  {"ZORKq2dummyCCD", 5, 646 * 480 + 32, 646},
        {"ZORKq2dummyCCD", 8, 312064, 646},    {"ZORKq3dummyCCD", 9, 1024 * 768 + 32, 1024},
        {"ZORKq4dummyCCD", 11, 1310752, 1280}, {"ZORKq17dummyCCD", 16, 308224, 640},
        {"ZORKq17dummyCCD", 5, 0, 640},        {"ZORKq5dummyCCD", 13, 2048 * 1024 + 32, 2048},
        {"ZORKq0dummyCCD", 3, 337984, 704},    {"ZORKq0dummyCCD", 5, 0, 704},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " imager " + std::to_string(c.imager));
        Imager(c.imager);
        CCcdEmulator* d = Driver(c.driver);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->GetImageBufferSize(), c.bufferSize);
        // Edges are left, top, right, bottom and inclusive, so the last column is m_width - 1.
        const int16_t full[4] = {0, 0, int16_t(d->m_width - 1), int16_t(d->m_height - 1)};
        EXPECT_EQ(d->GetWindowWidth(full), c.fullWidth);
    }
}

TEST_F(EmulatedDriverTest, LineScanRowsFollowSettingSix) {
    Imager(13);
    CCcdEmulator* d = Driver("ZORKq5dummyCCD");
    // The rows are held within 1 to 8190: 9000 comes down to 8190 and 0 goes up to 1. Only the
    // first element spells out its type; the braced ones take the pair type deduced from it.
    for (auto [setting, rows] : {std::pair{3000, 3000}, {9000, 8190}, {0, 1}}) {
        SetCameraSetting(6, setting);
        d->ClampRows();
        EXPECT_EQ(d->GetRows(), rows);
        EXPECT_EQ(d->m_height, rows);
    }
    CImagingParams params;
    d->ApplyParamDefaults(params);
    EXPECT_EQ(params.word12, 1);
    EXPECT_EQ(params.ExposureTime, 50u);
    params.ExposureTime = 700;
    d->ApplyParamDefaults(params); // set once only
    EXPECT_EQ(params.ExposureTime, 700u);
}

TEST_F(EmulatedDriverTest, WindowAlignmentAndRowTables) {
    CCcdEmulator* kq2 = Driver("ZORKq2dummyCCD");
    int16_t w[4] = {3, 5, 100, 200};
    kq2->AlignWindow(w);
    // Left and top go down to even, right and bottom up to odd, which leaves an even size: 101 - 2
    // + 1 = 100 columns and 201 - 4 + 1 = 198 rows.
    EXPECT_EQ((std::vector<int16_t>(w, w + 4)), (std::vector<int16_t>{2, 4, 101, 201}));

    CCcdEmulator* kq0 = Driver("ZORKq0dummyCCD");
    const int16_t full[4] = {0, 0, 639, 479};
    std::vector<uint8_t> buffer(400000);
    std::vector<uint8_t*> table(481);
    ASSERT_EQ(kq0->FillRowTable(full, table.data(), buffer.data()), 0);
    // Rows lie 704 bytes apart although the window is 640 wide, and the first pixel sits 38 bytes
    // into its row.
    EXPECT_EQ(table[0], buffer.data() + 38);
    EXPECT_EQ(table[479], buffer.data() + 38 + 479 * 704);
    int16_t narrow[4] = {100, 0, 200, 10};
    kq0->AlignWindow(narrow);
    EXPECT_EQ(narrow[0], 0);
    EXPECT_EQ(narrow[2], 201);

    // Rows above the window share its first row, rows below its last.
    CCcdEmulator* kq3 = Driver("ZORKq3dummyCCD");
    // This window is 100 by 100. Row pointers are shifted back by the left edge, 10, so column 10
    // of row 100 is the buffer's first byte, and row 150 starts 50 * 100 bytes further on.
    const int16_t part[4] = {10, 100, 109, 199};
    std::vector<uint8_t*> rows(768);
    ASSERT_EQ(kq3->FillRowTable(part, rows.data(), buffer.data()), 0);
    EXPECT_EQ(rows[0], buffer.data() - 10);
    EXPECT_EQ(rows[150], buffer.data() - 10 + 50 * 100);
    EXPECT_EQ(rows[767], rows[199]);
}

TEST_F(EmulatedDriverTest, SettingsGoThroughTheCameraSettings) {
    CCcdEmulator* d = Driver("ZORKq16dummyCCD");
    int32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(d->GetSetting(4, &a, nullptr, &c), -2);
    EXPECT_EQ(d->GetSetting(4, &a, &b, &c), 0);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(d->SetSetting(4, 12), 0);
    EXPECT_EQ(d->GetSetting(4, &a, &b, &c), 0);
    // 36 is 3 * 12, the sum when all three outputs carry the value just set.
    EXPECT_EQ(a + b + c, 36);
    EXPECT_TRUE(d->IsSoftwareTrigger());
    float pw = 0, ph = 0;
    d->GetPixelPitch(&pw, &ph);
    EXPECT_FLOAT_EQ(pw, 7.4e-6f);
    EXPECT_FLOAT_EQ(ph, 7.4e-6f);
}

} // namespace
