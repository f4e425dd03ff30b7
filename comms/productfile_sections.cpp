// Joins the product store and the product file with this layer: each product's register lists,
// result tables and result strings travel in its product file and the 'g' selector reaches them. The
// composition (program/) installs them and puts the product's sensor sets behind 'P' 'Y'.
#include "comms/productfile_sections.h"

#include "comms/register/register_list_manager.h"
#include "comms/resultstr/product_result_data.h"
#include "comms/resultstr/result_strings.h"
#include "comms/resultstr/result_tables.h"
#include "comms/terminal/system_terminal.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "inspection/grouping/sensor_sets.h"
#include "inspection/product/product.h"
#include "inspection/product/product_command.h"
#include "inspection/productfile/product_file.h"
#include "inspection/sensorcmd/sensor_command.h"

#include <new>

namespace {

// Wrapping the manager in a CProductExtension lets it sit in the product's extension slot, where
// code that has only the product can find it again.
struct ProductRegisterLists : CProductExtension {
    CRegisterListManager manager;
};

// The product's manager with its nine lists, made on first use; null when memory runs out.
CRegisterListManager* ListsOf(CProduct* product) {
    if (!product)
        return nullptr;
    // The lock covers both the check of the slot and the creation, so two threads that ask first
    // at the same moment cannot each build a manager and overwrite the other's.
    LockProductList();
    CProductExtension*& slot = product->m_extensions[PRODUCT_EXT_REGISTER_LISTS];
    if (!slot) {
        auto* lists = new (std::nothrow) ProductRegisterLists;
        // A manager whose lists could not be created is deleted before the slot is written. The
        // slot then stays null and the next call tries again, instead of handing out a half-built
        // manager.
        if (lists && lists->manager.CreateRegisterLists(product) != 0) {
            delete lists;
            lists = nullptr;
        }
        slot = lists;
    }
    CRegisterListManager* manager = slot ? &static_cast<ProductRegisterLists*>(slot)->manager : nullptr;
    UnlockProductList();
    return manager;
}

int CreateLists(CProduct* product) {
    return ListsOf(product) ? 0 : -1;
}

// Saving goes through ListsOf, so a product whose lists were not used before gets them created
// first. The -1 covers a null product as well as a failed creation.
int WriteLists(CZorOStream& stream, CProduct* product) {
    CRegisterListManager* manager = ListsOf(product);
    return manager ? manager->SaveLists(stream) : -1;
}

int ReadLists(CZorIStream& stream, CProduct* product) {
    CRegisterListManager* manager = ListsOf(product);
    return manager ? manager->LoadLists(stream) : -1;
}

int WriteTables(CZorOStream& stream, CProduct* product) {
    CTrellNodeManager* tables = GetProductResultTables(product);
    return tables ? tables->Save(stream) : -1;
}

int ReadTables(CZorIStream& stream, CProduct* product) {
    CTrellNodeManager* tables = GetProductResultTables(product);
    return tables ? tables->Load(stream) : -1;
}

int WriteStrings(CZorOStream& stream, CProduct* product) {
    CDataLinkManager* strings = GetProductDataLinks(product);
    return strings ? strings->Save(stream) : -1;
}

int ReadStrings(CZorIStream& stream, CProduct* product) {
    CDataLinkManager* strings = GetProductDataLinks(product);
    return strings ? strings->Load(stream) : -1;
}

// Selector -2 means the session's product, and other values are product handles. The product goes
// into *held because the manager lives inside it: the caller must pass that pointer to
// ReleaseLists once it has finished with the manager.
CRegisterListManager* AcquireLists(TMState* session, int16_t selector, void** held) {
    CProduct* product = nullptr;
    if (selector == -2) {
        product = GetSessionProduct(session);
        // Both branches end in the same ReleaseProductRef, so the session's product needs a
        // reference of its own here.
        RetainProduct(product);
    } else {
        product = FindProductByHandle(selector);
    }
    *held = product;
    CRegisterListManager* manager = ListsOf(product);
    if (!manager) {
        ReleaseProductRef(product);
        *held = nullptr;
    }
    return manager;
}

void ReleaseLists(void* held) {
    ReleaseProductRef(static_cast<CProduct*>(held));
}

} // namespace

int ProductSensorSetsCommand(TMState* session) {
    // The handle has to be read first, since SensorSetCommand gets the same session and its
    // request stream then stands just past these two bytes.
    const int16_t handle = StreamReadShort(session->request);
    CProduct* product = nullptr;
    if (handle == -2) {
        product = GetSessionProduct(session);
        RetainProduct(product);
    } else {
        product = FindProductByHandle(handle);
    }
    const int status = SensorSetCommand(session, product);
    // The reference is given up only after the command has finished, so the product stays held
    // while its sensor sets are in use.
    ReleaseProductRef(product);
    return status;
}

CRegisterListManager* GetProductRegisterLists(CProduct* product) {
    return ListsOf(product);
}

void InstallProductFileSections() {
    ProductFileSectionHooks lists;
    // Only the register lists install a create hook; the tables and strings sections set just
    // write and read.
    lists.create = CreateLists;
    lists.write = WriteLists;
    lists.read = ReadLists;
    SetProductFileSection(PRODUCT_SECTION_REGISTER_LISTS, lists);
    ProductFileSectionHooks tables;
    tables.write = WriteTables;
    tables.read = ReadTables;
    SetProductFileSection(PRODUCT_SECTION_RESULT_TABLES, tables);
    ProductFileSectionHooks strings;
    strings.write = WriteStrings;
    strings.read = ReadStrings;
    SetProductFileSection(PRODUCT_SECTION_RESULT_STRINGS, strings);
    SetRegisterListProductAccess({AcquireLists, ReleaseLists});
}
