#include "ocr/engine/ocr_adapter_codes.h"

#include <cstddef>

namespace {

struct CodeText {
    int code;
    const char* text;
};

constexpr CodeText kCodeTexts[] = {
    {-1084, "Invalid command"},
    {-1083, "Can't read the image bitmap file"},
    {-1082, "Can't open the log file"},
    {-1081, "Can't open an include file"},
    {-1080, "Can't open the command file"},
    {-1061, "Can't create command file for snapshot"},
    {-1060, "Can't create image file for snapshot"},
    {-1051, "Training character box dimensions out of range"},
    {-1050, "Invalid image bits pointer"},
    {-1049, "Not enough characters were found in a line"},
    {-1048, "The Reader found too many characters"},
    {-1047, "The Reader did not find any characters"},
    {-1046, "You did not configure the reader before reading"},
    {-1045, "INTERNAL ERROR: Reader initialization failed"},
    {-1044, "The operation exceeded the time limit you set"},
    {-1042, "Unspecified Allocate error"},
    {-1041, "Unspecified Calibrate error"},
    {-1040, "Unspecified Read error"},
    {-1035, "Bad font file format"},
    {-1034, "A symbol was specified that is not in the selected font"},
    {-1033, "Bad performance file format"},
    {-1032, "Can't open the Performance File"},
    {-1031, "INTERNAL ERROR: Conversion failed"},
    {-1030, "Bad value for Contrast"},
    {-1029, "Bad value for timeout setting"},
    {-1028, "Bad value for row or column scale"},
    {-1027, "Bad values for training character box"},
    {-1026, "Bad performance parameter value"},
    {-1025, "Bad Fielding Spec"},
    {-1024, "Bad value for ChecksumFunction"},
    {-1023, "Bad value for ImageCondition"},
    {-1022, "Bad value for image dimensions"},
    {-1021, "Bad value for ReadType"},
    {-1020, "No such property"},
    {-1006, "I/O failure"},
    {-1005, "Out of memory"},
    {-1004, "INTERNAL ERROR: Unexpected error"},
    {-1003, "INTERNAL ERROR: Null pointer"},
    {-1002, "INTERNAL ERROR: Bad argument"},
};

constexpr const char* kWarningTexts[] = {
    "Checksum failed",
    "Unable to satisfy fielding",
    "Calibrate mismatch",
    "Unknown contrast",
    "Symbol is cut off on the left",
    "Symbol is cut off on the right",
    "No characters were found",
    "Unable to find the Ground Truth characters specified",
    "Unable to find Training Character withing the bounds specified",
};

} // namespace

int OcrMapEngineCode(int engineCode) {
    switch (engineCode) {
    case -115:
        return kOcrErrTrainingBoxRange;
    case -114:
        return kOcrErrTooManyCharacters;
    case -110:
        return kOcrErrFieldingLayout;
    case -107:
        return kOcrErrTooFewInLine;
    case -103:
        return kOcrErrFontFormat;
    case -102:
        return kOcrErrSymbolNotInFont;
    case -101:
        return kOcrErrImageCondition;
    case -100:
        return kOcrErrReadType;
    case -91:
        return kOcrErrTimeLimit;
    case -18:
        return kOcrErrPerformance;
    case -16:
        return kOcrErrImageBits;
    case -13:
    case -11:
        return kOcrErrIo;
    case -10:
        return kOcrErrNoMemory;
    case -111:
    case -109:
    case -108:
    case -104:
    case -90:
    case -26:
    case -25:
    case -24:
    case -22:
    case -21:
    case -20:
    case -19:
    case -15:
    case -14:
        return kOcrErrUnexpected;
    default:
        return kOcrErrUnknown;
    }
}

const char* OcrErrorText(int code) {
    for (const CodeText& entry : kCodeTexts)
        if (entry.code == code)
            return entry.text;
    return "Unknown error";
}

const char* OcrWarningText(int bit) {
    if (bit < 0 || static_cast<size_t>(bit) >= sizeof kWarningTexts / sizeof kWarningTexts[0])
        return "Unknown warning";
    return kWarningTexts[bit];
}
