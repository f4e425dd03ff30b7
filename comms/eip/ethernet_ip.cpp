/*
 * Joins the EtherNet/IP adapter to the rest of the program. A start fills a configuration with
 * identity values, ports and the callbacks below, opens the sockets, then starts the clock thread
 * and the adapter. The callbacks for I/O data and data blocks lead straight to the data areas, and
 * register-list tokens are written to and read from the same areas. Starting and stopping
 * coordinate through the atomic clock flags, while g_running decides what the status reports and
 * whether output changes are passed on.
 */
#include "comms/eip/ethernet_ip.h"

#include "comms/eip/eip_data_areas.h"
#include "comms/register/input_flag_source.h"
#include "comms/register/register_list.h"
#include "comms/services/service_callback.h"
#include "foundation/base/global_lock_guard.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/stream/zor_stream.h"
#include "platform/enip/enip_adapter.h"

#include <atomic>
#include <cstring>

namespace {

constexpr char kFlagFile[] = "AB_ENET_FLAG.def";
constexpr uint32_t kClockStack = 2000;
constexpr int32_t kClockPriority = 3;
constexpr uint8_t kServiceCode = 1;

std::atomic<uint32_t> g_enabled{0};
std::atomic<bool> g_running{false};
// Negative until a source has been registered. Consumed reads it anew for each frame.
std::atomic<int> g_flagSource{-1};
std::atomic<uint16_t> g_vendorId{kEipDefaultVendorId};
std::atomic<uint16_t> g_encapsulationPort{44818};
std::atomic<uint16_t> g_ioPort{2222};
// g_clockCreated prevents a second thread, g_clockEnabled gates the ticks, g_clockStop asks the
// thread to leave, and g_clockRunning stays set until it has left.
std::atomic<bool> g_clockCreated{false};
std::atomic<bool> g_clockEnabled{false};
std::atomic<bool> g_clockStop{false};
std::atomic<bool> g_clockRunning{false};

class CEIPBGCallback : public CServiceCallback {
public:
    int WriteStatus(CZorOStream* stream) override { return WriteEtherNetIpStatus(stream); }
};
CEIPBGCallback* g_reporter = nullptr;

// Kit priorities 0-24 onto the layer's five levels.
int32_t MapPriority(int kitPriority) {
    // The result falls as the kit number rises: 4 gives 4, 5 to 8 give 3, 9 to 23 give 2, and 24
    // or more give 1.
    if (kitPriority <= 4)
        return 4;
    if (kitPriority <= 8)
        return 3;
    if (kitPriority <= 23)
        return 2;
    return 1;
}

// Start data handed to a new thread, which then owns and frees it. The name is a copy, so the
// caller's string need not outlive the call.
struct TaskStart {
    char name[32];
    void (*entry)(void*);
    void* argument;
};

int TaskBody(void* argument) {
    // Copied to the stack and freed first, so the heap block is not held for as long as the task
    // runs.
    TaskStart start = *static_cast<TaskStart*>(argument);
    delete static_cast<TaskStart*>(argument);
    KSSetThreadName(start.name);
    start.entry(start.argument);
    return 0;
}

bool StartTask(void*, const char* name, void (*entry)(void*), void* argument, uint32_t stackBytes,
               int priority) {
    auto* start = new TaskStart{};
    // The struct was zeroed on creation and at most 31 characters are copied, so the name always
    // ends in a NUL.
    std::strncpy(start->name, name, sizeof start->name - 1);
    start->entry = entry;
    start->argument = argument;
    // Only a failed creation leaves ownership here; after success TaskBody may already have
    // deleted the block.
    if (KSCreateThread(TaskBody, start, stackBytes, MapPriority(priority)) < 0) {
        delete start;
        return false;
    }
    return true;
}

// The basic clock: the adapter's tick every millisecond under the global lock.
int BasicClock(void*) {
    KSSetThreadName("AB_Enet Basic System Clock Thread");
    int32_t next = KSGetTicks();
    while (!g_clockStop.load() && !KSIsShuttingDown()) {
        // The wake-up time is absolute and moves on by 1 per round, so the time spent in a tick
        // does not add up as drift.
        next += 1;
        KSSleepUntil(next);
        // A disabled clock keeps looping without ticking, so enabling it again needs no new
        // thread.
        if (!g_clockEnabled.load())
            continue;
        KSLock();
        EnipClockTick(static_cast<uint32_t>(KSGetTicks()));
        KSUnlock();
    }
    // StopEtherNetIpAdapter waits for this flag before it shuts the adapter down, so no tick may
    // follow it.
    g_clockRunning = false;
    return 0;
}

bool StartBasicClock() {
    g_clockEnabled = true;
    // The exchange lets just one caller go on to create the thread. Later callers have only
    // enabled the ticks again.
    if (g_clockCreated.exchange(true))
        return true;
    g_clockStop = false;
    // Set before the thread exists, so that a stop right after the start still waits for it.
    g_clockRunning = true;
    if (KSCreateThread(BasicClock, nullptr, kClockStack, kClockPriority) < 0) {
        g_clockRunning = false;
        g_clockCreated = false;
        g_clockEnabled = false;
        return false;
    }
    return true;
}

void Consumed(void*, const uint8_t* data, size_t length) {
    EipConsumeImplicit(g_flagSource.load(), data, length);
}

size_t Produce(void*, uint8_t* data, size_t capacity) {
    return EipProduceImplicit(data, capacity);
}

int ReadBlock(void*, int block, uint8_t* data, size_t capacity) {
    return EipReadDataBlock(block, data, capacity);
}

int WriteBlock(void*, int block, const uint8_t* data, size_t length) {
    return EipWriteDataBlock(block, data, length);
}

// The adapter gets the same global lock that guards the clock tick and the block copies.
void Lock(void*) {
    KSLock();
}

void Unlock(void*) {
    KSUnlock();
}

bool Stopping(void*) {
    return KSIsShuttingDown();
}

// Register-list tokens into the areas: the SINT list by type at a byte
// offset, the others one element at an index.
int WriteAreaToken(int listKind, const CRegisterToken& t) {
    uint32_t at = static_cast<uint32_t>(static_cast<uint16_t>(t.address));
    if (t.address < 0)
        return -1;
    switch (listKind) {
    case LIST_EIP_SINTS:
        switch (t.registerType) {
        case REG_U8:
            return EipWriteSint8(at, static_cast<uint8_t>(t.current.integer));
        case REG_I16:
            return EipWriteSint16(at, static_cast<int16_t>(t.current.integer));
        case REG_I32:
            return EipWriteSint32(at, static_cast<int32_t>(t.current.integer));
        case REG_I64:
            return EipWriteSint64(at, t.current.integer);
        case REG_FLOAT:
            return EipWriteSintFloat(at, static_cast<float>(t.current.real));
        case REG_DOUBLE:
            return EipWriteSintDouble(at, t.current.real);
        case REG_STRING: {
            // The count includes the NUL: with count 10, a text of 12 characters is cut to 9. A
            // count of 0 or 1 stores an empty string.
            int limit = t.count - 1 < 0 ? 0 : t.count - 1;
            int length = t.currentString.GetLength() < limit ? t.currentString.GetLength() : limit;
            return EipWriteSintString(at, static_cast<const char*>(t.currentString),
                                      static_cast<uint32_t>(length));
        }
        default:
            return -1;
        }
    // These lists ignore the token's type when writing and convert its value to their own width;
    // ReadAreaToken refuses a different type instead.
    case LIST_EIP_INTS:
        return EipWriteInt(at, static_cast<int16_t>(t.current.integer));
    case LIST_EIP_DINTS:
        return EipWriteDint(at, static_cast<int32_t>(t.current.integer));
    case LIST_EIP_REALS:
        return EipWriteReal(at, static_cast<float>(t.current.real));
    default:
        return -1;
    }
}

// Adapts the typed readers to the wider fields of RegisterAreaValue. On a refused read the target
// is set to 0, because v starts at zero and the reader leaves it alone.
template <typename T, typename V> int ReadInto(int (*read)(uint32_t, T*), uint32_t at, V& into) {
    T v{};
    int r = read(at, &v);
    into = static_cast<V>(v);
    return r;
}

// The registers a token names, for the list dumps: the SINT list every type at a byte offset,
// the others only their own type.
int ReadAreaToken(int listKind, const CRegisterToken& t, RegisterAreaValue& v) {
    // -1 means the place is out of range or holds no terminated string; -4 means that the list
    // does not offer this type. A REG_I32 token on the INT list gives -4, for instance.
    if (t.address < 0)
        return -1;
    uint32_t at = static_cast<uint32_t>(static_cast<uint16_t>(t.address));
    switch (listKind) {
    case LIST_EIP_SINTS:
        switch (t.registerType) {
        case REG_U8:
            return ReadInto(EipReadSint8, at, v.integer);
        case REG_I16:
            return ReadInto(EipReadSint16, at, v.integer);
        case REG_I32:
            return ReadInto(EipReadSint32, at, v.integer);
        case REG_I64:
            return ReadInto(EipReadSint64, at, v.integer);
        case REG_FLOAT:
            return ReadInto(EipReadSintFloat, at, v.real);
        case REG_DOUBLE:
            return ReadInto(EipReadSintDouble, at, v.real);
        case REG_STRING:
            return EipReadSintString(at, &v.text); // cut to the token's count when sent
        default:
            return -4;
        }
    case LIST_EIP_INTS:
        return t.registerType == REG_I16 ? ReadInto(EipReadInt, at, v.integer) : -4;
    case LIST_EIP_DINTS:
        return t.registerType == REG_I32 ? ReadInto(EipReadDint, at, v.integer) : -4;
    case LIST_EIP_REALS:
        return t.registerType == REG_FLOAT ? ReadInto(EipReadReal, at, v.real) : -4;
    default:
        return -4;
    }
}

} // namespace

