/*
 * Exercises the engine's support layer: counted allocation, time and abort budgets, the error
 * record with its log file, message formatting, and little-endian file access. The tests are
 * sequences, where later expectations rest on the state left by earlier calls, so steps cannot be
 * reordered freely. Elapsed time is simulated by moving a budget's lastTime back, so nothing has
 * to sleep.
 */
#include "ocr/engine/engine_support.h"
#include "ocr/tests/engine/engine_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(EngineSupport, AllocationRefusesZeroSizeAndATakenTarget) {
    // Starts above zero to show that sizes are added: 5 + 16 = 21. The refused requests, of zero
    // size and into a taken target, leave the sum alone.
    int32_t total = 5;
    void* block = nullptr;
    EXPECT_EQ(EngineAlloc(&block, 0, &total, 1), kEngineZeroSize);
    EXPECT_EQ(block, nullptr);
    ASSERT_EQ(EngineAlloc(&block, 16, &total, 2), 0);
    EXPECT_EQ(total, 21);
    // The block was requested with 2 as last argument, and its last byte must then hold 7.
    EXPECT_EQ(static_cast<uint8_t*>(block)[15], 7);
    // A filled target is neither replaced nor leaked (the sanitizer sees a leak).
    void* const first = block;
    EXPECT_EQ(EngineAlloc(&block, 8, &total, 1), kEngineTargetTaken);
    EXPECT_EQ(block, first);
    EXPECT_EQ(total, 21);
    EngineFree(&block);
    EXPECT_EQ(block, nullptr);
    // Freeing clears the pointer, so a second call finds null and does nothing.
    EngineFree(&block);
}

TEST(EngineSupport, BudgetsCheckTheirFormAndEndWhenUsedUp) {
    // Flags 1 and 2 pass alone but not together as 3. Flag 4 needs an abort pointer, so it fails
    // without one and passes within 5 when one is given. 8 is no valid flag, and units 0 and 4 are
    // refused.
    const struct {
        int32_t flags, unit;
        bool withAbort;
        int expect;
    } cases[] = {
        {3, 1, false, kEngineBadBudget},
        {4, 1, false, kEngineBadBudget},
        {8, 1, false, kEngineBadBudget},
        {1, 4, false, kEngineBadBudget},
        {1, 0, false, kEngineBadBudget},
        {1, 3, false, 0},
        {2, 2, false, 0},
        {5, 1, true, 0},
    };
    int32_t abort = 0;
    for (const auto& c : cases) {
        EngineBudget budget{c.flags, c.unit, c.withAbort ? &abort : nullptr, 10.0f, 0};
        EXPECT_EQ(BudgetStart(&budget), c.expect) << c.flags << " " << c.unit;
    }
    // A null budget means no limit, so callers can pass one through without testing it.
    EXPECT_EQ(BudgetStart(nullptr), 0);
    EXPECT_EQ(BudgetCheck(nullptr), 0);

    // 2.0 s in seconds: the check answers -91 once two seconds have passed since the start.
    EngineBudget budget{kBudgetProcessClock, 3, nullptr, 2.0f, 0};
    ASSERT_EQ(BudgetStart(&budget), 0);
    EXPECT_EQ(BudgetCheck(&budget), 0);
    // Moving lastTime back acts as if 1.9 seconds had passed, just under the limit. The further
    // 0.11 brings it to 2.01, just over.
    budget.lastTime -= 1.9f;
    EXPECT_EQ(BudgetCheck(&budget), 0);
    budget.lastTime -= 0.11f;
    EXPECT_EQ(BudgetCheck(&budget), kEngineStopped);

    // The allowance is so large that the clock cannot end this budget, which leaves the abort flag
    // as the only cause. It is read through the pointer at each check, so setting it after the
    // start takes effect.
    EngineBudget watched{kBudgetAbortFlag | kBudgetWallClock, 1, &abort, 1e9f, 0};
    ASSERT_EQ(BudgetStart(&watched), 0);
    EXPECT_EQ(BudgetCheck(&watched), 0);
    abort = 1;
    EXPECT_EQ(BudgetCheck(&watched), kEngineStopped);
}

