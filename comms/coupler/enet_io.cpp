/*
 * Runs a 64-channel digital I/O link to a bus coupler. SetEnetIoRunning starts a thread that
 * searches for a coupler, connects, reads its word widths and then exchanges words until an error
 * or a stop request; after an error it searches again. Each exchange turns output functions into
 * channel bits through the output map and force mask, and turns the returned words into input
 * flags through the input map. Commands and the settings file change the same globals under the
 * manager lock, while status bits and force masks are atomics. InitEthernetIo must run first,
 * because it registers the flag source and loads the settings.
 */
#include "comms/coupler/enet_io.h"

#include "comms/coupler/enet_io_device.h"
#include "comms/register/input_flag_source.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/users/access_list.h"
#include "inspection/dio/digital_io.h"

#include <atomic>
#include <vector>

namespace {

constexpr char kSettingsFile[] = "ENET_IO_MAN.def";
constexpr int kLockTimeoutMs = 1000;
constexpr int kReplyTimeoutMs = 2000;
constexpr int kThreadStack = 8000;
constexpr int kThreadPriority = 3;
constexpr int kMaxNameChars = 200;
// Index is the channel, value the flag or function number: input channel 0 sets flag 6, and output
// channel 2 follows function 1.
constexpr int8_t kDefaultInputMap[8] = {6, 7, 8, 1, 16, 17, 18, 19};
constexpr int8_t kDefaultOutputMap[8] = {6, 7, 1, 2, 11, 5, 9, 10};

struct Settings {
    // FindCoupler uses only the first four bytes; the rest are just stored and sent with the
    // record.
    uint8_t address[14] = {};
    // Read only by InitEthernetIo to decide on starting the transfer; changing it later neither
    // starts nor stops the thread.
    bool enabled = false;
    int32_t inputCount = 8;
    uint8_t reserved1 = 0;
    // Milliseconds from the start of one exchange to the start of the next; an output change can
    // bring the next one forward.
    uint16_t period = 100;
    int32_t outputCount = 8;
    uint8_t reserved2 = 1;
    uint16_t reserved3 = 100;
};

// Settings and maps change under the manager lock; the transfer reads them without it.
Settings g_settings;
// Map entries from 0 to 63 select a flag or function; a negative entry leaves the channel
// unconnected.
int8_t g_inputMap[ENET_IO_MAX_CHANNELS];
int8_t g_outputMap[ENET_IO_MAX_CHANNELS];
// The name lists are kept as long as the channel counts, which start at 8 as well; ResizeNames
// must follow each change of the counts.
std::vector<CZORString> g_inputNames(8);
std::vector<CZORString> g_outputNames(8);
// 0 idle, 1 starting or searching, 2 coupler started. Only state 0 allows a new thread or new
// settings.
std::atomic<uint8_t> g_state{0};
std::atomic<bool> g_stopRequest{true};
// Set by edits and cleared only by a successful save, so a failed save is tried again at the next
// SaveCheck.
std::atomic<bool> g_changed{false};
std::atomic<uint64_t> g_inputBits{0}, g_outputBits{0}, g_forceMask{0}, g_forceValues{0};
CEnetIODevice* g_device = nullptr; // under the manager lock or owned by the transfer thread
// Bits used in each successive process word, at most ENET_IO_MAX_WIDTHS entries; the counts below
// say how many are valid.
uint8_t g_outputWidths[ENET_IO_MAX_WIDTHS];
uint8_t g_inputWidths[ENET_IO_MAX_WIDTHS];
int g_outputWidthCount = 0;
int g_inputWidthCount = 0;
int g_source = -1;

CKSSemaphore& ManagerLock() {
    static CKSSemaphore lock;
    return lock;
}

// Waits at most a second for the lock, so callers have to test held before relying on it.
struct ManagerGuard : CKSTimedLock {
    ManagerGuard() : CKSTimedLock(ManagerLock(), kLockTimeoutMs) {}
};

void DefaultMaps() {
    for (int i = 0; i < ENET_IO_MAX_CHANNELS; ++i) {
        g_inputMap[i] = i < 8 ? kDefaultInputMap[i] : -1;
        g_outputMap[i] = i < 8 ? kDefaultOutputMap[i] : -1;
    }
}

// The counts index the maps and size the name lists, so they must pass here before they reach
// g_settings. Zero is allowed.
bool ValidCount(int32_t n) {
    return n >= 0 && n <= ENET_IO_MAX_CHANNELS;
}

// Probes each registered type in turn; the first that answers becomes the current device
// and its configuration is read. Leaves no device when none answers.
void FindCoupler() {
    // Cleared first so that a failed search can't leave the previous coupler or its widths behind.
    g_device = nullptr;
    g_outputWidthCount = g_inputWidthCount = 0;
    uint8_t address[4] = {g_settings.address[0], g_settings.address[1], g_settings.address[2],
                          g_settings.address[3]};
    for (CEnetIODevice* d = FirstEnetIODevice(); d; d = d->Next()) {
        if (d->Probe(address, true) != 0)
            continue;
        // Passed in as array capacities, returned as the number of entries filled.
        int oc = ENET_IO_MAX_WIDTHS, ic = ENET_IO_MAX_WIDTHS;
        if (d->ReadConfiguration(g_outputWidths, &oc, g_inputWidths, &ic) == 0) {
            g_device = d;
            g_outputWidthCount = oc;
            g_inputWidthCount = ic;
        }
        // The probe left the connection open for reading the configuration; Start opens its own
        // later. The search ends at the first type that answers, even if its configuration could
        // not be read.
        d->Stop();
        return;
    }
}

bool Stopping() {
    return g_stopRequest.load() || KSIsShuttingDown();
}

// Performs one exchange and returns 0, or -1 when the coupler fails. On failure the input bits and
// flags keep their earlier values, although g_outputBits already shows the outputs that were
// tried.
int RunExchange(CEnetIODevice* d) {
    // The counts are copied once so that the whole exchange works with the same values.
    int outputCount = g_settings.outputCount;
    int inputCount = g_settings.inputCount;
    uint64_t outputs = EnetIoOutputBits(GetOutputFunctionState(), g_outputMap, outputCount,
                                        g_forceMask.load(), g_forceValues.load());
    g_outputBits = outputs;
    uint16_t outWords[ENET_IO_MAX_WIDTHS];
    uint16_t inWords[ENET_IO_MAX_WIDTHS] = {};
    int n = EnetIoSplitOutputs(outputs, g_outputWidths, g_outputWidthCount, outWords);
    if (d->Exchange(outWords, n, inWords, g_inputWidthCount) != 0)
        return -1;
    uint64_t inputs = EnetIoPackInputs(inWords, g_inputWidths, g_inputWidthCount);
    g_inputBits = inputs;
    uint64_t flags = EnetIoInputFlags(inputs, g_inputMap, inputCount);
    // The 64 flags are passed as two halves: flags 0 to 31 first, then 32 to 63.
    SetRemoteInputFlags(g_source, static_cast<uint32_t>(flags), static_cast<uint32_t>(flags >> 32));
    return 0;
}

// Exchanges at least once per period and earlier when an output function changes. Returns on a
// stop request or a failed exchange, and leaves closing the connection to TransferThread.
void ExchangeLoop(CEnetIODevice* d) {
    int32_t event = GetOutputChangedEvent();
    int32_t seen = 0;
    // Takes over the current event count, so changes from before the loop don't count as new. The
    // deadline is now, so the first exchange runs at once.
    KSWaitEventCounter(event, seen, 0);
    int32_t deadline = KSGetTicks();
    while (!Stopping()) {
        // A period of 0 still leaves a millisecond between exchanges.
        int32_t period = g_settings.period > 0 ? g_settings.period : 1;
        int32_t left = deadline - KSGetTicks();
        if (left > 0) {
            int32_t wait = left < period ? left : period;
            // Waits last at most 100 ms so that a stop request is noticed even with a long period.
            // After a change, the short sleep lets related changes gather into one exchange.
            if (KSWaitEventCounter(event, seen, wait > 100 ? 100 : wait) == 0)
                KSSleep(2);
            else if (deadline - KSGetTicks() > 0)
                continue; // timed out before the deadline: wait again
        }
        KSWaitEventCounter(event, seen, 0); // absorb further changes
        int32_t start = KSGetTicks();
        if (RunExchange(d) != 0)
            return;
        // Counted from the start of the exchange: with a period of 100 and an exchange of 30 ms,
        // 70 ms remain. If the exchange takes longer than the period, the next one follows without
        // a wait.
        deadline = start + period;
    }
}

// Each pass searches, connects and exchanges; a pass that fails at any point closes the device,
// pauses and starts again from the search.
int TransferThread(void*) {
    KSSetThreadName("Enet IO Transfer");
    while (!Stopping()) {
        g_state = 1;
        CEnetIODevice* d = nullptr;
        {
            ManagerGuard guard;
            FindCoupler();
            d = g_device;
        }
        if (d && d->Start() == 0) {
            g_state = 2;
            // The widths are read again on the connection that will be used, so the exchange
            // matches the modules present now. This also sets up the register addresses some
            // devices derive from the configuration.
            int oc = ENET_IO_MAX_WIDTHS, ic = ENET_IO_MAX_WIDTHS;
            if (d->ReadConfiguration(g_outputWidths, &oc, g_inputWidths, &ic) == 0) {
                g_outputWidthCount = oc;
                g_inputWidthCount = ic;
                ExchangeLoop(d);
            }
        }
        if (d)
            d->Stop();
        // Pauses about a second before the next search, in 100 ms steps so that a stop isn't held
        // up.
        for (int waited = 0; waited < 1000 && !Stopping(); waited += 100)
            KSSleep(100);
    }
    // The coupler's inputs no longer act once the transfer ends.
    SetRemoteInputFlags(g_source, 0, 0);
    // Must come last: once the state is 0 a new thread may start, and its flags would otherwise be
    // cleared by this one.
    g_state = 0;
    return 0;
}

// The record shared by the settings file and the 'Q' reply. Field order and types must match
// ReadSettingsRecord.
void WriteSettingsRecord(CZorOStream& out) {
    out.WriteUChar(g_state.load());
    for (uint8_t b : g_settings.address)
        out.WriteUChar(b);
    out.WriteBool(g_settings.enabled);
    out.WriteInt(g_settings.inputCount);
    out.WriteUChar(g_settings.reserved1);
    out.WriteUShort(g_settings.period);
    out.WriteInt(g_settings.outputCount);
    out.WriteUChar(g_settings.reserved2);
    out.WriteUShort(g_settings.reserved3);
}

// Returns false at the first field that can't be read, leaving s partly filled, so callers read
// into a local copy. The leading state byte is read only to step over it.
bool ReadSettingsRecord(CZorIStream& in, Settings& s) {
    uint8_t state = 0;
    if (in.ReadUChar(&state) != 0)
        return false;
    for (auto& b : s.address)
        if (in.ReadUChar(&b) != 0)
            return false;
    return in.ReadBool(&s.enabled) == 0 && in.ReadInt(&s.inputCount) == 0 &&
           in.ReadUChar(&s.reserved1) == 0 && in.ReadUShort(&s.period) == 0 &&
           in.ReadInt(&s.outputCount) == 0 && in.ReadUChar(&s.reserved2) == 0 &&
           in.ReadUShort(&s.reserved3) == 0;
}

// Writes only the channels in use, inputs before outputs; LoadSettings and the 'M' command read
// them in the same order.
void WriteMaps(CZorOStream& out) {
    for (int i = 0; i < g_settings.inputCount; ++i)
        out.WriteChar(g_inputMap[i]);
    for (int i = 0; i < g_settings.outputCount; ++i)
        out.WriteChar(g_outputMap[i]);
}

void ResizeNames() {
    g_inputNames.resize(static_cast<size_t>(g_settings.inputCount));
    g_outputNames.resize(static_cast<size_t>(g_settings.outputCount));
}

void LoadSettings() {
    CParamFileStream file;
    if (file.Open(kSettingsFile, CParamFileStream::Reading) != 0)
        return;
    uint32_t stamp = 0;
    Settings s;
    // Nothing is taken over unless the stamp, the whole record and both counts are good. Map
    // entries missing from a short file keep their present values, which is why DefaultMaps runs
    // before the first load.
    if (file.ReadUInt(&stamp) == 0 && stamp == ENET_IO_FILE_STAMP && ReadSettingsRecord(file, s) &&
        ValidCount(s.inputCount) && ValidCount(s.outputCount)) {
        g_settings = s;
        ResizeNames();
        for (int i = 0; i < s.inputCount; ++i) {
            char v = 0;
            if (file.ReadChar(&v) == 0)
                g_inputMap[i] = static_cast<int8_t>(v);
        }
        for (int i = 0; i < s.outputCount; ++i) {
            char v = 0;
            if (file.ReadChar(&v) == 0)
                g_outputMap[i] = static_cast<int8_t>(v);
        }
        for (auto& name : g_inputNames)
            name = ReadQuotedString(file, kMaxNameChars + 1);
        for (auto& name : g_outputNames)
            name = ReadQuotedString(file, kMaxNameChars + 1);
    }
    file.Close();
}

// Takes no lock itself; SaveHook and EnetIoCommand call it with the manager lock held.
int SaveSettings() {
    CParamFileStream file;
    if (file.Open(kSettingsFile, CParamFileStream::Writing) != 0)
        return 1;
    file.WriteUInt(ENET_IO_FILE_STAMP);
    WriteSettingsRecord(file);
    WriteMaps(file);
    for (auto& name : g_inputNames)
        file.WriteString(QuoteString(name));
    for (auto& name : g_outputNames)
        file.WriteString(QuoteString(name));
    // Both results count: a write may have failed earlier, or the close may fail at the end.
    int error = file.GetError();
    int closed = file.Close();
    if (error == 0 && closed == 0) {
        g_changed = false;
        return 0;
    }
    return 1;
}

int SaveHook() {
    ManagerGuard guard;
    return guard.held ? SaveSettings() : 1;
}

// True when nothing needs saving or the save succeeded.
bool SaveCheck() {
    return !g_changed.load() || SaveHook() == 0;
}

CPort* ReplyPort(TMState* s) {
    return s->peer ? s->peer : s->port;
}

int Reply(TMState* s) {
    return MsgStreamSendReply(s->reply, ReplyPort(s), kReplyTimeoutMs);
}

// Subcommands 'Q' and 'S' list and set input names, 'q' and 's' output names. A list sends one
// reply per channel, holding its index and quoted name, and ends early if a reply can't be sent.
int NamesCommand(TMState* s) {
    int which = StreamReadByte(s->request);
    bool outputs = which == 'q' || which == 's';
    if (which != 'Q' && which != 'S' && !outputs)
        return 1;
    std::vector<CZORString>& names = outputs ? g_outputNames : g_inputNames;
    if (which == 'Q' || which == 'q') {
        for (size_t i = 0; i < names.size(); ++i) {
            StreamWriteInt(s->reply, static_cast<int32_t>(i));
            StreamWriteString(s->reply, QuoteString(names[i]));
            if (Reply(s) < 0)
                break;
        }
        return 0;
    }
    int32_t channel = StreamReadInt(s->request);
    CZORString name = ReadQuotedString(*s->request, kMaxNameChars + 1);
    if (channel < 0 || channel >= static_cast<int32_t>(names.size()))
        return 1;
    names[static_cast<size_t>(channel)] = name;
    g_changed = true;
    return 0;
}

int DescribeCommand(TMState* s) {
    // Searches only while the transfer is idle, because a probe would reconnect the client the
    // thread is using. Otherwise the thread's last result is reported.
    if (g_state.load() == 0)
        FindCoupler();
    CEnetIODevice* d = g_device;
    uint32_t inputs = 0, outputs = 0;
    // Sums widths into a number of bits: words of 8 and 4 bits report 12.
    for (int i = 0; d && i < g_inputWidthCount; ++i)
        inputs += g_inputWidths[i];
    for (int i = 0; d && i < g_outputWidthCount; ++i)
        outputs += g_outputWidths[i];
    StreamWriteUChar(s->reply, d ? 1 : 0);
    StreamWriteUInt(s->reply, inputs);
    StreamWriteUInt(s->reply, outputs);
    StreamWriteUChar(s->reply, d && d->SupportsIdentify() ? 1 : 0);
    StreamWriteString(s->reply, QuoteString(d ? d->DisplayName() : ""));
    Reply(s);
    return 0;
}

int SettingsCommand(TMState* s) {
    s->settingsChanged = 1;
    Settings values;
    // Refused while the thread exists, since it reads these settings without the lock.
    if (!ReadSettingsRecord(*s->request, values) || g_state.load() != 0)
        return 1;
    bool countsValid = ValidCount(values.inputCount) && ValidCount(values.outputCount);
    // With a bad count both old counts stay, but the other fields are still taken over and marked
    // as changed; the caller gets 1.
    if (!countsValid) {
        values.inputCount = g_settings.inputCount;
        values.outputCount = g_settings.outputCount;
    }
    g_settings = values;
    ResizeNames();
    g_changed = true;
    return countsValid ? 0 : 1;
}

int ForceCommand(TMState* s) {
    int32_t channel = StreamReadInt(s->request);
    bool force = StreamReadUChar(s->request) != 0;
    bool value = StreamReadUChar(s->request) != 0;
    uint64_t mask = g_forceMask.load(), values = g_forceValues.load();
    // A negative channel addresses all outputs at once: it forces them all to the value or
    // releases them all.
    if (channel < 0) {
        mask = force ? ~0ull : 0;
        values = force && value ? ~0ull : 0;
    } else if (channel >= g_settings.outputCount) {
        return 1;
    } else {
        // Channel 3 gives bit 0x8. The shift stays below 64 because outputCount never exceeds
        // ENET_IO_MAX_CHANNELS.
        uint64_t bit = 1ull << channel;
        mask = force ? mask | bit : mask & ~bit;
        values = value ? values | bit : values & ~bit;
    }
    g_forceMask = mask;
    g_forceValues = values;
    return 0;
}

// Saving and editing need separate rights; letters not listed here pass without a check.
bool Rights(TMState* s, int letter) {
    switch (letter) {
    case 'F':
        return HasAccessRights(s, RIGHT_ENET_IO_SAVE);
    case 'M':
    case 'R':
    case 'T':
    case 'f':
    case 'p':
    case 's':
        return HasAccessRights(s, RIGHT_ENET_IO_EDIT);
    default:
        return true;
    }
}

} // namespace