void InstallEtherNetIpAreaWriters() {
    for (int kind : {LIST_EIP_SINTS, LIST_EIP_INTS, LIST_EIP_DINTS, LIST_EIP_REALS}) {
        SetRegisterAreaWriterFor(kind, WriteAreaToken);
        SetRegisterAreaReaderFor(kind, ReadAreaToken);
    }
}

void EtherNetIpOutputStateListener(const OutputStateRecord* record) {
    if (record)
        EipStoreOutputState(*record);
}

void InitEtherNetIpFlagSource() {
    // A source number of 0 or more means the listener is already registered, so repeated calls do
    // nothing.
    if (g_flagSource.load() >= 0)
        return;
    g_flagSource = RegisterRemoteInputFlagSource(EtherNetIpOutputStateListener);
}

int LoadEtherNetIpFlag() {
    CParamFileStream file;
    if (file.Open(kFlagFile, CParamFileStream::Reading) != 0)
        return -1;
    uint32_t version = 0;
    uint32_t enabled = 0;
    int r = -1;
    // g_enabled changes only when the version matches and both reads succeed. A missing, short or
    // different file leaves the current value.
    if (file.ReadUInt(&version) == 0 && version == kEipFlagFileVersion && file.ReadUInt(&enabled) == 0) {
        g_enabled = enabled;
        r = 0;
    }
    file.Close();
    return r;
}

