// The adapter's reader handle and calibrator: configuration checks, the engine reader kept while nothing that
// shapes it changes and rebuilt when something does, and engine failures mapped to adapter codes.
#include "foundation/alarm/alarm.h"
#include "ocr/engine/ocr_adapter_codes.h"
#include "ocr/engine/ocr_alloc.h"
#include "ocr/engine/ocr_calibrator.h"
#include "ocr/engine/ocr_reader_handle.h"
#include "ocr/engine/semi_font.h"
#include "ocr/tests/engine/engine_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace {

OcrConfig SemiConfig() {
    OcrConfig config;
    config.SetReadType(1);
    config.SetImageSize(240, 60);
    config.SetTrainingBox(5, 5, 40, 30);
    config.SetFontData(OcrFontData(kSemiFontImage, int32_t(kSemiFontImageSize)));
    return config;
}

class StopNow : public CAlarm {
public:
    bool IsExpired() override { return true; }
    int32_t GetRemainingMs() override { return 0; }
    bool IsTimed() override { return false; }
};

// Counts the polls: a configure that keeps the reader polls only in the adapter (three times),
// one that builds a new reader polls inside the engine too.
class CountPolls : public CAlarm {
public:
    bool IsExpired() override {
        ++polls;
        return false;
    }
    int32_t GetRemainingMs() override { return 1000; }
    bool IsTimed() override { return false; }
    int polls = 0;
};

bool Rebuilt(OcrReaderHandle& handle, const OcrConfig& config) {
    CountPolls counter;
    EXPECT_EQ(handle.Configure(config, &counter), 0);
    return counter.polls > 3;
}

TEST(OcrReaderHandle, KeepsTheEngineReaderUntilItsShapeChanges) {
    OcrReaderHandle handle;
    OcrConfig config = SemiConfig();
    EXPECT_TRUE(Rebuilt(handle, config));
    ASSERT_TRUE(handle.IsAllocated());
    ASSERT_NE(handle.EngineReader(), nullptr);
    EXPECT_FALSE(Rebuilt(handle, config));

    // Settings the engine reader does not hold keep it.
    config.SetContrast(2);
    config.SetReadType(2);
    config.SetImageCondition(4);
    config.SetChecksumFunction(1);
    EXPECT_FALSE(Rebuilt(handle, config));

    // Scales, size and performance parameters rebuild it.
    config.SetScales(1.5f, 2.0f);
    EXPECT_TRUE(Rebuilt(handle, config));
    EXPECT_FLOAT_EQ(handle.EngineReader()->imageRowScale, 2.0f);
    EXPECT_FLOAT_EQ(handle.EngineReader()->imageColScale, 1.5f);
    config.SetImageSize(250, 60);
    EXPECT_TRUE(Rebuilt(handle, config));
    EXPECT_EQ(handle.EngineReader()->sourceCols, 250);
    config.SetPerformanceParams(-3, 2, -2, 4, 0, 0.05f, 0.09f, 0.09f, 0.09f, 0.85f);
    EXPECT_TRUE(Rebuilt(handle, config));
    EXPECT_EQ(handle.EngineReader()->lPP2, -3);
    EXPECT_FALSE(Rebuilt(handle, config));

    // A copy builds its own reader when it is configured; the original keeps its one.
    OcrReaderHandle copy = handle;
    EXPECT_FALSE(copy.IsAllocated());
    ASSERT_EQ(copy.Configure(config, nullptr), 0);
    EXPECT_NE(copy.EngineReader(), handle.EngineReader());

    handle.Free();
    EXPECT_FALSE(handle.IsAllocated());
    EXPECT_EQ(handle.EngineReader(), nullptr);

    // No read has run: the results are not valid.
    OcrResults results;
    copy.GetResults(&results);
    EXPECT_FALSE(results.IsValid());
}

