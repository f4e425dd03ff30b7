// Diagnostic capture to command files: headers written once per path, image sections with their
// copies and ground truths, the fielding section, the counters and the "RSRV0_CMD_FILE" reports.
#include "ocr/engine/image_files.h"
#include "ocr/engine/ocr_calibrate.h"
#include "ocr/engine/ocr_capture.h"
#include "ocr/engine/ocr_field_layout.h"
#include "ocr/engine/semi_font.h"
#include "ocr/tests/engine/engine_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Drives the capture functions directly and then through the engine's own calls, and checks the
// files they leave in a scratch folder. An allocation lists its command path and writes the header
// there, with a performance file beside it; a read appends a section only to a path that is
// already listed; a calibration lists its path and writes its header itself. The lists last as
// long as the process, so the tests rely on each scratch folder giving paths not used before.
// Files are compared as whole text or by labelled line, and a file that cannot be opened reads as
// "<missing>", which differs from an empty one.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string("<missing>");
}

// Picks the values out of "value, tab, label" lines: the suffix is the tab and label, and what
// comes before it is returned in file order. With the suffix "\t- function" the line "1\t-
// function" gives "1". Lines shorter than the suffix are skipped first, because the start position
// of the comparison would otherwise wrap below zero.
std::vector<std::string> LinesEndingWith(const std::string& text, const std::string& suffix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.size() >= suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(line.substr(0, line.size() - suffix.size()));
    return out;
}

// Keeps an error report together with the context that points to it. The pointer refers to this
// object's own member, so a copy would still report into the original; each check makes a fresh
// one in place, which also keeps an earlier message from passing for a new one.
struct Reporting {
    EngineErrorReport report{};
    EngineContext context;
    Reporting() { context.error = &report; }
};

// Builds a request that asks for capture through its trace flag. Only lPP2 and fPP5 are given
// values here, so the performance file can show that it holds the request's own numbers; the font
// is just a name to be written down. A path longer than the fixed buffer would be cut by snprintf.
OcrAllocParams AllocFor(const std::string& path) {
    OcrAllocParams params;
    params.lPP2 = -3;
    params.fPP5 = 12.5f;
    params.fontFileName = "/fonts/ocra.eft";
    std::snprintf(params.trace.commandFile, sizeof params.trace.commandFile, "%s", path.c_str());
    params.trace.flags = kTraceCommandFile;
    return params;
}

TEST(OcrCapture, AllocationWritesItsHeaderOncePerPath) {
    EngineScratch scratch;
    const std::string command = scratch.File("alloc1.cmd");
    Reporting r;
    OcrAllocParams params = AllocFor(command);
    ASSERT_EQ(CaptureAllocation(&params, &r.context), 0);
    const std::string header = ReadText(command);
    // Searching backwards from position 0 can only match at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(header.rfind("0\t- function\t", 0), 0u);
    EXPECT_NE(header.find("\n" + scratch.File("alloc1.per") + "\t- name of performance file\n"),
              std::string::npos);
    EXPECT_NE(header.find("\n/fonts/ocra.eft\t- name of font file\n"), std::string::npos);
    // The -3 and 12.500000 come from AllocFor; the other fourteen values are the ones the request
    // was constructed with, so a changed default in OcrAllocParams must be changed here too.
    EXPECT_EQ(ReadText(scratch.File("alloc1.per")),
              "1    lPP0\n101    lPP1\n-3    lPP2\n-2    lPP3\n2    lPP4\n"
              "4    lPP5\n1    lPP6\n0    lPP7\n0.050000  fPP0\n0.090000  fPP1\n"
              "0.090000  fPP2\n0.090000  fPP3\n0.850000  fPP4\n12.500000  fPP5\n"
              "0.000000  fPP6\n0.000000  fPP7\n");

    // A second allocation on the same path writes nothing, even when the file changed since.
    { std::ofstream(command, std::ios::app) << "marker\n"; }
    // The request now differs from the first as well, so a header written again would show up as a
    // "NULL font file" line, and a truncated file would have lost its marker.
    params.fontFileName = nullptr;
    ASSERT_EQ(CaptureAllocation(&params, &r.context), 0);
    EXPECT_EQ(ReadText(command), header + "marker\n");

    // A memory font has no file name.
    OcrAllocParams memory = AllocFor(scratch.File("alloc2.cmd"));
    memory.fontFileName = nullptr;
    ASSERT_EQ(CaptureAllocation(&memory, &r.context), 0);
    EXPECT_NE(ReadText(scratch.File("alloc2.cmd")).find("\nNULL font file\n"), std::string::npos);
}

