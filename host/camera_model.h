// The camera models the emulator can play and the selection of one of them.
#pragma once

#include <cstdint>

struct CameraModelRow {
    int32_t typeCode;
    const char* displayId;
    const char* flashName;
    int32_t modelCode;
    int32_t imagerType;
    const char* cameraDriver;
    int32_t memoryMinMiB, memoryDefaultMiB, memoryMaxMiB;
};

struct ModelNameEntry {
    const char* displayId; // null ends a list
    int32_t typeCode;
};

// List 1 is the symbology-edition list, any other number the main list.
const ModelNameEntry* GetModelNameList(int32_t list);
int32_t GetDefaultModelCode(int32_t list);
// Exact, case-sensitive match; -1 when the name is not listed.
int32_t FindModelCode(int32_t list, const char* displayId);
// Null when the type code has no row.
const CameraModelRow* FindCameraModelRow(int32_t typeCode);

// Configures the board, the model identity and the flash file name for the
// type code and records it; a type code without a row changes nothing.
void SelectCameraModel(int32_t typeCode);
// The recorded type code; 3 before any successful selection.
int32_t GetSelectedTypeCode();
// Image memory bounds of the selected type code in bytes.
void GetModelMemorySizes(int32_t& minimum, int32_t& defaultSize, int32_t& maximum);
