/*
 * Holds the terminal records, moves their port settings between memory and settings files, and
 * starts the terminals. InitTerminals numbers the records, starts a set-up task for the serial
 * terminal, registers the two TCP services and hooks the saving of all records into the save
 * registry. The set-up task loads the settings, copies them into the session state and then
 * initialises the session. File storage and service registry are reached through replaceable
 * function pointers, so replacements and ports must be set before InitTerminals runs.
 */
#include "comms/terminal/terminal_records.h"
#include "foundation/hooks/program_links.h"

#include "comms/terminal/terminal_session.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// The emulated board has one serial terminal.
constexpr int kSerialTerminals = 1;
constexpr int kSetupIdleTimeoutMs = 30000;
// Four version bytes followed by the 24 settings bytes, 28 in all.
constexpr int kFileBytes = 4 + TERMINAL_PARAMS_BYTES;

// The index of a record is also its number and the number in its file name.
TerminalRecord g_records[TERMINAL_RECORD_COUNT];
std::atomic<TerminalParamsReader> g_reader{ReadTerminalParamsFile};
std::atomic<TerminalParamsWriter> g_writer{WriteTerminalParamsFile};
InetServiceInit g_inetInit;
InetServiceRegister g_inetRegister;
std::atomic<int> g_systemTerminalPort{3246};
std::atomic<int> g_dataLinkPort{3247};

void FileName(unsigned n, char* out, size_t size) {
    std::snprintf(out, size, "TERMINAL_%u_PARAM.def", n);
}

// Writes the lowest byte first, whatever the byte order of the processor: 38400 is 0x9600 and
// becomes 00 96 00 00 in four bytes.
void PutLE(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLE(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one: 00 96 is read
    // as 0x96, then as 0x9600.
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Port settings of a serial port. The board's serial port table is empty, so
// every port answers that it does not exist.
int SetPortSettings(int, int32_t, int, int, int, int, int) {
    return -100;
}

// The order matters: the driver id given to InitTerminalSession comes from the loaded settings,
// and that call resets the idle time-out to -1, so the 30 seconds can only be set after it has
// succeeded.
int TerminalSetupTask(void* argument) {
    TerminalRecord* record = static_cast<TerminalRecord*>(argument);
    char name[32];
    std::snprintf(name, sizeof name, "Terminal %d", record->number);
    KSSetThreadName(name);
    LoadTerminalParams(record->number);
    ApplyTerminalPortSettings(record);
    if (InitTerminalSession(&record->state, record->settings.driverId, 0, record->number))
        record->state.idleTimeout = kSetupIdleTimeoutMs;
    return 0;
}

// Turns the result round for the registry: SaveAllTerminalParams returns true on failure, which
// becomes -8 here.
int SaveAllTerminalParamsHook() {
    return SaveAllTerminalParams() ? -8 : 0;
}

int TerminalServiceHandler(void* socket);
int DataLinkServiceHandler(void* socket);

} // namespace

// Defined with the TCP terminal services.
int RunTcpTerminalSession(int socket, int port);

namespace {

int TerminalServiceHandler(void* socket) {
    // The pointer argument is the socket number itself, not an address to read from; intptr_t
    // makes the conversion back well defined in width before it is narrowed to int.
    return RunTcpTerminalSession(static_cast<int>(reinterpret_cast<intptr_t>(socket)), g_systemTerminalPort);
}

int DataLinkServiceHandler(void* socket) {
    return RunTcpTerminalSession(static_cast<int>(reinterpret_cast<intptr_t>(socket)), g_dataLinkPort);
}

} // namespace

TerminalRecord* GetTerminalRecord(int n) {
    if (n < 0 || n >= TERMINAL_RECORD_COUNT)
        return nullptr;
    return &g_records[n];
}

int GetSerialTerminalCount() {
    return kSerialTerminals;
}

void EncodeTerminalParams(const TerminalPortSettings& s, uint8_t out[TERMINAL_PARAMS_BYTES]) {
    PutLE(out + 0, s.word0, 2);
    PutLE(out + 2, s.word1, 2);
    PutLE(out + 4, s.word2, 2);
    // A negative id keeps its bit pattern: -1 is stored as FF FF, and the cast to int16_t in
    // DecodeTerminalParams makes it -1 again. The offsets here and there must stay in step, or
    // existing files are read wrongly.
    PutLE(out + 6, static_cast<uint16_t>(s.driverId), 2);
    PutLE(out + 8, s.word4, 2);
    PutLE(out + 10, s.word5, 2);
    PutLE(out + 12, static_cast<uint32_t>(s.baudRate), 4);
    PutLE(out + 16, s.flags, 4);
    out[20] = s.dataBits;
    out[21] = s.parity;
    out[22] = s.stopBits;
    out[23] = s.flowControl;
}

TerminalPortSettings DecodeTerminalParams(const uint8_t in[TERMINAL_PARAMS_BYTES]) {
    TerminalPortSettings s;
    s.word0 = static_cast<uint16_t>(GetLE(in + 0, 2));
    s.word1 = static_cast<uint16_t>(GetLE(in + 2, 2));
    s.word2 = static_cast<uint16_t>(GetLE(in + 4, 2));
    s.driverId = static_cast<int16_t>(GetLE(in + 6, 2));
    s.word4 = static_cast<uint16_t>(GetLE(in + 8, 2));
    s.word5 = static_cast<uint16_t>(GetLE(in + 10, 2));
    s.baudRate = static_cast<int32_t>(GetLE(in + 12, 4));
    s.flags = GetLE(in + 16, 4);
    s.dataBits = in[20];
    s.parity = in[21];
    s.stopBits = in[22];
    s.flowControl = in[23];
    return s;
}

bool ReadTerminalParamsFile(const char* name, uint8_t* data, int size) {
    CParamFileStream file;
    if (file.Open(name, CParamFileStream::Reading) != 0)
        return false;
    // A short, longer or damaged file is no settings file of ours.
    return file.ReadBlock(data, size) == 0 && file.IsCompleteAndIntact();
}

bool WriteTerminalParamsFile(const char* name, const uint8_t* data, int size) {
    CParamFileStream file;
    if (file.Open(name, CParamFileStream::Writing) != 0)
        return false;
    // The result is kept instead of returned at once, so that the file is closed after a failed
    // write as well.
    bool ok = file.WriteBlock(data, size) == 0;
    // Only a completed close has put the file on the flash.
    return file.Close() == 0 && ok;
}

void SetTerminalParamsStorage(TerminalParamsReader reader, TerminalParamsWriter writer) {
    g_reader = reader;
    g_writer = writer;
}

bool LoadTerminalParams(unsigned n) {
    if (n >= TERMINAL_RECORD_COUNT)
        return false;
    TerminalRecord& record = g_records[n];
    // The defaults go in first, so a missing file or a failed read leaves a usable record. The
    // result is true even then; false means only that n is out of range.
    record.settings = TerminalPortSettings{};
    char name[32];
    FileName(n, name, sizeof name);
    uint8_t bytes[kFileBytes];
    // The version is stored in the parameter files' own order, most
    // significant byte first; another version leaves the defaults.
    TerminalParamsReader reader = g_reader;
    if (reader && reader(name, bytes, kFileBytes) &&
        (uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3]) ==
            TERMINAL_PARAMS_VERSION)
        record.settings = DecodeTerminalParams(bytes + 4);
    return true;
}

