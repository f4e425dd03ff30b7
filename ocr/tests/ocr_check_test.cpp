// The OCR tool's pass/fail checks as a table of reads.

#include "ocr/ocr_check.h"

#include <gtest/gtest.h>

namespace {

// Feeds hand-made read results to OcrCheckPass and compares the verdict it returns. The first test
// gives each table row fresh parameters, so the rows are independent and may be reordered. The
// second keeps one set of parameters and fields over three calls, because an accepted relearn
// rewrites both and the later calls compare against the new string.
TEST(OcrCheck, ReadsPassOrFailInTheChecksOrder) {
    const int32_t good[4] = {900, 850, 990, 720};
    // The second score, 650, lies below the minimum of 700 used in the table, so one weak
    // character is enough to fail the read.
    const int32_t weak[4] = {900, 650, 990, 720};
    struct Case {
        const char* name;
        int32_t count;
        const char* text;
        // Null stands for missing score records; with an omni font and a minimum score set, that
        // gives -78 and not the low-score status -8.
        const int32_t* scores;
        // -1 turns the check off: with numChar -1 four characters pass, with 3 they give -2.
        int16_t numChar, score;
        // With noSub 1 a question mark in the text fails with -3; with 0 it passes.
        int8_t noSub, enable;
        const char* match;
        bool omni, cancelled;
        // The first failing check decides: L?T has both a wrong count and a substitute, and
        // reports the count's -2.
        int status;
        bool matchFailed;
    } cases[] = {
        {"pass", 4, "LOT7", good, -1, -1, 1, 0, "", true, false, 0, false},
        {"cancelled", 4, "LOT7", good, -1, -1, 1, 0, "", true, true, -70, false},
        {"nothing read", 0, "", good, -1, -1, 1, 0, "", true, false, -9, false},
        {"wrong count", 4, "LOT7", good, 3, -1, 1, 0, "", true, false, -2, false},
        {"right count", 4, "LOT7", good, 4, -1, 1, 0, "", true, false, 0, false},
        {"substitute", 4, "LO?7", good, -1, -1, 1, 0, "", true, false, -3, false},
        {"substitute allowed", 4, "LO?7", good, -1, -1, 0, 0, "", true, false, 0, false},
        {"match differs", 4, "LOT7", good, -1, -1, 1, 1, "LOT8", true, false, -4, true},
        {"match agrees", 4, "LOT7", good, -1, -1, 1, 1, "LOT7", true, false, 0, false},
        {"score too low", 4, "LOT7", weak, -1, 700, 1, 0, "", true, false, -8, false},
        {"scores fine", 4, "LOT7", good, -1, 700, 1, 0, "", true, false, 0, false},
        {"omni records missing", 4, "LOT7", nullptr, -1, 700, 1, 0, "", true, false, -78, false},
        {"count before substitute", 3, "L?T", good, 4, -1, 1, 0, "", true, false, -2, false},
    };
    for (const Case& c : cases) {
        COCRReaderParams params;
        COCRFieldStrings fields;
        params.NumChar = c.numChar;
        params.Score = c.score;
        params.NoSub = c.noSub;
        params.EnableString = c.enable;
        params.MatchString = c.match;
        OcrReadOutcome read;
        read.count = c.count;
        read.text = c.text;
        read.scores = c.scores;
        read.omniFont = c.omni;
        read.cancelled = c.cancelled;
        const OcrVerdict v = OcrCheckPass(read, params, fields);
        EXPECT_EQ(v.status, c.status) << c.name;
        EXPECT_EQ(v.matchFailed, c.matchFailed) << c.name;
    }
}

TEST(OcrCheck, TheRelearnInputMakesADifferentStringTheNewMatchString) {
    COCRReaderParams params;
    COCRFieldStrings fields;
    fields.AutoFielding = true;
    params.EnableString = 1;
    params.MatchString = "OLD1";
    params.MatchStringDigitalRelearnBit = 5;
    const int32_t scores[4] = {900, 900, 900, 900};
    OcrReadOutcome read;
    read.count = 4;
    read.text = "NEW2";
    read.scores = scores;
    read.relearnRequested = true;
    OcrVerdict v = OcrCheckPass(read, params, fields);
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(v.matchStringLearnt);
    EXPECT_STREQ(params.MatchString, "NEW2");
    // Automatic fielding rebuilds the field strings as well: position 3 now holds the fourth
    // character of NEW2.
    EXPECT_STREQ(fields.FieldStrings[3], "2");
    // Not in a test run, and not without the input.
    read.text = "NEW3";
    // The relearn request is still set here, so it is the test run alone that keeps NEW3 from
    // being learnt.
    read.testRun = true;
    v = OcrCheckPass(read, params, fields);
    EXPECT_EQ(v.status, -4);
    // The refused read left the match string as it was, so the last call compares NEW3 with NEW2
    // again.
    EXPECT_STREQ(params.MatchString, "NEW2");
    read.testRun = false;
    read.relearnRequested = false;
    EXPECT_EQ(OcrCheckPass(read, params, fields).status, -4);
}

} // namespace
