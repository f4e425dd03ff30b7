/*
 * Saves an OCR configuration as a text script of settings ending in one command, then the image
 * that command names as a bitmap. The script is finished and closed before the image arguments are
 * even checked, so an error about the image still leaves a complete script on disk. Both outputs
 * take the image size from the same configuration.
 */
#include "ocr/engine/ocr_snapshot.h"

#include "ocr/engine/image_files.h"
#include "ocr/engine/ocr_adapter_codes.h"

#include <cstdio>

int WriteOcrSnapshot(const OcrConfigData& c, OcrSnapshotMode mode, const char* commandPath,
                     const char* imageFile, const uint8_t* image) {
    if (!commandPath || !*commandPath)
        return kOcrErrNullPointer;
    // Mode "w" empties an existing file at once, so an earlier snapshot at this path is lost even
    // if a later step fails.
    FILE* file = std::fopen(commandPath, "w");
    if (!file)
        return kOcrErrSnapshotCommand;
    std::fprintf(file, "set readType %d\n", c.readType);
    std::fprintf(file, "set imageWidth %d\n", c.imageWidth);
    std::fprintf(file, "set imageHeight %d\n", c.imageHeight);
    std::fprintf(file, "set imageCondition %d\n", c.imageCondition);
    std::fprintf(file, "set contrast %d\n", c.contrast);
    std::fprintf(file, "set checksumFunction %d\n", c.checksumFunction);
    // An empty string gets no line, so no key is written without a value.
    if (!c.fieldingLayout.IsEmpty())
        std::fprintf(file, "set fieldingLayout %s\n", static_cast<const char*>(c.fieldingLayout));
    if (!c.fontFilePath.IsEmpty())
        std::fprintf(file, "set fontFilePath %s\n", static_cast<const char*>(c.fontFilePath));
    if (mode == OcrSnapshotMode::Calibrate) {
        std::fprintf(file, "set trainingChar %d\n", c.trainingChar);
        if (!c.trainingString.IsEmpty())
            std::fprintf(file, "set trainingString %s\n", static_cast<const char*>(c.trainingString));
        std::fprintf(file, "set trainingCharBoxTop %d\n", c.trainingCharBoxTop);
        std::fprintf(file, "set trainingCharBoxLeft %d\n", c.trainingCharBoxLeft);
        std::fprintf(file, "set trainingCharBoxBottom %d\n", c.trainingCharBoxBottom);
        std::fprintf(file, "set trainingCharBoxRight %d\n", c.trainingCharBoxRight);
    } else {
        // %f keeps six decimals: a scale of 0.0000001 is written as 0.000000.
        std::fprintf(file, "set colScale %f\n", double(c.colScale));
        std::fprintf(file, "set rowScale %f\n", double(c.rowScale));
    }
    for (int i = 0; i < 8; ++i)
        std::fprintf(file, "set lPP%d %d\n", i, c.lPP[i]);
    for (int i = 0; i < 8; ++i)
        std::fprintf(file, "set fPP%d %f\n", i, double(c.fPP[i]));
    // A null name becomes an empty string, since %s must not be given null.
    std::fprintf(file, "%s %s\n", mode == OcrSnapshotMode::Calibrate ? "calibrate" : "read",
                 imageFile ? imageFile : "");
    // The error flag has to be read before fclose ends the stream; fclose can itself fail while
    // flushing buffered text, so both results count.
    const bool written = !std::ferror(file);
    if (std::fclose(file) != 0 || !written)
        return kOcrErrSnapshotCommand;
    if (!imageFile || !*imageFile || !image)
        return kOcrErrNullPointer;

    EngineImage record;
    record.data = const_cast<uint8_t*>(image); // only read by the writer
    record.height = c.imageHeight;
    record.width = c.imageWidth;
    record.pixelSize = 1;
    record.kind = 1;
    EngineFile* handle = nullptr;
    if (EngineFileOpen(&handle, imageFile, "wb") != 0)
        return kOcrErrSnapshotImage;
    int32_t status = 0;
    const int rc = WriteBmpFromRecord(&record, handle, &status);
    // Closed even after a failed write, so the handle is released on either path.
    const int closed = EngineFileClose(handle);
    return rc == 0 && closed == 0 ? 0 : kOcrErrSnapshotImage;
}