TEST(EngineSupport, SnapshotConsumesTheTimeSinceTheLastReading) {
    EngineBudget source{kBudgetProcessClock, 1, nullptr, 5000.0f, 0};
    ASSERT_EQ(BudgetStart(&source), 0);
    source.lastTime -= 1000.0f;
    EngineBudget target;
    EXPECT_EQ(BudgetSnapshot(&source, nullptr), kEngineBadBudget);
    ASSERT_EQ(BudgetSnapshot(&source, &target), 0);
    // Of 5000 units 1000 have passed, so 4000 remain, with 50 of slack for the time the test
    // itself takes.
    EXPECT_NEAR(target.remaining, 4000.0f, 50.0f);
    // The target's clock starts from the moment of the snapshot, so the 1000 already deducted are
    // not charged again.
    EXPECT_GT(target.lastTime, source.lastTime + 900.0f);
    // A further 5000 uses up the source's whole allowance, so the snapshot must report the stop.
    source.lastTime -= 5000.0f;
    EXPECT_EQ(BudgetSnapshot(&source, &target), kEngineStopped);
}

TEST(EngineSupport, ErrorRecordKeepsTheHighestAndLogsReferences) {
    EngineErrorReport report{};
    EngineContext context;
    context.error = &report;
    OcrTraceBlock trace{};
    trace.marker = kTraceNestedMarker;
    ASSERT_EQ(EngineBeginCall(&context, &trace), 0);
    EXPECT_EQ(context.mode, 3);
    // Clears the nested marker, so that the mode can follow from the flag alone.
    trace = OcrTraceBlock{};
    trace.flags = kTraceReportMode;
    ASSERT_EQ(EngineBeginCall(&context, &trace), 0);
    EXPECT_EQ(context.mode, 2);

    EngineSetOperation(&context, "OCRAlloc");
    EXPECT_EQ(ReportError(&context, 2, -13, "font.c", 10), 0);
    EXPECT_STREQ(report.message, "font.c @ 10:: OCRAlloc");
    // A report uses up the operation name, so it has to be set again before each report that
    // should carry it.
    EXPECT_STREQ(context.operation, "");
    EngineSetOperation(&context, "OCRRead");
    ReportError(&context, 2, -14, "read.c", 20);
    EXPECT_STREQ(report.message, "read.c @ 20:: OCRRead") << "equal severity, another code: replaced";
    ReportError(&context, 2, -14, "other.c", 30);
    EXPECT_STREQ(report.message, "read.c @ 20:: OCRRead") << "same severity and code: unchanged";
    // A lower severity never displaces the record, while the higher one below does.
    ReportError(&context, 1, -99, "low.c", 40);
    EXPECT_EQ(report.code, -14);
    ReportError(&context, 4, -10, "mem.c", 50);
    EXPECT_EQ(report.severity, 4);
    EXPECT_EQ(report.code, -10);

    // A log path of 127 characters is used; 128 characters is a fatal -11.
    EngineScratch scratch;
    // The folder's path with its slash takes 28 characters, so 99 letters are added to reach 127.
    std::string path = scratch.File("");
    path += std::string(127 - path.size(), 'r');
    ASSERT_EQ(path.size(), 127u);
    report = EngineErrorReport{};
    // The extra byte copies the terminating zero.
    std::memcpy(report.refPath, path.c_str(), path.size() + 1);
    EngineSetOperation(&context, "OCRAlloc");
    ASSERT_EQ(ReportError(&context, 3, -13, "font.c", 11), 0);
    // This report equals the recorded one in severity and code, yet it is still logged. The
    // operation name was used up by the call before, so its entry begins with an empty name, as in
    // the last search below.
    ReportError(&context, 3, -13, "font.c", 12);
    const std::vector<uint8_t> log = ReadBytes(path);
    const std::string text(log.begin(), log.end());
    // The header must stand at the very start of the file; the later entry may be anywhere.
    EXPECT_EQ(
        text.find(
            "\nBegin Reference\ntype: 3 (NON-FATAL)   code: -13\nOCRAlloc::font.c::11\n\nEnd Reference\n"
            "\nDELETE THIS FILE TO RESET ERROR LOGGING!\n"),
        0u);
    EXPECT_NE(text.find("::font.c::12\n"), std::string::npos);

    report = EngineErrorReport{};
    std::memset(report.refPath, 'x', 128);
    // The report came in with severity 1 and code -13, but failing to log it takes over the record
    // as severity 4 with its own code. The message shows only 127 of the 128 characters.
    EXPECT_EQ(ReportError(&context, 1, -13, "font.c", 13), -1);
    EXPECT_EQ(report.severity, 4);
    EXPECT_EQ(report.code, kEngineRefLogFailed);
    EXPECT_EQ(std::string(report.message), "Can't open reference file: " + std::string(127, 'x'));
    EXPECT_STREQ(SeverityName(7), "REF_EMPTY");
}

