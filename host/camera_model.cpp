/*
 * Holds a fixed table of camera models and applies one of them to the emulated board. A display
 * name is looked up in one of two name lists to get a type code, and that code finds the model's
 * row. Selecting a row sets the board I/O, the model identity and the flash file name, then
 * records the code, from which the image memory bounds are later read. Selection belongs before
 * BootFirmware, which copies the board I/O configuration once.
 */
#include "host/camera_model.h"

#include "foundation/version/model_identity.h"
#include "host/emulated_board.h"

#include <atomic>
#include <cstring>

namespace {

// clang-format off
const CameraModelRow kModels[] = {
    {3, "ZOR_Q15", "ZORQ15", 3, 4, "CCcdKq0", 1, 3, 8},
    {4, "ZOR_Q13", "ZORQ13", 3, 5, "CCcdKq2", 1, 3, 8},
    {5, "ZOR_Q17", "ZORQ17", 4, 4, "CCcdKq0", 1, 4, 32},
    {6, "ZOR_Q18", "ZORQ18", 4, 7, "CCcdKq2", 1, 4, 32},
    {7, "ZOR_Q18C", "ZORQ18C", 4, 8, "CCcdKq2", 5, 10, 32},
    {8, "ZOR_Q19", "ZORQ19", 4, 9, "CCcdKq3", 3, 8, 32},
    {9, "ZOR_Q20", "ZORQ20", 4, 11, "CCcdKq4", 5, 10, 32},
    {10, "ZOR_Q20C", "ZORQ20C", 4, 12, "CCcdKq4", 32, 32, 32},
    {11, "ZOR_Q22", "ZORQ22", 9, 4, "CCcdKq0", 1, 8, 110},
    {12, "ZOR_Q23", "ZORQ23", 9, 7, "CCcdKq2", 5, 32, 110},
    {13, "ZOR_Q23C", "ZORQ23C", 9, 8, "CCcdKq2", 5, 32, 110},
    {14, "ZOR_Q24", "ZORQ24", 9, 11, "CCcdKq4", 5, 32, 110},
    {15, "ZOR_Q24C", "ZORQ24C", 9, 12, "CCcdKq4", 16, 64, 110},
    {17, "Marrowscan", "ZORIS", 6, 4, "CCcdKq0", 1, 4, 32},
    {18, "Tessaline", "ZORTV", 7, 4, "CCcdKq0", 1, 4, 32},
    {19, "ZOR_Q11", "ZORQ11", 10, 5, "CCcdKq2", 1, 3, 8},
    {20, "MarrowscanMX", "ZORMX", 11, 4, "CCcdKq0", 1, 8, 110},
    {21, "ZOR_LS", "ZORLS", 9, 13, "CCcdKq5", 7, 32, 110},
    {22, "ZOR_Q12", "ZORQ12", 15, 16, "CCcdKq17", 1, 8, 32},
    {24, "ZOR_Q16", "ZORQ16", 16, 15, "CCcdKq16", 1, 8, 32},
    {25, "ZOR_Q21", "ZORQ21", 17, 15, "CCcdKq16", 1, 8, 32},
    {26, "ZOR_Q21C", "ZORQ21C", 19, 8, "CCcdKq2", 5, 32, 110},
    {27, "ZOR_Q16C", "ZORQ16C", 20, 17, "CCcdKq16", 1, 8, 32},
    {512, "CorvaneFFD", "ZORFFD", 512, 15, "CCcdKq16", 1, 8, 32},
    {513, "CorvaneColor", "ZORColor", 513, 8, "CCcdKq2", 5, 32, 110},
    {514, "CorvaneOCR", "ZOROCR", 514, 15, "CCcdKq16", 1, 8, 32},
    {515, "CorvaneLabel", "ZORLabel", 515, 15, "CCcdKq16", 1, 8, 32},
    {516, "CorvaneFFDColor", "ZORFFDColor", 516, 17, "CCcdKq16", 1, 8, 32},
    {1024, "KY_301", "KX301", 1024, 5, "CCcdKq2", 1, 3, 8},
    {1025, "KY_302", "KX302", 1025, 4, "CCcdKq0", 1, 3, 8},
    {1026, "KY_303", "KX303", 1026, 4, "CCcdKq0", 1, 4, 32},
    {1027, "KY_304", "KX304", 1027, 11, "CCcdKq4", 5, 10, 32},
    {1028, "KY_305", "KX305", 1027, 8, "CCcdKq2", 5, 10, 32},
    {1029, "KY_303_2", "KX303_2", 1030, 9, "CCcdKq3", 5, 10, 32},
    {1030, "KY_303S", "KX303_3", 1031, 4, "CCcdKq0", 0, 32, 0},
    {1031, "KY_304S", "KX304_2", 1032, 11, "CCcdKq4", 0, 32, 0},
    {1032, "KY_305S", "KX305_2", 1033, 8, "CCcdKq2", 0, 32, 0},
    {1033, "KY_307", "KX307", 1034, 4, "CCcdKq0", 1, 4, 32},
    {1034, "KY_301_A", "KX301_A", 1035, 16, "CCcdKq17", 1, 8, 32},
    {1035, "KY_302_A", "KX302_A", 1036, 15, "CCcdKq16", 1, 8, 32},
    {1036, "KY_303_A", "KX303_A", 1037, 15, "CCcdKq16", 1, 8, 32},
    {1037, "KY_304_A", "KX304_A", 1038, 11, "CCcdKq4", 5, 32, 110},
    {1038, "KY_306_A", "KX306_A", 1039, 8, "CCcdKq2", 5, 32, 110},
    {1039, "KY_305_A", "KX305_A", 1040, 17, "CCcdKq16", 1, 8, 32},
    {2048, "QuenlorIS", "QuenlorIS", 2048, 4, "CCcdKq0", 1, 4, 32},
};

// The order matters: the first entry is the list's default, here 19, which differs from the 3
// recorded before any selection. The null entry must stay last, as it is what stops the name
// search.
const ModelNameEntry kMainList[] = {
    {"ZOR_Q11", 19}, {"ZOR_Q12", 22}, {"ZOR_Q13", 4}, {"ZOR_Q14", 23}, {"ZOR_Q15", 3},
    {"ZOR_Q16", 24}, {"ZOR_Q16C", 27}, {"ZOR_Q17", 5}, {"ZOR_Q18", 6}, {"ZOR_Q18C", 7},
    {"ZOR_Q19", 8}, {"ZOR_Q20", 9}, {"ZOR_Q20C", 10}, {"ZOR_Q21", 25}, {"ZOR_Q21C", 26},
    {"ZOR_Q22", 11}, {"ZOR_Q23", 12}, {"ZOR_Q23C", 13}, {"ZOR_Q24", 14}, {"ZOR_Q24C", 15},
    {"ZOR_LS", 21}, {"CorvaneFFD", 512}, {"CorvaneFFDColor", 516}, {"CorvaneColor", 513},
    {"CorvaneOCR", 514}, {"CorvaneLabel", 515}, {"Marrowscan", 17}, {"MarrowscanMX", 20},
    {"Tessaline", 18}, {"QuenlorIS", 2048}, {nullptr, 0},
};

// Its default is 1024, from the first entry. These names are found only when list 1 is searched:
// "KY_301" looked up in the main list gives -1.
const ModelNameEntry kSymbologyList[] = {
    {"KY_301", 1024}, {"KY_301_A", 1034}, {"KY_302_A", 1035}, {"KY_303_A", 1036},
    {"KY_302", 1025}, {"KY_303", 1026}, {"KY_304", 1027}, {"KY_305", 1028},
    {"KY_303_2", 1029}, {"KY_303S", 1030}, {"KY_304S", 1031}, {"KY_305S", 1032},
    {"KY_307", 1033}, {"KY_304_A", 1037}, {"KY_306_A", 1038}, {"KY_305_A", 1039},
    {nullptr, 0},
};
// clang-format on

// Read by the host window protocol from another thread.
std::atomic<int32_t> g_selectedTypeCode{3};

} // namespace

