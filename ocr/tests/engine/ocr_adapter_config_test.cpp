// The adapter's configuration check, the fielding layout parser, the engine-code map and the texts.
#include "ocr/engine/ocr_adapter_codes.h"
#include "ocr/engine/ocr_config.h"
#include "ocr/engine/ocr_field_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

// A configuration that passes: a 200 x 60 image and a training box inside it.
OcrConfig ValidConfig() {
    // The other settings keep their defaults. Read type has to be set here because its default of
    // 0 is refused by Check().
    OcrConfig config;
    config.SetReadType(1);
    config.SetImageSize(200, 60);
    // The arguments run top, left, bottom, right: bottom is 30, which is why the case that moves
    // the top to 30 expects the box to be refused.
    config.SetTrainingBox(10, 20, 30, 40);
    return config;
}

// One row of the table: change edits a valid configuration in place, expected is the code Check()
// must then return, with 0 for accepted, and name only labels a failure.
struct CheckCase {
    const char* name;
    std::function<void(OcrConfigData&)> change;
    int expected;
};

// Every row starts from a configuration that passes, so a code other than 0 can only come from the
// row's own edit. Many rows sit on both sides of a limit: a column scale of 0.25 is refused and
// 0.3 accepted, 40 is accepted and 40.5 refused. The NaN row matters because NaN compares false
// with everything, so a check written as "below the minimum or above the maximum" would let it
// through.
TEST(OcrAdapterConfig, CheckNamesTheFirstBadSetting) {
    const std::vector<CheckCase> cases = {
        {"valid", [](OcrConfigData&) {}, 0},
        {"read type 0 (default)", [](OcrConfigData& c) { c.readType = 0; }, -1021},
        {"read type 2", [](OcrConfigData& c) { c.readType = 2; }, 0},
        {"read type 3", [](OcrConfigData& c) { c.readType = 3; }, -1021},
        {"checksum 5", [](OcrConfigData& c) { c.checksumFunction = 5; }, 0},
        {"checksum 6", [](OcrConfigData& c) { c.checksumFunction = 6; }, -1024},
        {"checksum -1", [](OcrConfigData& c) { c.checksumFunction = -1; }, -1024},
        {"condition 0", [](OcrConfigData& c) { c.imageCondition = 0; }, 0},
        {"condition 8", [](OcrConfigData& c) { c.imageCondition = 8; }, -1023},
        {"fielding ok", [](OcrConfigData& c) { c.fieldingLayout = "[A..Z]*3"; }, 0},
        {"fielding bad", [](OcrConfigData& c) { c.fieldingLayout = "[A]|B"; }, -1025},
        {"negative width", [](OcrConfigData& c) { c.imageWidth = -1; }, -1022},
        {"negative height", [](OcrConfigData& c) { c.imageHeight = -1; }, -1022},
        {"box top = bottom", [](OcrConfigData& c) { c.trainingCharBoxTop = 30; }, -1027},
        {"box bottom = height", [](OcrConfigData& c) { c.trainingCharBoxBottom = 60; }, -1027},
        {"box right = width", [](OcrConfigData& c) { c.trainingCharBoxRight = 200; }, -1027},
        {"box left negative", [](OcrConfigData& c) { c.trainingCharBoxLeft = -1; }, -1027},
        {"contrast 3", [](OcrConfigData& c) { c.contrast = 3; }, 0},
        {"contrast 4", [](OcrConfigData& c) { c.contrast = 4; }, -1030},
        {"col scale 0.25", [](OcrConfigData& c) { c.colScale = 0.25f; }, -1028},
        {"col scale 0.3", [](OcrConfigData& c) { c.colScale = 0.3f; }, 0},
        {"col scale 40", [](OcrConfigData& c) { c.colScale = 40.0f; }, 0},
        {"col scale 40.5", [](OcrConfigData& c) { c.colScale = 40.5f; }, -1028},
        {"col scale NaN", [](OcrConfigData& c) { c.colScale = std::nanf(""); }, -1028},
        {"row scale above height",
         [](OcrConfigData& c) {
             // The image height also limits the row scale: 21 is refused against a height of 20,
             // although the column scale accepts values up to 40. The box bottom moves to 15
             // because its old value of 30 would lie outside the smaller image and bring in the
             // box error.
             c.imageHeight = 20;
             c.trainingCharBoxBottom = 15;
             c.rowScale = 21.0f;
         },
         -1028},
        {"row scale 0.29", [](OcrConfigData& c) { c.rowScale = 0.29f; }, -1028},
        {"lPP0 0", [](OcrConfigData& c) { c.lPP[0] = 0; }, -1026},
        {"lPP0 4", [](OcrConfigData& c) { c.lPP[0] = 4; }, 0},
        {"lPP1 0", [](OcrConfigData& c) { c.lPP[1] = 0; }, -1026},
        {"lPP2 -10", [](OcrConfigData& c) { c.lPP[2] = -10; }, 0},
        {"lPP3 11", [](OcrConfigData& c) { c.lPP[3] = 11; }, -1026},
        {"lPP4 6", [](OcrConfigData& c) { c.lPP[4] = 6; }, -1026},
        {"lPP5 -1", [](OcrConfigData& c) { c.lPP[5] = -1; }, -1026},
        {"lPP6 0", [](OcrConfigData& c) { c.lPP[6] = 0; }, -1026},
        {"lPP7 2", [](OcrConfigData& c) { c.lPP[7] = 2; }, -1026},
        {"fPP0 1.01", [](OcrConfigData& c) { c.fPP[0] = 1.01f; }, -1026},
        {"fPP4 -0.1", [](OcrConfigData& c) { c.fPP[4] = -0.1f; }, -1026},
        {"fPP5 90", [](OcrConfigData& c) { c.fPP[5] = 90.0f; }, 0},
        {"fPP5 91", [](OcrConfigData& c) { c.fPP[5] = 91.0f; }, -1026},
        {"fPP6 not 0", [](OcrConfigData& c) { c.fPP[6] = 0.5f; }, -1026},
        {"fPP7 not 0", [](OcrConfigData& c) { c.fPP[7] = -0.5f; }, -1026},
        // Order: the earlier setting wins.
        {"read type before box",
         [](OcrConfigData& c) {
             // Both edits are errors on their own, -1021 and -1027. Only the first one checked is
             // reported, so the expected code fixes the order of the checks.
             c.readType = 0;
             c.trainingCharBoxTop = -5;
         },
         -1021},
        {"checksum before condition",
         [](OcrConfigData& c) {
             // The value 9 is out of range for both settings, so -1024 rather than -1023 shows
             // that the checksum is looked at first.
             c.checksumFunction = 9;
             c.imageCondition = 9;
         },
         -1024},
        {"box before contrast",
         [](OcrConfigData& c) {
             // Contrast 9 alone would give -1030. The box error has to hide it.
             c.trainingCharBoxTop = -5;
             c.contrast = 9;
         },
         -1027},
        {"scale before performance",
         [](OcrConfigData& c) {
             // A row scale of 0 gives -1028 and lPP[0] of 0 gives -1026. The scale wins, so the
             // order of the checks does not follow the numbers of the codes.
             c.rowScale = 0;
             c.lPP[0] = 0;
         },
         -1028},
    };
    for (const CheckCase& item : cases) {
        // A new configuration for each row keeps one edit from leaking into the next. The edit
        // goes straight to the data behind Data(), not through a setter, so Check() has to judge
        // the raw values.
        OcrConfig config = ValidConfig();
        item.change(*config.Data());
        EXPECT_EQ(config.Check(), item.expected) << item.name;
    }
}