// Bit n follows the function named by map[n]; unconnected channels stay 0. With map[0] = 6,
// functions 0x40 give bit 0. Forced channels then take their force value whatever the function
// says, so a value bit outside the mask has no effect.
uint64_t EnetIoOutputBits(uint64_t functions, const int8_t* map, int count, uint64_t forceMask,
                          uint64_t forceValues) {
    uint64_t bits = 0;
    for (int n = 0; n < count && n < ENET_IO_MAX_CHANNELS; ++n)
        if (map[n] >= 0 && map[n] < 64 && ((functions >> map[n]) & 1))
            bits |= 1ull << n;
    return (bits & ~forceMask) | (forceValues & forceMask);
}

int EnetIoSplitOutputs(uint64_t bits, const uint8_t* widths, int count, uint16_t* words) {
    int shift = 0;
    for (int k = 0; k < count; ++k) {
        int w = widths[k] > 16 ? 16 : widths[k];
        // Bits 0xABC over widths 8 and 4 give the words 0xBC and 0xA. Words starting beyond bit 63
        // are sent as 0, since a shift by 64 or more is undefined.
        words[k] = shift >= 64 ? 0 : static_cast<uint16_t>((bits >> shift) & ((1u << w) - 1));
        shift += w;
    }
    return count;
}

