/*
 * Turns one read into a single status: the checks run in a fixed order and the first that fails
 * returns. One step can write: a relearn request replaces the match string instead of failing the
 * read.
 */
#include "ocr/ocr_check.h"

#include <cstring>

OcrVerdict OcrCheckPass(const OcrReadOutcome& read, COCRReaderParams& params, COCRFieldStrings& fields) {
    OcrVerdict v;
    const char* text = read.text ? read.text : "";
    if (read.cancelled) {
        v.status = -70;
        return v;
    }
    if (read.count <= 0) {
        v.status = -9;
        return v;
    }
    // A negative NumChar switches this check off, as a negative Score does below.
    if (params.NumChar >= 0 && read.count != params.NumChar) {
        v.status = -2;
        return v;
    }
    // strchr finds the terminator when asked for '\0', so a NUL substitute must not count as
    // found.
    if (params.NoSub && std::strchr(text, read.substitute) && read.substitute != '\0') {
        v.status = -3;
        return v;
    }
    if (params.EnableString && std::strcmp(text, params.MatchString) != 0) {
        if (read.testRun || params.MatchStringDigitalRelearnBit < 0 || !read.relearnRequested) {
            v.matchFailed = true;
            v.status = -4;
            return v;
        }
        // The relearn input makes the string read the new expectation; the checks go on.
        v.matchStringLearnt = SetOcrMatchString(params, fields, text);
    }
    if (params.Score >= 0) {
        // Without scores an omni read fails, while a fixed-font read passes.
        if (!read.scores) {
            v.status = read.omniFont ? -78 : 0;
            if (v.status)
                return v;
        } else {
            for (int32_t i = 0; i < read.count; ++i)
                if (read.scores[i] < params.Score) {
                    v.status = -8;
                    return v;
                }
        }
    }
    return v;
}