int SaveEtherNetIpFlag() {
    CParamFileStream file;
    if (file.Open(kFlagFile, CParamFileStream::Writing) != 0)
        return 1;
    file.WriteUInt(kEipFlagFileVersion);
    file.WriteUInt(g_enabled.load());
    int error = file.GetError();
    int closed = file.Close();
    // The error is fetched before closing and wins over the result of Close, but the file is
    // closed in both cases.
    return error != 0 ? error : closed;
}

int StartEtherNetIpAdapter() {
    EnipConfig config;
    config.identity.vendorId = g_vendorId.load();
    config.identity.deviceType = 0;
    config.identity.productCode = 1;
    config.identity.majorRevision = 1;
    config.identity.minorRevision = 0;
    config.identity.status = 0x4070;
    config.identity.serialNumber = 0;
    std::strcpy(config.identity.productName, "ZOR Emulator");
    config.link.speedMbps = 100;
    config.link.flags = 0x3;
    config.application.consumed = Consumed;
    config.application.produce = Produce;
    config.application.readBlock = ReadBlock;
    config.application.writeBlock = WriteBlock;
    config.port.lock = Lock;
    config.port.unlock = Unlock;
    config.port.startTask = StartTask;
    config.port.stopping = Stopping;
    // The vendor number and ports are read during the start, so setting them later affects only
    // the next start.
    config.encapsulationPort = g_encapsulationPort.load();
    config.ioPort = g_ioPort.load();
    if (EnipInitialize(config) != 0)
        return -1;
    if (EnipOpenSockets() != 0) {
        EnipShutdown();
        return -1;
    }
    // The clock comes before EnipStart. If either fails, ticking is switched off and the adapter
    // shut down; a clock thread already created stays idle in its loop, and a later start uses it
    // again.
    if (!StartBasicClock() || EnipStart() != 0) {
        g_clockEnabled = false;
        EnipShutdown();
        return -1;
    }
    return 0;
}

