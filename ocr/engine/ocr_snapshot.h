#pragma once
// A configuration written as a command file of "set <key> <value>" lines with its image beside it,
// so that a read or a calibration can be run again outside the camera.

#include "ocr/engine/ocr_config.h"

#include <cstdint>

enum class OcrSnapshotMode { Calibrate, Read };

// 0; -1003 without a path, an image-file name or an image; -1061 when the command file cannot be
// created; -1060 when the image (height x width of the configuration, 8-bit grey, row after row)
// cannot be written as a bitmap.
int WriteOcrSnapshot(const OcrConfigData& config, OcrSnapshotMode mode, const char* commandPath,
                     const char* imageFile, const uint8_t* image);
