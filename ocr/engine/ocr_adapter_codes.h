#pragma once
// Public error codes of the recognition engine adapter (-1001 to -1084), the map from the engine's
// internal codes to them, and the texts of codes and warning bits that clients are shown.

#include <cstdint>

enum : int {
    kOcrErrUnknown = -1001,
    kOcrErrBadArgument = -1002,
    kOcrErrNullPointer = -1003,
    kOcrErrUnexpected = -1004,
    kOcrErrNoMemory = -1005,
    kOcrErrIo = -1006,
    kOcrErrNoProperty = -1020,
    kOcrErrReadType = -1021,
    kOcrErrImageSize = -1022,
    kOcrErrImageCondition = -1023,
    kOcrErrChecksumFunction = -1024,
    kOcrErrFieldingLayout = -1025,
    kOcrErrPerformance = -1026,
    kOcrErrTrainingBox = -1027,
    kOcrErrScale = -1028,
    kOcrErrTimeout = -1029,
    kOcrErrContrast = -1030,
    kOcrErrConversion = -1031,
    kOcrErrPerfFileOpen = -1032,
    kOcrErrPerfFileFormat = -1033,
    kOcrErrSymbolNotInFont = -1034,
    kOcrErrFontFormat = -1035,
    kOcrErrRead = -1040,
    kOcrErrCalibrate = -1041,
    kOcrErrAllocate = -1042,
    kOcrErrTimeLimit = -1044,
    kOcrErrReaderInit = -1045,
    kOcrErrNotConfigured = -1046,
    kOcrErrNoCharacters = -1047,
    kOcrErrTooManyCharacters = -1048,
    kOcrErrTooFewInLine = -1049,
    kOcrErrImageBits = -1050,
    kOcrErrTrainingBoxRange = -1051,
    kOcrErrSnapshotImage = -1060,
    kOcrErrSnapshotCommand = -1061,
    kOcrErrCommandFile = -1080,
    kOcrErrIncludeFile = -1081,
    kOcrErrLogFile = -1082,
    kOcrErrImageFile = -1083,
    kOcrErrBadCommand = -1084,
};

// The adapter code for an engine result (0 stays 0 is not handled here: callers pass failures).
int OcrMapEngineCode(int engineCode);
// "Unknown error" for a code the table does not name.
const char* OcrErrorText(int code);
// Bit numbers 0 to 8 are named; any other: "Unknown warning".
const char* OcrWarningText(int bit);
