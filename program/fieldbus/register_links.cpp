/*
 * Connects the register modules to the inspection layer through function pointers, all set by
 * InstallRegisterLinks. After an inspection the update hooks pass the product and image to the
 * global and product register lists, and FetchRegisterResult supplies the value a token refers to,
 * first finding its descriptor and then converting the value by the descriptor's type signature.
 * In the other direction, remote flag sources write input flags and receive output-state changes
 * through one forwarder per slot. The listener table and its count are shared state, changed under
 * the global lock.
 */
#include "program/fieldbus/register_links.h"

#include "comms/modbus/modbus_tcp.h"
#include "comms/productfile_sections.h"
#include "comms/register/input_flag_source.h"
#include "comms/register/register_list_manager.h"
#include "comms/register/register_memory.h"
#include "foundation/os/ks_os.h"
#include "imaging/image/image.h"
#include "imaging/image/result_desc.h"
#include "inspection/dio/digital_io.h"
#include "inspection/product/product.h"
#include "inspection/run/inspection_thread.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sync/sync_controller.h"

#include <cstring>

namespace {

constexpr char kStringSignature[] = "LZOR/String;";

void ProductListLock(bool take) {
    if (take)
        LockProductList();
    else
        UnlockProductList();
}

// Both ids must match, so a known resultId with the wrong secondId gives nullptr, which the fetch
// turns into -4.
const CResultDesc* FindProductValueDesc(int resultId, int secondId) {
    const CResultDesc* table = GetProductResultTable();
    for (int i = 0; i < kProductResultCount; ++i)
        if (table[i].resultId == resultId && table[i].secondId == secondId)
            return &table[i];
    return nullptr;
}

// The scalar slot read in the width of its signature letter; "B" and "C" are
// unsigned, the others signed.
bool TakeScalar(const CResultValue& v, char letter, RegisterResultValue* out) {
    // The letter decides sign as well as width: the bytes FF FF give 65535 as 'C' but -1 as 'S'.
    // Integers land in out->integer and floating-point values in out->real, so the reader has to
    // pick the member by signature. An unlisted letter leaves out untouched.
    switch (letter) {
    case 'B':
        out->integer = v.number.bytes[0];
        return true;
    case 'C': {
        uint16_t c;
        std::memcpy(&c, v.number.bytes, sizeof c);
        out->integer = c;
        return true;
    }
    case 'S':
        out->integer = v.number.i16;
        return true;
    case 'I':
        out->integer = v.number.i32;
        return true;
    case 'J':
        out->integer = v.number.i64;
        return true;
    case 'F':
        out->real = v.number.f;
        return true;
    case 'D':
        out->real = v.number.d;
        return true;
    default:
        return false;
    }
}

// ---- Remote input-flag sources ----

// The digital I/O calls a plain function per source; each remote listener gets
// a forwarder of its own that turns the record into the register modules' form.
constexpr int kRemoteSources = 8;
InputFlagListener g_remoteListeners[kRemoteSources] = {};
int g_remoteCount = 0; // under the global lock

// Splits the flag word into halves, low one first: 0x0000000500000003 becomes 3 and 5.
OutputStateRecord ToRegisterRecord(const DioOutputState& r) {
    return OutputStateRecord{static_cast<uint32_t>(r.functions), static_cast<uint32_t>(r.functions >> 32),
                             r.productAndCounter, r.counterMark};
}

// The callback carries no context argument, so the slot number is compiled in as I. The listener
// is looked up on each call, and an empty slot is skipped.
template <int I> void Forward(const DioOutputState& state) {
    const OutputStateRecord record = ToRegisterRecord(state);
    if (g_remoteListeners[I])
        g_remoteListeners[I](&record);
}

template <int... I> constexpr OutputStateListener kForwarders[] = {Forward<I>...};
// The index list must run from 0 to kRemoteSources - 1, because RegisterRemoteSource indexes this
// table with any slot below that limit. Raising the constant means extending the list too.
constexpr auto& kForwarderTable = kForwarders<0, 1, 2, 3, 4, 5, 6, 7>;

// Returns the source number given by RegisterInputFlagSource, which need not equal the slot, or a
// negative value when the slots are used up or registration fails. A null listener still takes a
// slot but gets no forwarder.
int RegisterRemoteSource(InputFlagListener listener) {
    KSLock();
    int source = -1;
    if (g_remoteCount < kRemoteSources) {
        const int slot = g_remoteCount;
        // Stored before registering, so that the forwarder already finds its listener if a change
        // arrives straight away. If registration fails the entry is cleared and the count stays,
        // leaving the slot for the next caller.
        g_remoteListeners[slot] = listener;
        source = RegisterInputFlagSource(listener ? kForwarderTable[slot] : nullptr);
        if (source >= 0)
            ++g_remoteCount;
        else
            g_remoteListeners[slot] = nullptr;
    }
    KSUnlock();
    // The listener starts from the current record, not from the next change:
    // a product selected before the source came up is shown at once.
    if (source >= 0 && listener) {
        // Runs after KSUnlock, so the listener is not called with this function's hold on the
        // global lock.
        const OutputStateRecord record = ToRegisterRecord(GetOutputStateRecord());
        listener(&record);
    }
    return source;
}

void SetRemoteFlags(int source, uint32_t low, uint32_t high) {
    SetInputFlags(source, low, high);
}

// ---- After each inspection ----

void UpdateGlobalLists(CProduct* product, CImage* image) {
    UpdateGlobalRegisterLists(product, image);
}

// A product without a register-list manager is passed over.
void UpdateProductLists(CProduct* product, CImage* image) {
    CRegisterListManager* manager = GetProductRegisterLists(product);
    if (manager)
        manager->UpdateAll(product, image);
}

int WriteSystemParams() {
    return SaveSystemParams() ? 0 : -1;
}

} // namespace

