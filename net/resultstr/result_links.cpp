/*
 * Connects result strings to the product commands, the product store, the inspection run and the
 * sync controller's system values. InstallResultStringLinks places the callbacks, and repeated or
 * concurrent calls install them once. Later calls reach the small adapters here, which find a
 * system value by name, fetch it by its ids, supply the device name or send a product's strings.
 */
#include "net/resultstr/result_links.h"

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

// The sync controller's system values as result descriptors, all 32-bit integers.
const std::vector<CResultDesc>& SystemValueDescs() {
    // Built on the first call and not changed afterwards, so the pointers FindSystemValue returns
    // into it stay valid. A null table gives an empty list.
    static const std::vector<CResultDesc> descs = [] {
        std::vector<CResultDesc> out;
        int32_t count = 0;
        const SystemValueInfo* table = GetSystemValueTable(&count);
        for (int32_t i = 0; table && i < count; ++i)
            out.push_back(CResultDesc{table[i].name, "I", table[i].id, -1, -1});
        return out;
    }();
    return descs;
}

const CResultDesc* FindSystemValue(const char* name) {
    if (!name)
        return nullptr;
    for (const CResultDesc& d : SystemValueDescs()) {
        if (std::strcmp(d.name, name) == 0)
            return &d;
    }
    return nullptr;
}

int FetchSystemValue(int resultId, int secondId, CResultValue& value) {
    int32_t v = 0;
    // value is written only when the result is 0; another code goes back with value as the caller
    // left it.
    const int32_t r = GetSystemValue(resultId, secondId, &v);
    if (r == 0)
        value.number.i32 = v;
    return r;
}

CZORString DeviceName() {
    // The extra byte leaves room for the terminator, and the zeroing yields an empty name if
    // nothing is written.
    char name[kDeviceNameMax + 1] = {};
    GetSensorName(name, sizeof name);
    return CZORString(name);
}

void SendStrings(CProduct* product, CImage* image, uint32_t set1, uint32_t set2) {
    if (product)
        SendDataLinkStrings(GetProductDataLinks(product), product, image, set1, set2);
}

} // namespace

void InstallResultStringLinks() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterProductSubCommand('d', DataLinkManagerCommand);
        RegisterProductSubCommand('Z', TrellNodeManagerCommand);

        // Read, change, set: a fresh struct would drop hooks that other modules may have placed.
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