// Pins the default values, the way the tool's parameter order spreads over the two arrays, and the
// independence of copies.
TEST(OcrAdapterConfig, DefaultsAndTheToolsParameterOrder) {
    OcrConfig config;
    // This refers to the live settings, so the values set further down show through it without
    // another call to Data().
    const OcrConfigData& d = *config.Data();
    // An untouched configuration is not usable: its read type is 0, and a caller must choose 1 or
    // 2 before Check() can pass.
    EXPECT_EQ(config.Check(), -1021);
    EXPECT_EQ(d.imageCondition, 1);
    EXPECT_EQ(d.trainingCharBoxBottom, 1);
    EXPECT_EQ(std::vector<int32_t>(d.lPP, d.lPP + 8), (std::vector<int32_t>{1, 101, -2, -2, 2, 4, 1, 0}));
    EXPECT_EQ(std::vector<float>(d.fPP, d.fPP + 8),
              (std::vector<float>{0.05f, 0.09f, 0.09f, 0.09f, 0.85f, 0, 0, 0}));

    // The arguments are not in array order. The four integers go to lPP[2], lPP[4], lPP[3] and
    // lPP[5], so -3, 1, 5, 2 is stored as -3, 5, 1, 2 from index 2 on. The first float, 45, lands
    // in fPP[5] and the other five fill fPP[0] to fPP[4]. lPP[0], lPP[1], lPP[6] and lPP[7] keep
    // their defaults of 1, 101, 1 and 0.
    config.SetPerformanceParams(-3, 1, 5, 2, 45.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f);
    EXPECT_EQ(std::vector<int32_t>(d.lPP, d.lPP + 8), (std::vector<int32_t>{1, 101, -3, 5, 1, 2, 1, 0}));
    EXPECT_EQ(std::vector<float>(d.fPP, d.fPP + 8),
              (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 45.0f, 0, 0}));

    // Copies are deep: the font bytes and settings of a copy do not follow the original.
    const uint8_t bytes[] = {1, 2, 3};
    config.SetFontData(OcrFontData(bytes, 3));
    // The copy is taken before the original drops its font and changes its read type, so it must
    // still show three bytes and read type 0.
    OcrConfig copy = config;
    config.SetFontData(OcrFontData());
    config.SetReadType(2);
    ASSERT_EQ(copy.Data()->fontData.Length(), 3);
    EXPECT_EQ(copy.Data()->fontData.Bytes()[2], 3);
    EXPECT_EQ(copy.Data()->readType, 0);
    // Assigns the object to itself through a reference. An assignment that released its own buffer
    // before copying would lose the three bytes here.
    OcrConfig& same = copy;
    copy = same;
    EXPECT_EQ(copy.Data()->fontData.Length(), 3);
}