// The reverse of EnetIoSplitOutputs: words 0xBC and 0xA with widths 8 and 4 give 0xABC. Bits above
// a word's width are masked off so they can't spill into the next channels.
uint64_t EnetIoPackInputs(const uint16_t* words, const uint8_t* widths, int count) {
    uint64_t bits = 0;
    int shift = 0;
    for (int k = 0; k < count && shift < 64; ++k) {
        int w = widths[k] > 16 ? 16 : widths[k];
        bits |= static_cast<uint64_t>(words[k] & ((1u << w) - 1)) << shift;
        shift += w;
    }
    return bits;
}

// Channels mapped to the same flag are combined with OR: the flag is set while at least one of
// them is on.
uint64_t EnetIoInputFlags(uint64_t inputs, const int8_t* map, int count) {
    uint64_t flags = 0;
    for (int n = 0; n < count && n < ENET_IO_MAX_CHANNELS; ++n)
        if (((inputs >> n) & 1) && map[n] >= 0 && map[n] < 64)
            flags |= 1ull << map[n];
    return flags;
}

void LoadEnetIoSettings() {
    ManagerGuard guard;
    if (guard.held)
        LoadSettings();
}

int SaveEnetIoSettings() {
    return SaveHook();
}

void InitEthernetIo() {
    // Creates the lock before the hooks and the thread can use it.
    ManagerLock();
    DefaultMaps();
    g_source = RegisterRemoteInputFlagSource(nullptr);
    {
        ManagerGuard guard;
        LoadSettings();
    }
    RegisterSaveHook(SaveHook);
    RegisterSaveCheck(SaveCheck);
    if (g_settings.enabled)
        SetEnetIoRunning(true);
}