TEST(OcrCapture, PerformanceFileNames) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/tmp/x/run.cmd", "/tmp/x/run.per"},
        {"/tmp/x/run", "/tmp/x/run.per"},
        {"/tmp/x.d/run", "/tmp/x.d/run.per"}, // a dot of a folder is no extension
        {"run.a.b", "run.a.per"},
    };
    // Only the part after the last dot is replaced, so "run.a.b" keeps its ".a", and a name
    // without an extension of its own gets ".per" appended.
    for (const auto& [command, expected] : cases) {
        char out[64];
        ASSERT_TRUE(PerformanceFileName(command, out, sizeof out));
        EXPECT_STREQ(out, expected) << command;
    }
    // "/tmp/x/run.per" needs 15 bytes with its terminator. A buffer that is too small makes the
    // call return false, so callers must test the result before using the name.
    char tiny[4];
    EXPECT_FALSE(PerformanceFileName("/tmp/x/run", tiny, sizeof tiny));
}

TEST(OcrCapture, FailuresAreReportedInWords) {
    EngineScratch scratch;
    Reporting r;
    OcrAllocParams missing = AllocFor("");
    EXPECT_EQ(CaptureAllocation(&missing, &r.context), -22);
    EXPECT_STREQ(r.report.message, "RSRV0_CMD_FILE file name missing");
    EXPECT_EQ(r.report.severity, kSeverityFatal);

    const uint8_t image[4] = {};
    OcrCaptureRead read;
    read.image = image;
    read.rows = read.cols = 2;
    // A well-formed path, but no allocation has listed it. A read does not start a command file by
    // itself, since the header would be missing.
    const std::string never = scratch.File("never.cmd");
    read.commandFile = never.c_str();
    Reporting r2;
    EXPECT_EQ(CaptureRead(read, &r2.context), -22);
    EXPECT_STREQ(r2.report.message, "RSRV0_CMD_FILE bad file name");
    EXPECT_EQ(r2.report.code, -22);

    // A folder that does not exist: the performance file cannot be opened.
    const std::string nowhere = scratch.File("no/such.cmd");
    OcrAllocParams bad = AllocFor(nowhere);
    Reporting r3;
    EXPECT_EQ(CaptureAllocation(&bad, &r3.context), -11);
    EXPECT_EQ(std::string(r3.report.message),
              "RSRV0_CMD_FILE: Can't open " + scratch.File("no/such.per") + "\n");
    // Nothing was listed: a read on it is still refused.
    read.commandFile = nowhere.c_str();
    // The failed allocation must not leave its path in the list, or this read would be accepted
    // for a file without a header. The null context shows that the code is returned even when
    // there is nowhere to put a message.
    EXPECT_EQ(CaptureRead(read, nullptr), -22);

    OcrCaptureCalibration cal;
    Reporting r4;
    EXPECT_EQ(CaptureCalibration(cal, &r4.context), -22);
    EXPECT_STREQ(r4.report.message, "RSRV0_CMD_FILE file name missing");
}