// Flattens a parsed layout so that tables of cases can state it.
struct FieldView {
    // The defaulted comparison covers all four members, which lets a whole vector of fields be
    // compared in one expectation.
    int32_t length, typeMask, listCount;
    std::string list;
    bool operator==(const FieldView&) const = default;
};

// Turns each parsed field into plain values. A layout with no fields gives an empty vector, which
// is what the failing rows expect.
std::vector<FieldView> Fields(const OcrFieldLayout& layout) {
    std::vector<FieldView> out;
    for (int32_t i = 0; i < layout.fieldCount; ++i) {
        const OcrField& f = layout.fields[i];
        // How many list entries are in use depends on the kind of field. A string field stores its
        // strings end to end, so "[ABC|DEF]" has 2 strings of length 3 and 6 entries. A character
        // field has one entry per character, and other kinds have no list to read.
        const int32_t entries = (f.typeMask & kFieldStrings) ? f.listCount * f.length
                                : (f.typeMask & kFieldChars) ? f.listCount
                                                             : 0;
        std::string list;
        for (int32_t k = 0; k < entries; ++k) {
            list += char(f.list[k].character);
            EXPECT_EQ(f.list[k].symbolSet, 0xFFFF);
        }
        out.push_back({f.length, f.typeMask, f.listCount, list});
    }
    return out;
}

// One row of the layout table. total is the length of all fields together, and a row that expects
// an error also expects a total of 0 and no fields.
struct LayoutCase {
    const char* text;
    int expected;
    int32_t total;
    std::vector<FieldView> fields;
};