bool SaveTerminalParams(unsigned n) {
    // Copied once, so that the null check and the call below use the same function even if the
    // storage is replaced in between.
    TerminalParamsWriter writer = g_writer;
    if (n >= TERMINAL_RECORD_COUNT || !writer)
        return false;
    char name[32];
    FileName(n, name, sizeof name);
    // Version 1 is stored as 00 00 00 01, the order LoadTerminalParams compares. Only the lowest
    // byte is filled in, which is enough for versions up to 255.
    uint8_t bytes[kFileBytes] = {0, 0, 0, static_cast<uint8_t>(TERMINAL_PARAMS_VERSION)};
    EncodeTerminalParams(g_records[n].settings, bytes + 4);
    return writer(name, bytes, kFileBytes);
}

bool SaveAllTerminalParams() {
    // Stops at the first file that fails; the records after it are not written in that call.
    for (unsigned n = 0; n < TERMINAL_RECORD_COUNT; ++n)
        if (!SaveTerminalParams(n))
            return true;
    return false;
}

void ApplyTerminalPortSettings(TerminalRecord* record) {
    if (!record)
        return;
    TMState& state = record->state;
    const TerminalPortSettings& s = record->settings;
    state.portSettingsChanged = 0;
    state.systemDriverOverride = 0;
    state.mode = 0;
    // Only bit 0 of the flags reaches the session: the default 31 gives echo 1, and 30 would give
    // 0.
    state.echo = static_cast<uint8_t>(s.flags & 1);
    state.driverId = s.driverId;
    SetPortSettings(record->number, s.baudRate, s.dataBits, s.parity, s.stopBits, s.flowControl, state.echo);
}

void SetInetServiceRegistry(InetServiceInit init, InetServiceRegister registerService) {
    g_inetInit = init;
    g_inetRegister = registerService;
}

PROGRAM_LINK("SetInetServiceRegistry", g_inetRegister);

void SetTerminalServicePorts(int systemTerminalPort, int dataLinkPort) {
    g_systemTerminalPort = systemTerminalPort;
    g_dataLinkPort = dataLinkPort;
}

int GetSystemTerminalServicePort() {
    return g_systemTerminalPort;
}

int GetDataLinkServicePort() {
    return g_dataLinkPort;
}

void InitTerminals() {
    for (int n = 0; n < TERMINAL_RECORD_COUNT; ++n) {
        // The numbers must be in place before the tasks start, because TerminalSetupTask takes its
        // file name and port index from them. Records without a task stay at TM_NOT_STARTED.
        g_records[n].number = static_cast<uint8_t>(n);
        g_records[n].state.runState = TM_NOT_STARTED;
    }
    for (int n = 0; n < kSerialTerminals; ++n)
        KSCreateThread(TerminalSetupTask, &g_records[n], TERMINAL_TASK_STACK, TERMINAL_TASK_PRIORITY);
    // Without a registry no TCP service is offered, and the serial terminal still starts. The
    // registry is initialised before the first service is entered.
    if (g_inetInit)
        g_inetInit();
    if (g_inetRegister) {
        g_inetRegister("Terminal", TerminalServiceHandler, g_systemTerminalPort, 2, 8000, 1);
        g_inetRegister("DataLink", DataLinkServiceHandler, g_dataLinkPort, 2, 8000, 1);
    }
    RegisterSaveHook(&SaveAllTerminalParamsHook);
}