TEST(OcrCapture, ReadSectionsWithImageGroundTruthAndFielding) {
    EngineScratch scratch;
    const std::string command = scratch.File("read.cmd");
    OcrAllocParams params = AllocFor(command);
    ASSERT_EQ(CaptureAllocation(&params, nullptr), 0);
    const std::string header = ReadText(command);

    // The pixels run from 0 to 34 * 5 = 170, all different and within a byte, so swapped or
    // flipped rows and columns would be noticed. A width of 7 is not a multiple of four, so the
    // BMP's rows need padding that the copy must not mix into the pixels.
    std::vector<uint8_t> image(7 * 5);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 5);
    OcrParsedFieldLayout layout;
    // Five fields of lengths 3, 1, 2, 1 and 1, which add up to the "length of id" of 8 expected
    // below. The second accepts ten digits and '-', hence its list of 11.
    ASSERT_EQ(layout.Parse("[A..Z]*3[0..9|-][AB|CD][..][]"), 0);
    const std::string truth(120, 'Q');
    OcrCaptureRead read;
    read.commandFile = command.c_str();
    read.imageName = "line1.bmp";
    read.groundTruth = truth.c_str();
    read.groundTruthLength = int32_t(truth.size());
    // The 0x04 bit asks for fielding and brings in the section on the fields; the whole value, 5,
    // is written as the flavor.
    read.readType = 0x04 | 0x01;
    read.checksumFunction = 2;
    read.fieldLayout = &layout.Layout();
    read.image = image.data();
    read.rows = 5;
    read.cols = 7;
    read.rowScale = 1.5f;
    read.colScale = 2.0f;
    read.imageCondition = 3;
    read.contrast = 1;
    ASSERT_EQ(CaptureRead(read, nullptr), 0);
    const std::string imagePath = scratch.File("line1.bmp");
    // The old header followed by exactly one section: a read appends and leaves what is there
    // untouched.
    EXPECT_EQ(ReadText(command), header +
                                     "=========================================================\n"
                                     "5\t- flavor:  see RT_*\n"
                                     "2\t- check sum indicator\n"
                                     "8\t- length of id\n"
                                     "5\t- number of fields\n"
                                     "3\t- length of field\nALPHA\t- type of field\n"
                                     "1\t- length of field\nCHARS\t- type of field\n11\t- number in list\n"
                                     "0123456789-\t- list of valid characters\n"
                                     "2\t- length of field\nSTRINGS\t- type of field\n2\t- number in list\n"
                                     "AB~CD~\t- list of valid strings\n"
                                     "1\t- length of field\nANY\t- type of field\n"
                                     "1\t- length of field\nBLANK\t- type of field\n" +
                                     imagePath +
                                     "\t- name of image file\n"
                                     "1.500000\t- row scale\n"
                                     "2.000000\t- col scale\n"
                                     "3\t- lImageCondition\n"
                                     "1\t- lContrast\n");
    // The ground truth is cut to 99 characters.
    std::string truthLines = "99\tNumber of Characters\n";
    for (int i = 0; i < 99; ++i)
        truthLines += "Q\n";
    EXPECT_EQ(ReadText(scratch.File("line1.gt")), truthLines);
    // The copy is read back with the engine's own BMP reader. Comparing 35 bytes in one go relies
    // on the record holding its rows top first and without padding.
    EngineFile* file = nullptr;
    ASSERT_EQ(EngineFileOpen(&file, imagePath.c_str(), "rb"), 0);
    EngineImage record;
    int32_t status = 0;
    ASSERT_EQ(ReadBmpAsGrey(&record, file, &status), 0);
    EngineFileClose(file);
    ASSERT_EQ(record.width, 7);
    ASSERT_EQ(record.height, 5);
    EXPECT_EQ(0, std::memcmp(record.data, image.data(), image.size()));
    FreeEngineImage(&record);

    // A ground-truth file that cannot be created fails the capture like the other files.
    read.imageName = "missing/x.bmp";
    Reporting gt;
    EXPECT_EQ(CaptureRead(read, &gt.context), -22);
    EXPECT_EQ(std::string(gt.report.message),
              "RSRV0_CMD_FILE: Can't open " + scratch.File("missing/x.gt") + "\n");
    read.imageName = "line1.bmp";

    // Without fielding in the read type the section is left out; an unlisted field type fails.
    read.readType = 1;
    read.groundTruth = nullptr;
    ASSERT_EQ(CaptureRead(read, nullptr), 0);
    // The first section has its own "number of fields" line near its start, so the search begins
    // 400 characters after the header, beyond that line. Finding nothing shows that neither this
    // read nor the failed one before it added fields.
    EXPECT_EQ(ReadText(command).find("number of fields", header.size() + 400), std::string::npos);
    // Built by hand to carry a type the capture has no name for; the message repeats the 48. The
    // layout only points to the field, so both must live until the read returns.
    OcrField odd{1, 48, 0, nullptr};
    OcrFieldLayout oddLayout{1, 1, &odd};
    read.readType = 4;
    read.fieldLayout = &oddLayout;
    Reporting r;
    EXPECT_EQ(CaptureRead(read, &r.context), -22);
    EXPECT_STREQ(r.report.message, "RSRV0_CMD_FILE: unknown field type 48\n");
}

