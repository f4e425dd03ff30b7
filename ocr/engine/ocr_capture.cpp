/*
 * Records allocations, reads and calibrations in text command files, with images, ground truth and
 * performance values in files beside them. For reads, CaptureAllocation has to come first: it
 * writes the header and lists the path, and CaptureRead refuses an unlisted path.
 * CaptureCalibration needs no earlier call, because it writes the header itself on the first use
 * of a path and appends afterwards. The lists and image counters are shared by the whole process,
 * and each capture holds their lock from its first look at them until it returns, so sections
 * written by different threads do not mix.
 */
#include "ocr/engine/ocr_capture.h"

#include "foundation/version/version_info.h"
#include "ocr/engine/image_files.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The command files written so far and the image counters; they live as long as the program and
// are shared by every reader, so one lock guards them.
struct CaptureState {
    std::mutex lock;
    // The two lists do not know of each other. A command path should serve one kind of capture
    // only, because the first calibration on a path opens it with "w" and empties what an
    // allocation wrote there, and the reverse holds too.
    std::vector<std::string> allocationFiles;
    std::vector<std::string> calibrationFiles;
    // Both counters run from 0 to 999 and then start again at 0, so after a thousand captures the
    // generated names repeat and older images in the same folder are overwritten.
    long readCounter = 0;
    long calibrationCounter = 0;
};

CaptureState& State() {
    // Built on first use, which the language makes safe between threads, so a capture does not
    // depend on the start-up order of other globals.
    static CaptureState state;
    return state;
}

// Reports twice, first the code with its source position and then the text, and returns the code
// so that callers can report and return in one statement. The format must hold exactly one %s;
// messages without a path end in "%s" and pass "". Without a context nothing is reported, but the
// code still comes back.
int Fail(EngineContext* context, int code, const char* source, int line, const char* format,
         const char* path) {
    if (context) {
        ReportError(context, kSeverityFatal, code, source, line);
        ReportErrorText(context, kSeverityFatal, code, format, path ? path : "");
    }
    return code;
}

// Compares the spelling only, so "a/x.cmd" and "a//x.cmd" count as two files. The caller must hold
// the state lock.
bool Listed(const std::vector<std::string>& table, const char* path) {
    for (const std::string& known : table)
        if (known == path)
            return true;
    return false;
}

bool UsablePath(const char* path) {
    return path && *path && std::strlen(path) <= size_t(kCaptureMaxPath);
}

// The folder of a path, its last '/' included ("" without one).
std::string Folder(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? std::string(path, size_t(slash - path + 1)) : std::string();
}

// The path with the extension of its file name replaced (or the extension appended).
std::string WithExtension(const std::string& path, const char* extension) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot counts only after the last slash, so that a dot in a folder name is not taken for an
    // extension: with ".per", "a.b/run" becomes "a.b/run.per" and "a/run.txt" becomes "a/run.per".
    const bool hasDot = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasDot ? path.substr(0, dot) : path) + extension;
}

// Writes eight integer lines and then eight float lines, each value followed by its name,
// replacing an older file. Callers run it before they create the command file, so a failure here
// leaves that file untouched.
int WritePerformanceFile(const char* commandFile, const int32_t* lPP, const float* fPP,
                         EngineContext* context, const char* source) {
    const std::string path = WithExtension(commandFile, ".per");
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
        return Fail(context, kCaptureCantOpen, source, __LINE__, "RSRV0_CMD_FILE: Can't open %s\n",
                    path.c_str());
    for (int i = 0; i < 8; ++i)
        std::fprintf(file, "%ld    lPP%d\n", long(lPP[i]), i);
    for (int i = 0; i < 8; ++i)
        std::fprintf(file, "%f  fPP%d\n", double(fPP[i]), i);
    std::fclose(file);
    return 0;
}

// A missing name still produces a line, so the header has the same number of lines either way.
void WriteFontLine(FILE* file, const char* fontFileName) {
    if (fontFileName && *fontFileName)
        std::fprintf(file, "%s\t- name of font file\n", fontFileName);
    else
        std::fprintf(file, "NULL font file\n");
}

// Bits 1, 2, 4 and 8 are the basic types; 6 is 2 + 4 and 14 is 2 + 4 + 8. Other mixes of these
// four bits become "UNION", so 3 and 15 print alike and the exact mask is not kept in the file.
// Zero or a higher bit gives null, which WriteFielding treats as an error; it handles 16 and 32
// before asking.
const char* FieldTypeName(int32_t mask) {
    switch (mask) {
    case 1:
        return "BLANK";
    case 2:
        return "ALPHA";
    case 4:
        return "NUMERIC";
    case 6:
        return "ALPHNUM";
    case 8:
        return "PUNCT";
    case 14:
        return "ANY";
    default:
        return (mask & ~15) == 0 && mask != 0 ? "UNION" : nullptr;
    }
}