// token.source picks the origin: 0 is no reference, -3 the image, -2 a system value, -1 the
// product, and anything else a sensor id. Only a return of 0 makes out valid, since its signature
// may already be set when a later conversion fails.
int FetchRegisterResult(void* productPointer, void* imagePointer, const CRegisterToken& token,
                        RegisterResultValue* out) {
    auto* product = static_cast<CProduct*>(productPointer);
    if (!product || !out)
        return -4;
    CResultValue value;
    const CResultDesc* desc = nullptr;
    switch (token.source) {
    case 0:
        return -4;
    case -3: {
        const auto* image = static_cast<const CImage*>(imagePointer);
        desc = FindImageResult(token.resultId, token.secondId);
        // The image is tested here because callers may pass null, in which case image tokens give
        // -4 while other sources still work.
        if (!desc || !image || image->GetResult(token.resultId, -1, value) != 0)
            return -4;
        break;
    }
    case -2: {
        int32_t number = 0;
        if (!FindSystemValueDesc(token.resultId, token.secondId) ||
            GetSystemValue(token.resultId, token.secondId, &number) != 0)
            return -4;
        // System values are 32-bit integers, so the signature is fixed and the descriptor
        // conversion below is bypassed.
        out->signature = "I";
        out->integer = number;
        return 0;
    }
    case -1:
        desc = FindProductValueDesc(token.resultId, token.secondId);
        if (!desc || GetProductValue(product, token.resultId, -1, value) != 0)
            return -4;
        break;
    default: {
        CSensor* sensor = FindSensorById(product, token.source);
        if (!sensor)
            return -3;
        desc = sensor->FindResultById(token.resultId, token.secondId);
        if (!desc)
            return -4;
        // A negative outputNumber means none was chosen and falls back to output 0.
        int output = token.outputNumber < 0 ? 0 : token.outputNumber;
        // A failed output (-77) still delivers its value.
        if (sensor->GetResult(token.resultId, token.elementIndex, value, 0, output) == -75)
            return -4;
        break;
    }
    }
    // Descriptors with a secondId outside -1 to 3 are refused before their type is looked at.
    if (desc->secondId < -1 || desc->secondId > 3)
        return -4;
    CZORString element = desc->GetElementType();
    const char* signature = element;
    out->signature = element;
    // Texts have no scalar slot: the value's string is the result.
    if (std::strcmp(signature, kStringSignature) == 0) {
        out->text = value.string;
        return 0;
    }
    // The order matters: LoadResultScalar prepares the scalar slot from the descriptor, and
    // TakeScalar then reads it by the first signature letter.
    if (!LoadResultScalar(value, *desc) || !TakeScalar(value, signature[0], out))
        return -4;
    return 0;
}

void InstallRegisterLinks() {
    SetProductListLock(ProductListLock);
    SetRegisterResultFetch(FetchRegisterResult);

    InputFlagSourceHooks sources;
    sources.registerSource = RegisterRemoteSource;
    sources.setFlags = SetRemoteFlags;
    SetInputFlagSourceHooks(sources);

    // Register memory takes its size when the system parameters are read; the
    // configured size goes back into that file.
    SyncLinks sync = GetSyncLinks();
    // The links are read, changed and written back, so members set elsewhere survive. The
    // inspection hooks below are handled the same way.
    sync.registerMemorySize = RegMemGetConfiguredSize;
    sync.initRegisterMemory = InitRegisterMemory;
    sync.isModbusSlaveEnabled = IsModbusSlaveEnabled;
    SetSyncLinks(sync);
    SetSystemParamsWriter(WriteSystemParams);

    InspectionResultHooks results = GetInspectionResultHooks();
    results.updateGlobalRegisterLists = UpdateGlobalLists;
    results.updateProductRegisterLists = UpdateProductLists;
    SetInspectionResultHooks(results);
}
