/*
 * Keeps a pair of managers per product in a map keyed by the product's address. Both getters go
 * through Entry, which creates what is absent, and the map is only touched under g_mutex. The lock
 * covers the lookup alone: work on the returned manager is not serialized here.
 */
#include "comms/resultstr/product_result_data.h"

#include "comms/resultstr/result_strings.h"
#include "comms/resultstr/result_tables.h"

#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace {

struct ResultData {
    std::unique_ptr<CDataLinkManager> strings;
    std::unique_ptr<CTrellNodeManager> tables;
};

std::mutex g_mutex;

std::map<const CProduct*, ResultData>& Data() {
    static std::map<const CProduct*, ResultData> data;
    return data;
}

ResultData* Entry(CProduct* product) {
    if (!product)
        return nullptr;
    ResultData& d = Data()[product];
    // Each manager is tested on its own, so one whose allocation failed is tried again on the next
    // call.
    if (!d.strings)
        d.strings.reset(new (std::nothrow) CDataLinkManager);
    if (!d.tables)
        d.tables.reset(new (std::nothrow) CTrellNodeManager);
    return &d;
}

} // namespace

CDataLinkManager* GetProductDataLinks(CProduct* product) {
    std::lock_guard<std::mutex> g(g_mutex);
    ResultData* d = Entry(product);
    return d ? d->strings.get() : nullptr;
}

CTrellNodeManager* GetProductResultTables(CProduct* product) {
    std::lock_guard<std::mutex> g(g_mutex);
    ResultData* d = Entry(product);
    return d ? d->tables.get() : nullptr;
}

void ForgetProductResultData(CProduct* product) {
    std::lock_guard<std::mutex> g(g_mutex);
    Data().erase(product);
}