// Writes the layout as lines in the open section; a null layout is written as a
// default-constructed one. An unknown field type stops the output after earlier lines have already
// gone out, and the callers then leave out the rest of the section.
int WriteFielding(FILE* file, const OcrFieldLayout* layout, EngineContext* context, const char* source) {
    const OcrFieldLayout empty;
    if (!layout)
        layout = &empty;
    std::fprintf(file, "%ld\t- length of id\n", long(layout->totalLength));
    std::fprintf(file, "%ld\t- number of fields\n", long(layout->fieldCount));
    for (int32_t i = 0; i < layout->fieldCount; ++i) {
        const OcrField& field = layout->fields[i];
        std::fprintf(file, "%ld\t- length of field\n", long(field.length));
        if (field.typeMask == 16) {
            std::fprintf(file, "STRINGS\t- type of field\n%ld\t- number in list\n", long(field.listCount));
            for (int32_t s = 0; s < field.listCount; ++s) {
                // The strings lie end to end without terminators, each as long as the field. With
                // a length of 3, character 1 of string 2 is at index 2 * 3 + 1 = 7. A '~' closes
                // each string in the file.
                for (int32_t k = 0; k < field.length; ++k)
                    std::fprintf(file, "%c", field.list[s * field.length + k].character);
                std::fprintf(file, "~");
            }
            std::fprintf(file, "\t- list of valid strings\n");
        } else if (field.typeMask == 32) {
            std::fprintf(file, "CHARS\t- type of field\n%ld\t- number in list\n", long(field.listCount));
            // Here listCount counts single characters, so the field length plays no part in the
            // index.
            for (int32_t k = 0; k < field.listCount; ++k)
                std::fprintf(file, "%c", field.list[k].character);
            std::fprintf(file, "\t- list of valid characters\n");
        } else if (const char* name = FieldTypeName(field.typeMask)) {
            std::fprintf(file, "%s\t- type of field\n", name);
        } else {
            // Fail passes a single string argument on, so the number is turned into text first.
            char text[64];
            std::snprintf(text, sizeof text, "%ld", long(field.typeMask));
            return Fail(context, kCaptureBadFile, source, __LINE__, "RSRV0_CMD_FILE: unknown field type %s\n",
                        text);
        }
    }
    return 0;
}

int WriteImage(const uint8_t* image, int32_t rows, int32_t cols, const std::string& path,
               EngineContext* context, const char* source) {
    EngineImage record;
    record.data = const_cast<uint8_t*>(image); // only read by the writer
    record.height = rows;
    record.width = cols;
    record.pixelSize = 1;
    record.kind = 1;
    int32_t status = 0;
    // A null image skips the writer and fails with -1.
    const int rc = image ? SaveImage(&record, path.c_str(), &status) : -1;
    if (rc == 0)
        return 0;
    // The writer's status is used only when it is negative; otherwise the code becomes -1, so a
    // failure here is negative as the header promises.
    const int code = status < 0 ? status : -1;
    return Fail(context, code, source, __LINE__, "RSRV0_CMD_FILE: Can't write %s\n", path.c_str());
}

} // namespace

