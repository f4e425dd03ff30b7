#pragma once
// The OCR tool's verdict on a read (its pass/fail checks), apart from the tool so that the
// checks can be tested on their own: character count, substitute character, match string and
// character scores, in this order.

#include "ocr/ocr_params.h"

#include <cstdint>

struct OcrReadOutcome {
    int32_t count = 0;               // characters read
    const char* text = "";           // the string read
    const int32_t* scores = nullptr; // one per character (records); null: no records
    char substitute = '?';           // the omni font's substitute, '?' for fixed fonts
    bool omniFont = true;
    bool cancelled = false;
    bool testRun = false;
    bool relearnRequested = false; // the match-string relearn input bit is on
};

struct OcrVerdict {
    int status = 0;                 // 0 pass, or -2, -3, -4, -8, -9, -70, -78
    bool matchFailed = false;       // bit 12 of the run's output flags
    bool matchStringLearnt = false; // the string read became the match string
};

// May change the match string (and the auto-fielded strings) when the relearn input asks.
OcrVerdict OcrCheckPass(const OcrReadOutcome& read, COCRReaderParams& params, COCRFieldStrings& fields);