TEST(OcrCapture, TheThousandAndFirstReadReusesTheFirstImageName) {
    EngineScratch scratch;
    const std::string command = scratch.File("many.cmd");
    OcrAllocParams params = AllocFor(command);
    ASSERT_EQ(CaptureAllocation(&params, nullptr), 0);
    const uint8_t image[4] = {1, 2, 3, 4};
    OcrCaptureRead read;
    read.commandFile = command.c_str();
    read.image = image;
    read.rows = read.cols = 2;
    // No image name is given, so the capture makes one up from a three-digit number. A thousand
    // names exist, and read 1001 comes back to the first; the command file still gets a line for
    // each read.
    for (int i = 0; i < 1001; ++i)
        ASSERT_EQ(CaptureRead(read, nullptr), 0) << i;
    const std::vector<std::string> names = LinesEndingWith(ReadText(command), "\t- name of image file");
    ASSERT_EQ(names.size(), 1001u);
    EXPECT_EQ(names[1000], names[0]);
    EXPECT_NE(names[1], names[0]);
    const std::string first = names[0].substr(names[0].rfind('/') + 1);
    // Only the length and the "ocr" prefix are checked, not the digits, so the test does not
    // depend on the number the count stands at when it starts.
    EXPECT_EQ(first.size(), std::strlen("ocr000.bmp"));
    EXPECT_EQ(first.rfind("ocr", 0), 0u);
}

TEST(OcrCapture, CalibrationWritesHeaderOnceAndASectionPerCall) {
    EngineScratch scratch;
    const std::string command = scratch.File("cal.cmd");
    const uint8_t image[6] = {10, 20, 30, 40, 50, 60};
    const int32_t lPP[8] = {1, 2, 3, 4, 5, 0, 1, 0};
    const float fPP[8] = {0.5f, 0, 0, 0, 0, 0, 0, 0};
    OcrCaptureCalibration cal;
    cal.commandFile = command.c_str();
    cal.groundTruth = "AB12";
    cal.groundTruthLength = 4;
    cal.readType = 1;
    cal.image = image;
    cal.rows = 2;
    cal.cols = 3;
    cal.trainingChar = 'B';
    // Four different values, so that a swapped row or column would show in the text. The box
    // reaches beyond the 2 x 3 image and is still written as given: the capture records a request
    // and does not judge it.
    cal.boxTop = 1;
    cal.boxLeft = 2;
    cal.boxBottom = 11;
    cal.boxRight = 9;
    cal.imageConditionMask = 7;
    cal.lPP = lPP;
    cal.fPP = fPP;
    // No allocation comes first: the first call lists the path and writes the header, with
    // function 1 instead of 0, and the second adds only a section with an image of its own.
    ASSERT_EQ(CaptureCalibration(cal, nullptr), 0);
    ASSERT_EQ(CaptureCalibration(cal, nullptr), 0);
    const std::string text = ReadText(command);
    EXPECT_EQ(text.rfind("1\t- function\n" + scratch.File("cal.per") +
                             "\t- name of performance file\nNULL font file\n"
                             "=========================================================\n",
                         0),
              0u);
    EXPECT_EQ(LinesEndingWith(text, "\t- function").size(), 1u);
    const std::vector<std::string> images = LinesEndingWith(text, "\t- name of image file");
    ASSERT_EQ(images.size(), 2u);
    EXPECT_NE(images[0], images[1]);
    EXPECT_EQ(images[0].rfind(scratch.File("ocrc"), 0), 0u);
    EXPECT_EQ(ReadText(images[1]).substr(0, 2), "BM");
    EXPECT_NE(text.find("\n>AB12<\t- characters in image\nB\t- Primary training character\n"
                        "1\t- Row, upper left hand corner\n2\t- Col, upper left hand corner\n"
                        "11\t- Row, lower right hand corner\n9\t- Col, lower right hand corner\n"
                        "7\t- lImageConditionMask\n"),
              std::string::npos);
    EXPECT_EQ(ReadText(scratch.File("cal.per")).rfind("1    lPP0\n2    lPP1\n", 0), 0u);
}