bool PerformanceFileName(const char* commandFile, char* out, size_t size) {
    if (!commandFile || !out || size == 0)
        return false;
    const std::string path = WithExtension(commandFile, ".per");
    // Room for the terminator is needed as well: "run.cmd" gives "run.per", 7 characters, which
    // fits from a size of 8. When it does not fit, the buffer is left as it was.
    if (path.size() >= size)
        return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

int CaptureAllocation(const OcrAllocParams* params, EngineContext* context) {
    const char* path = params->trace.commandFile;
    if (!UsablePath(path) ||
        strnlen(path, sizeof params->trace.commandFile) == sizeof params->trace.commandFile)
        return Fail(context, kCaptureBadFile, "ocr", __LINE__, "RSRV0_CMD_FILE file name missing%s", "");
    CaptureState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    // A further allocation on a listed path writes nothing and succeeds, so later reads keep
    // adding sections under the first header.
    if (Listed(state.allocationFiles, path))
        return 0;
    // Tested after the lookup, so paths that are already listed keep working when the list is
    // full.
    if (int(state.allocationFiles.size()) >= kCaptureMaxFiles)
        return Fail(context, kCaptureBadFile, "ocr", __LINE__, "RSRV0_CMD_FILE Too many cmd files%s", "");

    // The request holds these as sixteen separate fields; they are gathered in index order because
    // the writer numbers its lines by position.
    const int32_t lPP[8] = {params->lPP0, params->lPP1, params->lPP2, params->lPP3,
                            params->lPP4, params->lPP5, params->lPP6, params->lPP7};
    const float fPP[8] = {params->fPP0, params->fPP1, params->fPP2, params->fPP3,
                          params->fPP4, params->fPP5, params->fPP6, params->fPP7};
    if (const int rc = WritePerformanceFile(path, lPP, fPP, context, "ocr"))
        return rc;
    FILE* file = std::fopen(path, "w");
    if (!file)
        return Fail(context, kCaptureCantOpen, "ocr", __LINE__, "RSRV0_CMD_FILE: Can't open %s\n", path);
    char version[64] = {};
    GetVersionString(version, int(sizeof version));
    // The leading 0 marks a file of reads; the calibration header starts with 1.
    std::fprintf(file, "0\t- function\t%s\n", version);
    std::fprintf(file, "%s\t- name of performance file\n", WithExtension(path, ".per").c_str());
    WriteFontLine(file, params->fontFileName);
    std::fclose(file);
    // Listed only once its header is written, so that a failed start can be tried again.
    state.allocationFiles.emplace_back(path);
    return 0;
}

int CaptureRead(const OcrCaptureRead& read, EngineContext* context) {
    if (!UsablePath(read.commandFile))
        return Fail(context, kCaptureBadFile, "ocr", __LINE__, "RSRV0_CMD_FILE file name missing%s", "");
    CaptureState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!Listed(state.allocationFiles, read.commandFile))
        return Fail(context, kCaptureBadFile, "ocr", __LINE__, "RSRV0_CMD_FILE bad file name%s", "");

    std::string name;
    // A given name is placed in the command file's folder and used as it stands, extension
    // included.
    if (read.imageName && *read.imageName) {
        name = read.imageName;
    } else {
        char generated[32];
        std::snprintf(generated, sizeof generated, "ocr%.3ld.bmp", state.readCounter);
        name = generated;
    }
    // Advances even when the caller named the image, so the generated numbers can have gaps. The
    // %.3ld above pads with zeros, so 7 gives "ocr007.bmp".
    state.readCounter = (state.readCounter + 1) % 1000;
    const std::string imagePath = Folder(read.commandFile) + name;

    if (read.groundTruth && read.groundTruthLength > 0) {
        const std::string truthPath = WithExtension(imagePath, ".gt");
        FILE* truth = std::fopen(truthPath.c_str(), "w");
        if (!truth)
            return Fail(context, kCaptureBadFile, "ocr", __LINE__, "RSRV0_CMD_FILE: Can't open %s\n",
                        truthPath.c_str());
        // The capped length is used for both the count line and the loop, so they agree: 120
        // characters are written as a count of 99 and 99 lines.
        const int32_t length =
            read.groundTruthLength < kCaptureMaxGroundTruth ? read.groundTruthLength : kCaptureMaxGroundTruth;
        std::fprintf(truth, "%ld\tNumber of Characters\n", long(length));
        for (int32_t i = 0; i < length; ++i)
            std::fprintf(truth, "%c\n", read.groundTruth[i]);
        std::fclose(truth);
    }
    // The image is written before the command file is opened, so a failed image adds no section
    // that names it.
    if (const int rc = WriteImage(read.image, read.rows, read.cols, imagePath, context, "ocr"))
        return rc;

    FILE* file = std::fopen(read.commandFile, "a");
    if (!file)
        return Fail(context, kCaptureCantOpen, "ocr", __LINE__, "RSRV0_CMD_FILE: Can't open %s\n",
                    read.commandFile);
    std::fprintf(file, "=========================================================\n");
    std::fprintf(file, "%ld\t- flavor:  see RT_*\n", long(read.readType));
    std::fprintf(file, "%ld\t- check sum indicator\n", long(read.checksumFunction));
    int rc = 0;
    // Layout lines appear only when bit 0x04 of the read type is set, so whoever reads the file
    // must test the flavor line to know whether they follow.
    if (read.readType & 0x04)
        rc = WriteFielding(file, read.fieldLayout, context, "ocr");
    // After a failed layout the remaining lines are left out, but the file is still closed and the
    // code returned. The lines already written stay in the file.
    if (rc == 0) {
        std::fprintf(file, "%s\t- name of image file\n", imagePath.c_str());
        std::fprintf(file, "%f\t- row scale\n", double(read.rowScale));
        std::fprintf(file, "%f\t- col scale\n", double(read.colScale));
        std::fprintf(file, "%ld\t- lImageCondition\n", long(read.imageCondition));
        std::fprintf(file, "%ld\t- lContrast\n", long(read.contrast));
    }
    std::fclose(file);
    return rc;
}

