/*
 * Plugs result strings and data links into the product store, the inspection thread and the
 * formatter. InstallResultStringLinks registers two product sub-commands and installs the hooks;
 * the small functions above it adapt system values, the device name and string sending to the
 * signatures those hooks expect.
 */
#include "program/resultstr/result_links.h"

#include "comms/resultstr/data_link_driver.h"
#include "comms/resultstr/product_result_data.h"
#include "comms/resultstr/result_format.h"
#include "comms/resultstr/result_strings.h"
#include "comms/resultstr/result_tables.h"
#include "imaging/image/result_desc.h"
#include "inspection/product/product.h"
#include "inspection/product/product_command.h"
#include "inspection/run/inspection_thread.h"
#include "inspection/sync/sync_controller.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Names are compared exactly, including case. A null or unknown name gives nullptr.
const CResultDesc* FindSystemValue(const char* name) {
    if (!name)
        return nullptr;
    const CResultDesc* table = GetSystemValueDescTable();
    for (int i = 0; i < kSystemValueCount; ++i)
        if (std::strcmp(table[i].name, name) == 0)
            return &table[i];
    return nullptr;
}

// Writes value only on success and passes the return code through unchanged.
int FetchSystemValue(int resultId, int secondId, CResultValue& value) {
    int32_t v = 0;
    const int32_t r = GetSystemValue(resultId, secondId, &v);
    if (r == 0)
        value.number.i32 = v;
    return r;
}

CZORString DeviceName() {
    // The zeroed buffer yields an empty name if nothing is written to it.
    char name[kDeviceNameMax + 1] = {};
    GetSensorName(name, sizeof name);
    return CZORString(name);
}

void SendStrings(CProduct* product, CImage* image, uint32_t set1, uint32_t set2) {
    // The data links are looked up from the product, so without one nothing is sent.
    if (product)
        SendDataLinkStrings(GetProductDataLinks(product), product, image, set1, set2);
}

} // namespace

void InstallResultStringLinks() {
    static std::once_flag once;
    // Concurrent callers wait here until the first has finished, so each returns with the links in
    // place.
    std::call_once(once, [] {
        RegisterProductSubCommand('d', DataLinkManagerCommand);
        RegisterProductSubCommand('Z', TrellNodeManagerCommand);

        // Starting from the current hooks keeps the members other modules have filled in; a fresh
        // structure would wipe them.
        ProductStoreHooks store = GetProductStoreHooks();
        store.productDestroyed = ForgetProductResultData;
        SetProductStoreHooks(store);

        InspectionResultHooks run = GetInspectionResultHooks();
        run.initDataLinkResult = InitDataLinkResult;
        run.sendDataLinkStrings = SendStrings;
        SetInspectionResultHooks(run);

        SetDataLinkInspectionQuery(IsInspectionEnabled);

        SystemValueHooks system;
        system.findValue = FindSystemValue;
        system.getValue = FetchSystemValue;
        system.deviceName = DeviceName;
        SetFormatSystemValueHooks(system);
    });
}