// The tables are the program's: a full one is tried in a child so the other tests keep theirs.
TEST(OcrCapture, FullTablesRefuseNewPaths) {
    EngineScratch scratch;
    // The child exits with 0 only if three things hold: new allocation paths end in a refusal, new
    // calibration paths do too, and "t0.cmd", listed before the table filled, is still accepted.
    // The 60 is just a bound that ends the loops and must stay above the size of either table.
    EXPECT_EXIT(
        {
            bool refused = false;
            for (int i = 0; i < 60 && !refused; ++i) {
                OcrAllocParams params = AllocFor(scratch.File("t" + std::to_string(i) + ".cmd"));
                EngineErrorReport report{};
                EngineContext context;
                context.error = &report;
                const int rc = CaptureAllocation(&params, &context);
                // The code -22 also stands for a missing or bad file name, so the message is
                // compared to be sure the table was full.
                refused = rc == -22 && std::strcmp(report.message, "RSRV0_CMD_FILE Too many cmd files") == 0;
            }
            OcrAllocParams known = AllocFor(scratch.File("t0.cmd"));
            const uint8_t image[1] = {};
            OcrCaptureCalibration cal;
            cal.image = image;
            cal.rows = cal.cols = 1;
            bool calRefused = false;
            for (int i = 0; i < 60 && !calRefused; ++i) {
                const std::string path = scratch.File("c" + std::to_string(i) + ".cmd");
                cal.commandFile = path.c_str();
                calRefused = CaptureCalibration(cal, nullptr) == -22;
            }
            std::exit(refused && calRefused && CaptureAllocation(&known, nullptr) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The engine's own calls capture when their trace block asks: an allocation writes the header, each
// read its section and image, a read on a path no allocation used fails, and a calibration writes
// its file of its own.
TEST(OcrCapture, EngineCallsCaptureWhenAsked) {
    EngineScratch scratch;
    const std::string command = scratch.File("engine.cmd");
    OcrAllocParams alloc;
    alloc.rows = 60;
    alloc.cols = 240;
    alloc.trace.flags = kTraceFontInMemory | kTraceCommandFile;
    alloc.trace.fontData = kSemiFontImage;
    alloc.trace.fontSize = int64_t(kSemiFontImageSize);
    std::snprintf(alloc.trace.commandFile, sizeof alloc.trace.commandFile, "%s", command.c_str());
    ASSERT_EQ(OCRAlloc(&alloc, nullptr), 0);
    EXPECT_EQ(ReadText(command).rfind("0\t- function\t", 0), 0u);
    EXPECT_NE(ReadText(scratch.File("engine.per")), "<missing>");

    // An even grey image without print: the read still returns 0, and its section and files are
    // written although there is nothing to recognise.
    const std::vector<uint8_t> image(size_t(60) * 240, 210);
    auto read = std::make_unique<OcrReadParams>();
    read->image = image.data();
    read->reader = alloc.reader;
    read->readType = kReadLine;
    read->trace.flags = kTraceCommandFile;
    std::snprintf(read->trace.commandFile, sizeof read->trace.commandFile, "%s", command.c_str());
    read->capture.imageName = "first.bmp";
    read->capture.groundTruth = "AB";
    read->capture.groundTruthLength = 2;
    ASSERT_EQ(OCRRead(read.get(), nullptr), 0);
    const std::string text = ReadText(command);
    EXPECT_EQ(LinesEndingWith(text, "\t- name of image file"),
              std::vector<std::string>{scratch.File("first.bmp")});
    EXPECT_EQ(LinesEndingWith(text, "\t- flavor:  see RT_*"), std::vector<std::string>{"2"});
    EXPECT_EQ(ReadText(scratch.File("first.gt")), "2\tNumber of Characters\nA\nB\n");
    EngineImage copy;
    int32_t status = 0;
    EngineFile* file = nullptr;
    ASSERT_EQ(EngineFileOpen(&file, scratch.File("first.bmp").c_str(), "rb"), 0);
    ASSERT_EQ(ReadBmpAsGrey(&copy, file, &status), 0);
    EngineFileClose(file);
    EXPECT_EQ(copy.height, 60);
    EXPECT_EQ(copy.width, 240);
    EXPECT_EQ(copy.data[0], 210);
    FreeEngineImage(&copy);

    const std::string unknown = scratch.File("never.cmd");
    // Same reader and image, only the path changes, so the failure comes from the capture alone.
    // It fails the whole read, and the message arrives in the report inside the read's own
    // parameters.
    std::snprintf(read->trace.commandFile, sizeof read->trace.commandFile, "%s", unknown.c_str());
    EXPECT_EQ(OCRRead(read.get(), nullptr), -22);
    EXPECT_STREQ(read->errorReport.message, "RSRV0_CMD_FILE bad file name");
    OCRFree(&alloc.reader);

    auto cal = std::make_unique<OcrCalibParams>();
    cal->trainingChar = 'A';
    cal->image = image.data();
    cal->rows = 60;
    cal->cols = 240;
    cal->boxTop = 10;
    cal->boxLeft = 10;
    cal->boxBottom = 40;
    cal->boxRight = 30;
    cal->imageConditionMask = 1;
    cal->trace.flags = kTraceFontInMemory | kTraceCommandFile;
    cal->trace.fontData = kSemiFontImage;
    cal->trace.fontSize = int64_t(kSemiFontImageSize);
    const std::string calCommand = scratch.File("cal.cmd");
    std::snprintf(cal->trace.commandFile, sizeof cal->trace.commandFile, "%s", calCommand.c_str());
    ASSERT_EQ(OCRCalibrate(cal.get()), 0);
    const std::string calText = ReadText(calCommand);
    EXPECT_EQ(calText.rfind("1\t- function\n", 0), 0u);
    EXPECT_EQ(LinesEndingWith(calText, "\t- Primary training character"), std::vector<std::string>{"A"});
    const std::vector<std::string> images = LinesEndingWith(calText, "\t- name of image file");
    // The whole calibration leaves one section and one image; the reads made during its search add
    // none.
    ASSERT_EQ(images.size(), 1u);
    EXPECT_NE(ReadText(images[0]), "<missing>");

    // No path: refused before anything is read.
    OcrAllocParams nameless = alloc;
    // The copy still carries the reader freed above. Clearing it lets the last check show that the
    // refused allocation created no reader.
    nameless.reader = nullptr;
    nameless.trace.commandFile[0] = 0;
    EXPECT_EQ(OCRAlloc(&nameless, nullptr), -22);
    EXPECT_EQ(nameless.reader, nullptr);
}

} // namespace