TEST(OcrReaderHandle, FailuresHaveAdapterCodes) {
    OcrReaderHandle handle;
    OcrConfig config = SemiConfig();
    config.SetReadType(0);
    EXPECT_EQ(handle.Configure(config, nullptr), -1021);
    EXPECT_FALSE(handle.IsAllocated());

    StopNow stop;
    EXPECT_EQ(handle.Configure(SemiConfig(), &stop), -91);
    EXPECT_FALSE(handle.IsAllocated());

    // A font image that is no font: the engine's code comes back as an adapter code.
    OcrConfig broken = SemiConfig();
    const uint8_t junk[16] = {1, 2, 3};
    broken.SetFontData(OcrFontData(junk, sizeof junk));
    const int rc = handle.Configure(broken, nullptr);
    EXPECT_LE(rc, -1001);
    EXPECT_GE(rc, -1084);
    EXPECT_EQ(rc, OcrMapEngineCode(handle.GetEngineResult()));
    EXPECT_FALSE(handle.IsAllocated());

    // A good configuration after a failed one builds a reader.
    ASSERT_EQ(handle.Configure(SemiConfig(), nullptr), 0);
    EXPECT_TRUE(handle.IsAllocated());
}

TEST(OcrReaderHandle, SnapshotOfTheCurrentConfiguration) {
    EngineScratch scratch;
    OcrReaderHandle handle;
    const std::vector<uint8_t> image(240 * 60, 200);
    EXPECT_EQ(
        handle.WriteSnapshot(scratch.File("a.cmd").c_str(), scratch.File("a.bmp").c_str(), image.data()),
        0); // the default configuration
    OcrConfig config = SemiConfig();
    config.SetScales(1.25f, 1.5f);
    ASSERT_EQ(handle.Configure(config, nullptr), 0);
    ASSERT_EQ(
        handle.WriteSnapshot(scratch.File("b.cmd").c_str(), scratch.File("b.bmp").c_str(), image.data()), 0);
    std::ifstream in(scratch.File("b.cmd"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("set imageWidth 240\n"), std::string::npos);
    EXPECT_NE(text.find("set colScale 1.250000\nset rowScale 1.500000\n"), std::string::npos);
    EXPECT_NE(text.find("\nread " + scratch.File("b.bmp") + "\n"), std::string::npos);
}

} // namespace

namespace {

TEST(OcrCalibrator, ConfigureChecksCopiesAndClearsTheFlagFirst) {
    OcrCalibrator calibrator;
    OcrConfig config = SemiConfig();
    config.SetTrainingChar('A');
    ASSERT_EQ(calibrator.Configure(config, nullptr), 0);
    EXPECT_TRUE(calibrator.IsConfigured());

    // The calibrator holds a copy: later changes of the caller's configuration do not reach it.
    config.SetTrainingBox(1, 1, 20, 20);
    EngineScratch scratch;
    const std::vector<uint8_t> image(240 * 60, 90);
    ASSERT_EQ(
        calibrator.WriteSnapshot(scratch.File("c.cmd").c_str(), scratch.File("c.bmp").c_str(), image.data()),
        0);
    std::ifstream in(scratch.File("c.cmd"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("set trainingChar 65\nset trainingCharBoxTop 5\nset trainingCharBoxLeft 5\n"),
              std::string::npos);
    EXPECT_NE(text.find("\ncalibrate " + scratch.File("c.bmp") + "\n"), std::string::npos);

    // A failed configure leaves the calibrator unconfigured.
    config.SetContrast(7);
    EXPECT_EQ(calibrator.Configure(config, nullptr), -1030);
    EXPECT_FALSE(calibrator.IsConfigured());
    StopNow stop;
    ASSERT_EQ(calibrator.Configure(SemiConfig(), nullptr), 0);
    EXPECT_EQ(calibrator.Configure(SemiConfig(), &stop), -91);
    EXPECT_FALSE(calibrator.IsConfigured());

    OcrResults results;
    calibrator.GetResults(&results);
    EXPECT_FALSE(results.IsValid());
}

} // namespace