TEST(OcrFieldLayout, ParsesFieldsAlternativesAndRepeats) {
    const std::string digits = "0123456789";
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::vector<LayoutCase> cases = {
        {"[A..Z]*3[0..9|-]", 0, 4, {{3, kFieldAlpha, 0, ""}, {1, kFieldChars, 11, digits + "-"}}},
        {"[ABC|DEF]", 0, 3, {{3, kFieldStrings, 2, "ABCDEF"}}},
        {"[\\]]", 0, 1, {{1, kFieldChars, 1, "]"}}},
        {"[..]", 0, 1, {{1, kFieldAny, 0, ""}}},
        {"[]", 0, 1, {{1, kFieldBlank, 0, ""}}},
        {"[A..Z|0..9]^2", 0, 2, {{2, kFieldAlpha | kFieldNumeric, 0, ""}}},
        {" [ a..f ] [X] ", 0, 2, {{1, kFieldChars, 6, "abcdef"}, {1, kFieldChars, 1, "X"}}},
        {"[|A..Z|x]", 0, 1, {{1, kFieldChars, 28, " " + letters + "x"}}},
        {"[x|0..9]", 0, 1, {{1, kFieldChars, 11, "x" + digits}}},
        {"[[]", 0, 1, {{1, kFieldChars, 1, "["}}},
        {"[\\|]", 0, 1, {{1, kFieldChars, 1, "|"}}},
        {"[\\ ]", 0, 1, {{1, kFieldChars, 1, " "}}},
        {"[AB]*1", -1025, 0, {}}, // a string field may not repeat
        {"[A]|B", -1025, 0, {}},
        {"[A]*0", -1025, 0, {}},
        {"[A]*", -1025, 0, {}},
        {"[A]*99999999999", -1025, 0, {}},
        {"[ABC|DE]", -1025, 0, {}},
        {"[AB|C]", -1025, 0, {}},
        {"[AB|0..9]", -1025, 0, {}},
        {"[..|x]", -1025, 0, {}},
        {"[x|..]", -1025, 0, {}},
        {"[Z..A]", -1025, 0, {}},
        {"[a..Z]", -1025, 0, {}},
        {"[A...Z]", -1025, 0, {}},
        {"[A", -1025, 0, {}},
        {"A]", -1025, 0, {}},
        {"", -1025, 0, {}},
        {"   ", -1025, 0, {}},
        {"x[A]", -1025, 0, {}},
        {"[A]\\", -1025, 0, {}},
    };
    for (const LayoutCase& item : cases) {
        // A new layout for each row, so totals and fields cannot be left over from the row before.
        OcrFieldLayout layout;
        EXPECT_EQ(ParseFieldLayout(item.text, &layout), item.expected) << item.text;
        // Checked after failures too: a text that goes wrong late, such as "[A]|B", must not leave
        // its first field behind.
        EXPECT_EQ(layout.totalLength, item.total) << item.text;
        EXPECT_EQ(Fields(layout), item.fields) << item.text;
        // Freeing follows failed parses as well as good ones, and it has to reset the pointer to
        // null.
        FreeFieldLayout(&layout);
        EXPECT_EQ(layout.fields, nullptr);
    }
    OcrFieldLayout layout;
    // A null text is a bad argument, -1002, and differs from an empty text, which is a bad
    // fielding spec, -1025.
    EXPECT_EQ(ParseFieldLayout(nullptr, &layout), -1002);
}

// Several engine codes share one adapter code, for example -13 and -11 both become -1006, so the
// engine's code cannot be worked out from the adapter's.
TEST(OcrAdapterCodes, EngineCodesMapToAdapterCodes) {
    const std::vector<std::pair<int, int>> rows = {
        {-115, -1051}, {-114, -1048}, {-110, -1025}, {-107, -1049}, {-103, -1035}, {-102, -1034},
        {-101, -1023}, {-100, -1021}, {-91, -1044},  {-18, -1026},  {-16, -1050},  {-13, -1006},
        {-11, -1006},  {-10, -1005},  {-111, -1004}, {-109, -1004}, {-108, -1004}, {-104, -1004},
        {-90, -1004},  {-26, -1004},  {-25, -1004},  {-24, -1004},  {-22, -1004},  {-21, -1004},
        {-20, -1004},  {-19, -1004},  {-15, -1004},  {-14, -1004},  {-1, -1001},   {-12, -1001},
        {-23, -1001},  {-17, -1001},  {-27, -1001},  {-105, -1001}, {-999, -1001},
    };
    for (const auto& [engine, adapter] : rows)
        EXPECT_EQ(OcrMapEngineCode(engine), adapter) << engine;
}

TEST(OcrAdapterCodes, CodesAndWarningsHaveTheirTexts) {
    // The last two rows, -1043 and 0, get the same text as -1001. Since 0 also reads "Unknown
    // error", a caller has to test for success before asking for a text.
    const std::vector<std::pair<int, const char*>> texts = {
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
        {-1001, "Unknown error"},
        {-1043, "Unknown error"},
        {0, "Unknown error"},
    };
    // Compares the characters, not the pointers, so any change of wording has to be made in the
    // table too.
    for (const auto& [code, text] : texts)
        EXPECT_STREQ(OcrErrorText(code), text) << code;

    // The key is a bit's position, not its mask value: a warning word of 0x21 has bits 0 and 5 set
    // and stands for "Checksum failed" and "Symbol is cut off on the right". Positions outside 0
    // to 8, negative ones included, fall back to "Unknown warning".
    const std::vector<std::pair<int, const char*>> warnings = {
        {0, "Checksum failed"},
        {1, "Unable to satisfy fielding"},
        {2, "Calibrate mismatch"},
        {3, "Unknown contrast"},
        {4, "Symbol is cut off on the left"},
        {5, "Symbol is cut off on the right"},
        {6, "No characters were found"},
        {7, "Unable to find the Ground Truth characters specified"},
        {8, "Unable to find Training Character withing the bounds specified"},
        {9, "Unknown warning"},
        {31, "Unknown warning"},
        {-1, "Unknown warning"},
    };
    for (const auto& [bit, text] : warnings)
        EXPECT_STREQ(OcrWarningText(bit), text) << bit;
}

} // namespace