// The order matters: the clock thread is told to leave and waited for, in 5 ms steps, before
// EnipShutdown, so no tick reaches an adapter that has been shut down. Clearing g_clockCreated
// lets the next start create a thread again.
void StopEtherNetIpAdapter() {
    g_clockEnabled = false;
    g_clockStop = true;
    while (g_clockRunning.load())
        KSSleep(5);
    g_clockCreated = false;
    EnipShutdown();
    g_running = false;
}

void InitEtherNetIp() {
    // The flag must be loaded before it is tested below; if loading fails, the value already in
    // g_enabled decides.
    LoadEtherNetIpFlag();
    RegisterSaveHook(SaveEtherNetIpFlag);
    // A failed start leaves the flag clear, so the reporter tells the truth.
    if (g_enabled.load() != 0)
        g_running = StartEtherNetIpAdapter() == 0;
    if (!g_reporter) {
        g_reporter = new CEIPBGCallback;
        AddServiceCallback(g_reporter);
    }
}

bool IsEtherNetIpEnabled() {
    return g_enabled.load() != 0;
}

void SetEtherNetIpEnabled(uint32_t value) {
    // Raw values are compared, so going from 1 to 2 saves the file again although both mean
    // enabled.
    if (g_enabled.exchange(value) == value)
        return;
    SaveEtherNetIpFlag();
}

bool IsEtherNetIpRunning() {
    return g_running.load();
}

void SetEtherNetIpVendorId(uint16_t vendorId) {
    g_vendorId = vendorId;
}

void SetEtherNetIpPorts(uint16_t encapsulationPort, uint16_t ioPort) {
    g_encapsulationPort = encapsulationPort;
    g_ioPort = ioPort;
}

void NotifyEtherNetIpOutputs() {
    if (!g_running.load())
        return;
    // The clock tick runs under this lock too, so the mark cannot be set in the middle of a tick.
    CGlobalLockGuard guard;
    EnipMarkProduceDue();
}

int WriteEtherNetIpStatus(CZorOStream* stream) {
    if (!stream)
        return -1;
    int r = stream->WriteUChar(kServiceCode);
    // The second byte is written even if the first one failed; the first error is the one
    // returned.
    int s = stream->WriteUChar(g_running.load() ? 1 : 0);
    return r != 0 ? r : s;
}