TEST(EngineSupport, MessagesAreFormattedWhateverTheArgumentLength) {
    // Far longer than a usual fixed buffer, so a cut-off message would fail the comparison.
    const std::string long_text(5000, 'w');
    ShowMessage("%s|%d", long_text.c_str(), 42);
    EXPECT_EQ(std::string(LastShownMessage()), long_text + "|42");
    PrintDiagnostic(stderr, "font %s", "SEMI");
    EXPECT_STREQ(LastShownMessage(), "font SEMI");
}

TEST(EngineSupport, FilesReadNumbersLeastSignificantFirstAndNeverPastTheEnd) {
    EngineScratch scratch;
    const std::string path = scratch.File("n.bin");
    EngineFile* out = nullptr;
    ASSERT_EQ(EngineFileOpen(&out, path.c_str(), "wb"), 0);
    EXPECT_EQ(EngineWriteI32(out, -2), 0);
    EXPECT_EQ(EngineWriteU16(out, 0x1234), 0);
    EXPECT_EQ(EngineWriteByte(out, 0xAB), 0);
    EngineFileClose(out);
    // -2 is 0xFFFFFFFE, so its lowest byte FE comes first, and 0x1234 becomes 34 12. The file is
    // closed before this, so buffered bytes have reached it.
    EXPECT_EQ(ReadBytes(path), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0x34, 0x12, 0xAB}));

    EngineFile* in = nullptr;
    ASSERT_EQ(EngineFileOpen(&in, path.c_str(), "rb"), 0);
    EXPECT_EQ(in->size, 7);
    int32_t v = 0;
    uint16_t u = 0;
    EXPECT_EQ(EngineReadI32(in, &v), 0);
    EXPECT_EQ(v, -2);
    EXPECT_EQ(EngineReadU16(in, &u), 0);
    EXPECT_EQ(u, 0x1234);
    EXPECT_EQ(EngineFileRemaining(in), 1);
    // One byte is left and four are needed.
    EXPECT_EQ(EngineReadI32(in, &v), -1);
    EngineFileClose(in);
    EXPECT_EQ(EngineFileOpen(&in, scratch.File("missing").c_str(), "rb"), -1);
    // The variable still held the closed file, so a failed open must clear it.
    EXPECT_EQ(in, nullptr);

    const uint8_t bytes[] = {1, 0, 0, 0, 9};
    ASSERT_EQ(EngineFileOpenMemory(&in, bytes, sizeof bytes), 0);
    EXPECT_EQ(EngineReadI32(in, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(EngineReadI32(in, &v), -1) << "a short read fails and moves nothing";
    EXPECT_EQ(EngineReadByte(in), 9);
    // The end is reported as -1, which no byte from 0 to 255 can equal.
    EXPECT_EQ(EngineReadByte(in), -1);
    // Offset 6 lies beyond the 5 bytes and is refused; one back from the end is offset 4, the byte
    // 9.
    EXPECT_EQ(EngineFileSeek(in, 6, SEEK_SET), -1);
    EXPECT_EQ(EngineFileSeek(in, -1, SEEK_END), 0);
    EXPECT_EQ(EngineReadByte(in), 9);
    EngineFileClose(in);

    // Words read as a run: little-endian each, and a run longer than the rest fails whole.
    const uint8_t words[] = {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80};
    ASSERT_EQ(EngineFileOpenMemory(&in, words, sizeof words), 0);
    int32_t run[3] = {};
    // Four words need 16 bytes and only 12 exist. Nothing is consumed, so the run of three can
    // still succeed from the start.
    EXPECT_EQ(EngineReadI32s(in, run, 4), -1);
    EXPECT_EQ(EngineFileRemaining(in), 12);
    EXPECT_EQ(EngineReadI32s(in, run, 3), 0);
    EXPECT_EQ(run[0], 0x12345678);
    EXPECT_EQ(run[1], INT32_MAX);
    EXPECT_EQ(run[2], INT32_MIN);
    EngineFileClose(in);
}