int CaptureCalibration(const OcrCaptureCalibration& cal, EngineContext* context) {
    if (!UsablePath(cal.commandFile))
        return Fail(context, kCaptureBadFile, "calib", __LINE__, "RSRV0_CMD_FILE file name missing%s", "");
    CaptureState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    FILE* file = nullptr;
    // A listed path already has its header, so only a section is appended; an unlisted one gets a
    // performance file and a fresh header first.
    if (Listed(state.calibrationFiles, cal.commandFile)) {
        file = std::fopen(cal.commandFile, "a");
        if (!file)
            return Fail(context, kCaptureCantOpen, "calib", __LINE__, "RSRV0_CMD_FILE: Can't open %s\n",
                        cal.commandFile);
    } else {
        if (int(state.calibrationFiles.size()) >= kCaptureMaxFiles)
            return Fail(context, kCaptureBadFile, "calib", __LINE__, "RSRV0_CMD_FILE Too many cmd files%s",
                        "");
        // Missing arrays are written as zeros, so the performance file has its sixteen lines
        // either way.
        const int32_t noL[8] = {};
        const float noF[8] = {};
        if (const int rc = WritePerformanceFile(cal.commandFile, cal.lPP ? cal.lPP : noL,
                                                cal.fPP ? cal.fPP : noF, context, "calib"))
            return rc;
        file = std::fopen(cal.commandFile, "w");
        if (!file)
            return Fail(context, kCaptureCantOpen, "calib", __LINE__, "RSRV0_CMD_FILE: Can't open %s\n",
                        cal.commandFile);
        std::fprintf(file, "1\t- function\n");
        std::fprintf(file, "%s\t- name of performance file\n",
                     WithExtension(cal.commandFile, ".per").c_str());
        WriteFontLine(file, cal.fontFileName);
        // Listed as soon as the header is written. If the image below fails, the next call appends
        // to this header rather than starting the file again.
        state.calibrationFiles.emplace_back(cal.commandFile);
    }

    char name[32];
    // The "ocrc" prefix keeps these names apart from the "ocr" images of reads in the same folder,
    // since the two counters run independently.
    std::snprintf(name, sizeof name, "ocrc%.3ld.bmp", state.calibrationCounter);
    state.calibrationCounter = (state.calibrationCounter + 1) % 1000;
    const std::string imagePath = Folder(cal.commandFile) + name;
    // Unlike in CaptureRead, the command file is already open here, so this return has to close
    // it.
    if (const int rc = WriteImage(cal.image, cal.rows, cal.cols, imagePath, context, "calib")) {
        std::fclose(file);
        return rc;
    }
    std::fprintf(file, "=========================================================\n");
    std::fprintf(file, "%ld\t- flavor:  see RT_*\n", long(cal.readType));
    std::fprintf(file, "%ld\t- check sum indicator\n", long(cal.checksumFunction));
    int rc = 0;
    if (cal.readType & 0x04)
        rc = WriteFielding(file, cal.fieldLayout, context, "calib");
    if (rc == 0) {
        std::fprintf(file, "%s\t- name of image file\n", imagePath.c_str());
        // The angle brackets mark where the text begins and ends, so leading or trailing blanks
        // stay visible; a null ground truth gives "><".
        std::fprintf(file, ">");
        const int32_t length = cal.groundTruth ? cal.groundTruthLength : 0;
        for (int32_t i = 0; i < length; ++i)
            std::fprintf(file, "%c", cal.groundTruth[i]);
        std::fprintf(file, "<\t- characters in image\n");
        std::fprintf(file, "%c\t- Primary training character\n", cal.trainingChar);
        std::fprintf(file, "%ld\t- Row, upper left hand corner\n", long(cal.boxTop));
        std::fprintf(file, "%ld\t- Col, upper left hand corner\n", long(cal.boxLeft));
        std::fprintf(file, "%ld\t- Row, lower right hand corner\n", long(cal.boxBottom));
        std::fprintf(file, "%ld\t- Col, lower right hand corner\n", long(cal.boxRight));
        std::fprintf(file, "%ld\t- lImageConditionMask\n", long(cal.imageConditionMask));
    }
    std::fclose(file);
    return rc;
}