// A stop is only a request: the state stays nonzero until the thread has finished, and a start
// asked for in the meantime returns false.
bool SetEnetIoRunning(bool run) {
    if (g_state.load() == 0 && run) {
        // Both are set before the thread exists: it would leave at once on an old stop request,
        // and the nonzero state keeps a second call from creating another thread.
        g_stopRequest = false;
        g_state = 1;
        if (KSCreateThread(TransferThread, nullptr, kThreadStack, kThreadPriority) < 0) {
            g_state = 0;
            return false;
        }
        return true;
    }
    if (g_state.load() != 0 && !run) {
        g_stopRequest = true;
        return true;
    }
    return false;
}

uint8_t GetEnetIoState() {
    return g_state.load();
}

void GetEnetIoStatus(uint64_t* outputBits, uint64_t* forceMask, uint64_t* forceValues) {
    *outputBits = g_outputBits.load();
    *forceMask = g_forceMask.load();
    *forceValues = g_forceValues.load();
}

uint64_t GetEnetIoInputBits() {
    return g_inputBits.load();
}

int EnetIoCommand(TMState* s) {
    if (!s || !s->request || !s->reply)
        return 1;
    int letter = StreamReadByte(s->request);
    // Rights are checked before the lock, so a refused session doesn't wait for it. Results are 0
    // done, 1 failed, 2 no rights.
    if (!Rights(s, letter))
        return 2;
    ManagerGuard guard;
    if (!guard.held)
        return 1;
    switch (letter) {
    case 'D':
        return DescribeCommand(s);
    case 'F':
        s->settingsChanged = 1;
        // The lock is already held, so this calls SaveSettings rather than SaveHook.
        return SaveSettings();
    case 'M':
        for (int i = 0; i < g_settings.inputCount; ++i)
            g_inputMap[i] = static_cast<int8_t>(StreamReadChar(s->request));
        for (int i = 0; i < g_settings.outputCount; ++i)
            g_outputMap[i] = static_cast<int8_t>(StreamReadChar(s->request));
        g_changed = true;
        return 0;
    case 'P':
        return NamesCommand(s);
    case 'Q':
        // Two replies, told apart by their first byte: 0 for settings and maps, 1 for the live
        // output and force bits.
        StreamWriteUChar(s->reply, 0);
        WriteSettingsRecord(*s->reply);
        WriteMaps(*s->reply);
        Reply(s);
        StreamWriteUChar(s->reply, 1);
        StreamWriteUInt64(s->reply, g_outputBits.load());
        StreamWriteUInt64(s->reply, g_forceMask.load());
        StreamWriteUInt64(s->reply, g_forceValues.load());
        Reply(s);
        return 0;
    case 'R':
        s->settingsChanged = 1;
        // Resets only the maps; address, period, counts and existing names stay.
        DefaultMaps();
        ResizeNames();
        g_changed = true;
        return 0;
    case 'T':
        return SettingsCommand(s);
    case 'f':
        return ForceCommand(s);
    case 'p':
        if (!g_device)
            FindCoupler();
        return g_device && g_device->Identify(1) ? 0 : 1;
    case 'q':
        StreamWriteUChar(s->reply, g_state.load());
        Reply(s);
        return 0;
    case 's':
        s->settingsChanged = 1;
        return SetEnetIoRunning(StreamReadUChar(s->request) != 0) ? 0 : 1;
    default:
        return 1;
    }
}