const ModelNameEntry* GetModelNameList(int32_t list) {
    return list == 1 ? kSymbologyList : kMainList;
}

// Relies on each list having a real entry ahead of its terminator; with the terminator first, the
// result would be 0.
int32_t GetDefaultModelCode(int32_t list) {
    return GetModelNameList(list)[0].typeCode;
}

int32_t FindModelCode(int32_t list, const char* displayId) {
    if (!displayId)
        return -1;
    for (const ModelNameEntry* e = GetModelNameList(list); e->displayId; ++e)
        if (std::strcmp(e->displayId, displayId) == 0)
            return e->typeCode;
    return -1;
}

// The returned pointer refers to the static table, so it stays valid and the caller must not free
// it.
const CameraModelRow* FindCameraModelRow(int32_t typeCode) {
    for (const CameraModelRow& row : kModels)
        if (row.typeCode == typeCode)
            return &row;
    return nullptr;
}

void SelectCameraModel(int32_t typeCode) {
    const CameraModelRow* row = FindCameraModelRow(typeCode);
    // A name can be listed while its code has no row, as with "ZOR_Q14" and 23; the earlier
    // selection then stays whole, since nothing has been touched yet.
    if (!row)
        return;
    // Sets the same I/O lines whichever model is chosen.
    ConfigureEmulatorIo();
    ModelIdentity& identity = GetModelIdentity();
    // Not a unique key: type codes 1027 and 1028 both give model code 1027, so the type code is
    // what gets recorded.
    identity.modelCode = row->modelCode;
    identity.imagerType = row->imagerType;
    // Takes effect only while no flash path is set, so a path given earlier, or by a previous
    // selection, is kept.
    SetModelFlashFileName(row->flashName);
    // Stored last, once the identity and flash name are in place, because another thread reads it.
    g_selectedTypeCode = typeCode;
}

int32_t GetSelectedTypeCode() {
    return g_selectedTypeCode;
}

void GetModelMemorySizes(int32_t& minimum, int32_t& defaultSize, int32_t& maximum) {
    const CameraModelRow* row = FindCameraModelRow(g_selectedTypeCode);
    // A guard: the initial 3 has a row and SelectCameraModel records only codes that have one.
    if (!row) {
        minimum = 0;
        defaultSize = 32 << 20;
        maximum = 0;
        return;
    }
    // The shift turns MiB into bytes: type code 3 holds 1, 3 and 8, giving 1048576, 3145728 and
    // 8388608. The largest entry, 110, becomes 115343360 and fits in 32 bits. Type codes 1030 to
    // 1032 give a maximum of 0 with a 32 MiB default, so callers cannot assume the default lies
    // within the bounds.
    minimum = row->memoryMinMiB << 20;
    defaultSize = row->memoryDefaultMiB << 20;
    maximum = row->memoryMaxMiB << 20;
}
