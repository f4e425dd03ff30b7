/*
 * Turns sampled line levels into 64 function flags, merges them with those of other sources, acts
 * on their edges, and drives output channels from a second 64-bit function word. A poll runs due
 * timers, debounces the lines and ends in UpdateSourceFlags, which starts triggers, mode changes
 * and product selection. SetOutputFunctions derives the output levels, writes the board and
 * publishes to listeners. The state in g_io is shared under the global lock, which nested calls
 * take again, so the lock must be re-entrant. StartDigitalIo creates the events and the local
 * source before it enables polling.
 */
#include "inspection/dio/digital_io.h"
#include "foundation/hooks/program_links.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/os/ks_os.h"
#include "inspection/dio/dio_events.h"
#include "inspection/dio/dio_internal.h"
#include "inspection/dio/dio_settings.h"
#include "inspection/run/inspection_outputs.h"
#include "inspection/sync/sync_controller.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace {

// Functions of lines 0..11 and channels 0..18 before any settings are read.
constexpr int32_t kDefaultInputFunctions[kMaxDigitalLines] = {0, 1, 16, 17, -1, -1, -1, -1, 0, 0, 0, 0};
// -1 means no function, so the channel's mask is 0. Channel 7 carries function 16, the first of
// the three product outputs.
constexpr int32_t kDefaultOutputFunctions[kMaxOutputChannels] = {-1, -1, -1, -1, 3, 4, 8, 16, 0, 0,
                                                                 0,  0,  0,  0,  0, 0, 0, 0,  0};

// Bits of the combined low word that carry system meaning beyond the source:
// 0, 1 and 16..30 stay with each source.
constexpr uint32_t kCombinedLowMask = 0x8000FFFC;
// Complement of kCombinedLowMask: a low-word bit is either private to its source or shared by all
// of them.
constexpr uint32_t kOwnSourceMask = 0x7FFF0003;

uint32_t NoInputs() {
    return 0;
}
uint32_t NoOutputs(uint32_t word) {
    return word;
}
void NoMask(uint32_t) {}
void NoInit() {}
int32_t NoDebounce(int32_t, int32_t) {
    return 0;
}
int32_t SameCount(int32_t count) {
    return count;
}

// Usable before SetDigitalIoBoard is called: inputs read as 0 and writes go nowhere, so no caller
// tests these pointers for null.
DigitalIoBoard g_board = {kMaxDigitalLines, kMaxOutputChannels, NoInit,   NoInputs, NoOutputs, NoMask,
                          NoMask,           NoDebounce,         SameCount};
DigitalIoLinks g_links = {};

// Last words a source reported; edges are found by comparing new words with these.
struct Source {
    bool registered = false;
    uint32_t low = 0;
    uint32_t high = 0;
    OutputStateListener listener = nullptr;
};

// Line and function state; changed under the global lock, the sample and filter
// paths only from the clock task.
struct DigitalIoState {
    int32_t inputFunction[kMaxDigitalLines] = {};
    // A cleared bit marks a line that feeds the encoder: it gives no flags and starts no edge
    // filter.
    uint32_t inputLineMask = 0;
    // Levels of the latest sample, kept even for locked lines so that EndLineFilter can see what
    // changed meanwhile.
    uint32_t rawInputs = 0;
    // Accepted levels, from which the flags are built.
    uint32_t debouncedInputs = 0;
    // Set bit: the line may accept a change. Cleared bit: it is locked until its filter event
    // ends.
    uint32_t stableLineMask = 0xFFFFFFFF;
    uint16_t riseMs[kMaxDigitalLines] = {};
    uint16_t fallMs[kMaxDigitalLines] = {};
    int32_t lineFilter[kMaxDigitalLines] = {};
    uint32_t inputPolarity = 0;
    uint32_t outputPolarity = 0;
    int32_t outputFunction[kMaxOutputChannels] = {};
    // The channel's function as a bit, or 0 for none; kept in step with outputFunction.
    uint64_t outputMask[kMaxOutputChannels] = {};
    // Wanted levels before forcing, so lifting a force brings the wanted level back.
    uint32_t outputLineStates = 0;
    uint32_t forceMask = 0;
    uint32_t forcedValues = 0;
    uint32_t physicalOutputs = 0;
    uint64_t functionState = 0;
    uint32_t productOutputLines[3] = {};
    uint32_t encoderA = 0;
    uint32_t encoderB = 500000;

    Source sources[kMaxInputFlagSources];
    uint32_t combinedLow = 0;
    uint32_t combinedHigh = 0;
    int32_t inputChangedEvent = -1;
    int32_t outputChangedEvent = -1;
    // Last published record; Publish compares against it to suppress repeats.
    DioOutputState record = {};

    // Product-select strobe.
    int32_t requestedId = 0;
    // Strobes still held, counted over the sources: one source letting go leaves the request of
    // another pending.
    int32_t pendingRequests = 0;
    int32_t selectionEvent = -1;
    bool selectionThread = false;

    IoLogRecord log[kIoLogSize] = {};
    // Next slot to write, so the newest record sits one before it, wrapping at the start.
    int32_t logIndex = 0;
    uint32_t nextSequence = 1;
    int32_t lastLogTick = 0;
    IoLogRecord last = {};
};

DigitalIoState g_io;
std::atomic<bool> g_polling{false};
std::atomic<int32_t> g_clockEvent{-1};
// Set by a wake-up of the clock hook and cleared when it polls: changes that come before it ran
// ride on the one pending wake-up instead of each waking it again.
std::atomic<bool> g_clockWakePending{false};
// Longest sleep of an idle clock hook; the I/O log writes a record at least this often anyway.
constexpr int32_t kIdlePollMs = 1000;
bool g_started = false;

bool ValidLine(int32_t line) {
    return line >= 0 && line < g_board.lineCount;
}
bool ValidChannel(int32_t channel) {
    return channel >= 0 && channel < g_board.channelCount;
}

// Out-of-range functions, -1 included, give 0, so a line or channel without a function adds
// nothing.
uint64_t FunctionBit(int32_t function) {
    return function >= 0 && function < 64 ? uint64_t{1} << function : 0;
}

// Lines that feed the hardware encoder are not sampled as inputs.
bool FeedsEncoder(int32_t line) {
    // The answer depends on the current encoder mode, so inputLineMask is right only when the mode
    // is set before the line functions.
    int32_t mode = GetEncoderMode();
    if (!IsHardwareEncoderMode())
        return false;
    return line == 0 || (line == 1 && mode == EncoderQuadrature);
}

// Input functions of the lines that are on, low and high word.
uint64_t LocalFlags() {
    uint64_t flags = 0;
    for (int32_t n = 0; n < g_board.lineCount; ++n) {
        uint32_t bit = 1u << n;
        if ((g_io.debouncedInputs & bit) && (g_io.inputLineMask & bit))
            flags |= FunctionBit(g_io.inputFunction[n]);
    }
    return flags;
}

// Adds a record when lines, local flags or output functions changed, or when 1000 ms have passed
// since the last record. An unchanged state therefore still leaves about one record a second.
void LogIoState(int32_t tick) {
    uint64_t flags = uint64_t{g_io.sources[0].high} << 32 | g_io.sources[0].low;
    IoLogRecord& last = g_io.last;
    if (last.inputs == g_io.debouncedInputs && last.outputs == g_io.outputLineStates &&
        last.inputFlags == flags && last.outputFunctions == g_io.functionState &&
        TickDiff(tick, g_io.lastLogTick) < 1000)
        return;
    IoLogRecord r = {};
    r.sequence = g_io.nextSequence++;
    r.inputs = g_io.debouncedInputs;
    r.outputs = g_io.outputLineStates;
    r.timeUs = IoLogMicroseconds();
    r.inputFlags = flags;
    r.outputFunctions = g_io.functionState;
    g_io.log[g_io.logIndex] = r;
    g_io.logIndex = (g_io.logIndex + 1) % kIoLogSize;
    last = r;
    g_io.lastLogTick = tick;
}

void WriteOutputs() {
    LogIoState(KSGetTicks());
    // Forced channels take their forced value, the others their wanted level: states 0110, mask
    // 0011 and values 0001 give 0100 | 0001 = 0101.
    g_io.physicalOutputs = (g_io.outputLineStates & ~g_io.forceMask) | (g_io.forcedValues & g_io.forceMask);
    g_board.writeOutputs(g_io.physicalOutputs);
    WakeDigitalIoClock();
}

// Callers hold the global lock, so listeners run under it and should return quickly. Nothing is
// sent when functions, product id, counter and mark are all unchanged.
void Publish() {
    DioOutputState r = g_io.record;
    r.functions = g_io.functionState;
    uint16_t counter = static_cast<uint16_t>(r.productAndCounter >> 16);
    // The mark spreads the counter's top bit over a whole word: counter 0x8001 gives 0xFFFFFFFF,
    // counter 0x7FFF gives 0.
    r.counterMark = (counter & 0x8000) ? 0xFFFFFFFF : 0;
    if (r.functions == g_io.record.functions && r.productAndCounter == g_io.record.productAndCounter &&
        r.counterMark == g_io.record.counterMark)
        return;
    g_io.record = r;
    for (const Source& s : g_io.sources)
        if (s.registered && s.listener)
            s.listener(r);
    if (g_io.outputChangedEvent > 0)
        KSSignalEventCounter(g_io.outputChangedEvent);
}

// Example with old 0110, set 0011 and clear 0110: bit 0 is set, bit 1 is named in both and stays
// on, bit 2 is cleared, giving 0011.
uint64_t ApplyRule(uint64_t old, uint64_t set, uint64_t clr) {
    // A bit named in both set and clear keeps its value.
    return (old & ~clr) | (set & ~(clr & ~old));
}

// Caches which channels carry functions 16 to 18. Forced channels are left out, so this must run
// after each change of the force mask or of a channel's function. By default the first entry is
// 0x80, for channel 7.
void RecomputeProductOutputLines() {
    for (int i = 0; i < 3; ++i) {
        uint32_t lines = 0;
        for (int32_t c = 0; c < g_board.channelCount; ++c)
            if (g_io.outputFunction[c] == 16 + i && !(g_io.forceMask & (1u << c)))
                lines |= 1u << c;
        g_io.productOutputLines[i] = lines;
    }
}

// Leaves the work to the selection thread, because callers hold the global lock. A later request
// overwrites the id, so when two arrive before the thread runs, the last one wins.
void RequestProductSelection(int32_t id) {
    g_io.requestedId = id;
    ++g_io.pendingRequests;
    if (g_io.selectionEvent > 0)
        KSSignalEventCounter(g_io.selectionEvent);
}

// The count stops at zero, so a falling strobe without a counted request does no harm. The signal
// makes the thread look again and, with nothing pending, clear the result outputs.
void WithdrawProductSelection() {
    if (g_io.pendingRequests > 0)
        --g_io.pendingRequests;
    if (g_io.selectionEvent > 0)
        KSSignalEventCounter(g_io.selectionEvent);
}

// Stores a source's words and applies what their change means.
void UpdateSourceFlags(int32_t source, uint32_t low, uint32_t high) {
    Source& s = g_io.sources[source];
    // Repeating the same words does nothing, which lets every sample call this.
    if (!s.registered || (s.low == low && s.high == high))
        return;
    // Edges are taken against the stored words, so they must be computed before s.low is
    // overwritten below.
    uint32_t rose = low & ~s.low;
    uint32_t fell = s.low & ~low;
    if (source == 0) {
        if (rose & InTrigger) {
            // Old results are cleared and the trigger output raised before the trigger is handled,
            // so outputs set while handling it are not wiped by this clearing.
            ClearHeldResultOutputs(true);
            SetOutputFunctions(OutTriggerLine, 0, 0, 0);
            OnExternalTrigger();
        } else if (fell & InTrigger) {
            SetOutputFunctions(0, 0, OutTriggerLine, 0);
        }
    } else if ((rose & InTrigger) && g_links.triggerInspection) {
        g_links.triggerInspection(1);
    }
    // Bits 16 to 30 of the same word carry the product id, so they must be valid when the strobe
    // rises. Low bits 0x30000 give id 3.
    if (rose & InProductStrobe)
        RequestProductSelection(static_cast<int32_t>((low >> 16) & 0x7FFF));
    else if (fell & InProductStrobe)
        WithdrawProductSelection();
    s.low = low;
    s.high = high;

    // Rebuilt from all sources rather than patched, since a bit dropped by one source may still be
    // held by another.
    uint32_t combinedLow = 0;
    uint32_t combinedHigh = 0;
    for (const Source& x : g_io.sources) {
        if (!x.registered)
            continue;
        combinedLow |= x.low;
        combinedHigh |= x.high;
    }
    combinedLow &= kCombinedLowMask;
    uint32_t before = g_io.combinedLow;
    if (combinedLow != before || combinedHigh != g_io.combinedHigh) {
        // Stored before the actions below, so code they call that reads the input flags sees the
        // new words.
        g_io.combinedLow = combinedLow;
        g_io.combinedHigh = combinedHigh;
        // Edges of the merged word: a bit raised by a second source while the first still holds it
        // is no new edge. Acknowledge and encoder tick act on the rise, run mode and trigger mode
        // follow both directions.
        uint32_t up = combinedLow & ~before;
        uint32_t changed = combinedLow ^ before;
        if (up & InResultAck)
            ClearHeldResultOutputs(false);
        if (changed & InRunModeOff)
            SetRunMode(!(combinedLow & InRunModeOff));
        if (changed & InExternalTrigger)
            SetTriggerModeNoSave((combinedLow & InExternalTrigger) ? TriggerExternal : TriggerInternal);
        if (up & InEncoderTick)
            CountSoftwareEncoderTick();
    }
    if (g_io.inputChangedEvent > 0)
        KSSignalEventCounter(g_io.inputChangedEvent);
}

void PublishLocalFlags() {
    uint64_t flags = LocalFlags();
    UpdateSourceFlags(0, static_cast<uint32_t>(flags), static_cast<uint32_t>(flags >> 32));
}

// Locks a line for its edge time after it changed to level.
void StartLineFilter(int32_t line, int32_t level, int32_t tick) {
    // With a rise time of 5 ms, a line that rises at tick 100 is locked until 105. If it drops at
    // 102, the drop is held back and taken over by EndLineFilter at 105.
    uint16_t time = level ? g_io.riseMs[line] : g_io.fallMs[line];
    if (time == 0) {
        // No lock time: finish at once, which also does the low-level clearing of the trigger
        // state bits.
        EndLineFilter(tick, line, level);
        return;
    }
    CDigitalInputDebounce* e = TakeFilterEvent();
    if (!e)
        return; // no event left: the line stays unlocked
    e->line = line;
    e->level = level;
    e->due = TickAdd(tick, time);
    g_io.stableLineMask &= ~(1u << line);
    QueueTimeEvent(e);
}

void ResetLog() {
    IoLogRecord first = {};
    first.timeUs = IoLogMicroseconds();
    // Every slot gets the reset time and sequence 0, while real records start at 1.
    for (IoLogRecord& r : g_io.log)
        r = first;
    g_io.logIndex = 0;
    g_io.nextSequence = 1;
    g_io.last = first;
    g_io.lastLogTick = KSGetTicks();
}

int DigitalSelectionThread(void*) {
    KSSetThreadName("Digital Selection");
    int32_t seen = 0; // a request made before the thread ran still counts
    while (!KSIsShuttingDown()) {
        // The 200 ms limit lets the loop notice a shutdown even when no request comes.
        if (KSWaitEventCounter(g_io.selectionEvent, seen, 200) != 0)
            continue;
        int32_t id = 0;
        bool pending = false;
        {
            // The lock covers just the copy; the product is selected without it, so a slow
            // selection does not hold up polling.
            CGlobalLockGuard guard;
            id = g_io.requestedId;
            pending = g_io.pendingRequests > 0;
        }
        if (!pending) {
            // The strobe was withdrawn, so the outcome of the last selection is taken off the
            // outputs.
            SetOutputFunctions(0, 0, OutProductSelected | OutProductMissing, 0);
            continue;
        }
        bool found = g_links.selectProductById && g_links.selectProductById(id);
        SetOutputFunctions(found ? OutProductSelected : OutProductMissing, 0, 0, 0);
    }
    return 0;
}

} // namespace

// Completes a partly filled board: counts outside the range become the maximum and null functions
// become do-nothing ones. The rest of the code relies on this and calls through g_board without
// checks.
void SetDigitalIoBoard(const DigitalIoBoard& board) {
    CGlobalLockGuard guard;
    g_board = board;
    if (g_board.lineCount < 0 || g_board.lineCount > kMaxDigitalLines)
        g_board.lineCount = kMaxDigitalLines;
    if (g_board.channelCount < 0 || g_board.channelCount > kMaxOutputChannels)
        g_board.channelCount = kMaxOutputChannels;
    if (!g_board.init)
        g_board.init = NoInit;
    if (!g_board.readInputs)
        g_board.readInputs = NoInputs;
    if (!g_board.writeOutputs)
        g_board.writeOutputs = NoOutputs;
    if (!g_board.setInputPolarity)
        g_board.setInputPolarity = NoMask;
    if (!g_board.setOutputPolarity)
        g_board.setOutputPolarity = NoMask;
    if (!g_board.setDebounce)
        g_board.setDebounce = NoDebounce;
    if (!g_board.readEncoder)
        g_board.readEncoder = SameCount;
}

void SetDigitalIoLinks(const DigitalIoLinks& links) {
    // Links may be null, unlike the board's functions, so each call through them is checked.
    CGlobalLockGuard guard;
    g_links = links;
}

// productOutputsChanged may stay empty: only a listener that keeps product outputs of its own needs it.
static_assert(sizeof(DigitalIoLinks) == 6 * sizeof(void*), "a new link: declare it below");
PROGRAM_LINK("DigitalIoLinks.setTriggerStateBits", g_links.setTriggerStateBits);
PROGRAM_LINK("DigitalIoLinks.clearTriggerStateBits", g_links.clearTriggerStateBits);
PROGRAM_LINK("DigitalIoLinks.triggerInspection", g_links.triggerInspection);
PROGRAM_LINK("DigitalIoLinks.selectProductById", g_links.selectProductById);
PROGRAM_LINK("DigitalIoLinks.outputsChanged", g_links.outputsChanged);
PROGRAM_LINK("SetDigitalIoBoard", g_board.readInputs);

const DigitalIoLinks& GetDigitalIoLinks() {
    return g_links;
}

int32_t StartDigitalIo() {
    // Cleared before the state is rebuilt, so polls that begin meanwhile return early.
    g_polling = false;
    CGlobalLockGuard guard;
    // The events are made once and reused by later starts, so ids already handed out stay valid.
    if (!g_started) {
        g_io.inputChangedEvent = KSCreateEventCounter();
        g_io.outputChangedEvent = KSCreateEventCounter();
        g_io.selectionEvent = KSCreateEventCounter();
        g_clockEvent = KSCreateEventCounter();
        g_started = true;
    }
    // A restart forgets every registered source; others must register again afterwards.
    for (Source& s : g_io.sources)
        s = Source{};
    g_io.combinedLow = g_io.combinedHigh = 0;
    g_io.record = {};
    g_io.requestedId = g_io.pendingRequests = 0;
    // The table was just emptied, so this takes slot 0, the slot of the local lines that
    // UpdateSourceFlags treats specially.
    RegisterInputFlagSource(nullptr);

    g_io.debouncedInputs = g_io.rawInputs = 0;
    g_io.stableLineMask = 0xFFFFFFFF;
    g_io.functionState = 0;
    g_io.outputLineStates = g_io.forceMask = g_io.forcedValues = g_io.physicalOutputs = 0;
    for (int32_t n = 0; n < kMaxDigitalLines; ++n) {
        g_io.inputFunction[n] = kDefaultInputFunctions[n];
        g_io.lineFilter[n] = kDefaultLineFilter;
    }
    for (int32_t c = 0; c < kMaxOutputChannels; ++c) {
        g_io.outputFunction[c] = kDefaultOutputFunctions[c];
        g_io.outputMask[c] = FunctionBit(kDefaultOutputFunctions[c]);
    }
    ResetEncoderCount();
    int32_t mode = EncoderSoftware;
    if (g_io.inputFunction[0] == 4)
        mode = g_io.inputFunction[1] == 5 ? EncoderQuadrature : EncoderLine0Alt;
    // Must come before the loop below: SetInputLineFunction asks FeedsEncoder, which reads this
    // mode.
    SetEncoderModeQuiet(mode);
    for (int32_t n = 0; n < g_board.lineCount; ++n) {
        SetLineEdgeTimes(n, kDefaultEdgeTimeMs, kDefaultEdgeTimeMs);
        SetInputLineFunction(n, g_io.inputFunction[n]);
    }
    RecomputeProductOutputLines();
    ResetLog();
    g_polling = true;
    WakeDigitalIoClock();
    return 0;
}

int32_t InitDigitalIo() {
    CreateFilterEvents();
    CreateOutputEvents(500);
    // The board is initialised before the loop below writes filter values to it.
    g_board.init();
    for (int32_t n = 0; n < g_board.lineCount; ++n)
        SetLineFilter(n, kDefaultLineFilter);
    LoadDigitalIoSettings();
    RegisterDigitalIoSaveHook();
    return 0;
}

void StopDigitalIo() {
    // Stops new polls from doing work; events, sources and output states stay as they are.
    g_polling = false;
}

// Returns how many milliseconds the clock hook may sleep, from 1 to 1000. With the last record 400
// ms old and a timer due in 5 ms it returns 5; without the timer, 600.
int32_t PollDigitalIo(int32_t tick) {
    g_clockWakePending = false; // from here on a change wakes the hook again
    if (!g_polling)
        return kIdlePollMs;
    CGlobalLockGuard guard;
    // Timers first: a line whose lock ends now can accept the level sampled just below.
    RunDueEvents(GetTimeQueue(), tick);
    SampleInputs(g_board.readInputs(), tick);
    // Until the next timed event or the I/O log's next periodic record, whichever is first.
    int32_t next = kIdlePollMs - TickDiff(tick, g_io.lastLogTick);
    if (const CEventNode* head = GetTimeQueue().Head())
        next = std::min(next, TickDiff(head->due, tick));
    // An overdue event gives a value below 1, and a record logged at a tick later than this poll's
    // gives one above 1000, hence both limits.
    return std::clamp(next, int32_t{1}, kIdlePollMs);
}

int32_t GetDigitalIoClockEvent() {
    return g_clockEvent;
}

void WakeDigitalIoClock() {
    const int32_t event = g_clockEvent;
    // The event test comes first, so a call before the event exists does not leave the pending
    // flag set. After that, just the first caller since the last poll signals.
    if (event >= 0 && !g_clockWakePending.exchange(true))
        KSSignalEventCounter(event);
}

int32_t StartDigitalSelection() {
    {
        CGlobalLockGuard guard;
        if (g_io.selectionThread)
            return 0;
        // Claimed under the lock before the thread is created, so two callers cannot both start
        // one; a failed creation gives the claim back.
        g_io.selectionThread = true;
    }
    int32_t rc = KSCreateThread(DigitalSelectionThread, nullptr, 2048, 4);
    if (rc < 0) {
        CGlobalLockGuard guard;
        g_io.selectionThread = false;
    }
    return rc < 0 ? rc : 0;
}

void SampleInputs(uint32_t levels, int32_t tick) {
    CGlobalLockGuard guard;
    // Shifting a 32-bit value by 32 is undefined, so a full-width board gets its own case. Twelve
    // lines give 0xFFF.
    uint32_t lines = g_board.lineCount >= 32 ? 0xFFFFFFFF : (1u << g_board.lineCount) - 1;
    levels &= lines;
    uint32_t changed = (levels ^ g_io.debouncedInputs) & g_io.stableLineMask;
    g_io.debouncedInputs ^= changed; // a change is accepted at once
    // Must be stored before the loop: with an edge time of 0, StartLineFilter calls EndLineFilter
    // at once, which would see the old raw level and undo the change.
    g_io.rawInputs = levels;
    for (int32_t n = 0; n < g_board.lineCount; ++n) {
        uint32_t bit = 1u << n;
        if ((changed & bit) && (g_io.inputLineMask & bit))
            StartLineFilter(n, (g_io.debouncedInputs & bit) ? 1 : 0, tick);
    }
    // Passed on at every sample, changed or not, and before the flags are published, since
    // publishing may start a trigger.
    if (g_links.setTriggerStateBits)
        g_links.setTriggerStateBits(g_io.debouncedInputs);
    PublishLocalFlags();
    // Logged last, so the record holds the flags of this sample.
    LogIoState(tick);
}

void EndLineFilter(int32_t tick, int32_t line, int32_t level) {
    if (!ValidLine(line))
        return;
    CGlobalLockGuard guard;
    uint32_t bit = 1u << line;
    g_io.stableLineMask |= bit;
    // The trigger bit of a line is cleared only once its fall time has run out, not at the falling
    // edge itself.
    if (level == 0 && g_links.clearTriggerStateBits)
        g_links.clearTriggerStateBits(bit);
    // The line moved while locked: accept the latest sampled level and lock again with that edge's
    // time. Raw and accepted levels now agree, so the two functions do not keep calling each
    // other.
    if ((g_io.rawInputs ^ g_io.debouncedInputs) & bit) {
        g_io.debouncedInputs ^= bit;
        if (g_io.inputLineMask & bit)
            StartLineFilter(line, (g_io.debouncedInputs & bit) ? 1 : 0, tick);
    }
    PublishLocalFlags();
}

int32_t GetDigitalLineCount() {
    return g_board.lineCount;
}

int32_t GetOutputChannelCount() {
    return g_board.channelCount;
}

// ---- Lines ----

int32_t SetInputLineFunction(int32_t line, int32_t function) {
    if (!ValidLine(line) || function >= 64)
        return -2;
    CGlobalLockGuard guard;
    // Any negative function is stored as -1. The flags follow at the next sample or filter end, as
    // nothing is published here.
    g_io.inputFunction[line] = function < 0 ? -1 : function;
    if (FeedsEncoder(line))
        g_io.inputLineMask &= ~(1u << line);
    else
        g_io.inputLineMask |= 1u << line;
    return 0;
}

int32_t SetInputLineFunctionMask(int32_t line, uint64_t mask) {
    if (!ValidLine(line))
        return -2;
    CGlobalLockGuard guard;
    if (FeedsEncoder(line)) {
        g_io.inputLineMask &= ~(1u << line);
        g_io.inputFunction[line] = -1;
        return 0;
    }
    g_io.inputLineMask |= 1u << line;
    // A line holds one function, so the lowest set bit wins: 0x30000 gives 16. Zero is tested
    // apart because the builtin is undefined for it.
    g_io.inputFunction[line] = mask == 0 ? -1 : __builtin_ctzll(mask);
    return 0;
}

int32_t GetInputLineFunction(int32_t line) {
    if (!ValidLine(line))
        return -2;
    return g_io.inputFunction[line];
}

uint64_t GetInputLineFunctionMask(int32_t line) {
    if (!ValidLine(line))
        return 0;
    return FunctionBit(g_io.inputFunction[line]);
}

uint32_t GetTriggerLineMask(int32_t function) {
    if (function < 0 || function >= 64)
        return 0;
    CGlobalLockGuard guard;
    uint32_t mask = 0;
    for (int32_t n = 0; n < g_board.lineCount; ++n)
        if (g_io.inputFunction[n] == function)
            mask |= 1u << n;
    return mask;
}

int32_t SetOutputLineFunction(int32_t channel, int32_t function) {
    if (!ValidChannel(channel) || function >= 64)
        return -2;
    {
        CGlobalLockGuard guard;
        g_io.outputFunction[channel] = function < 0 ? -1 : function;
        g_io.outputMask[channel] = FunctionBit(function);
        RecomputeProductOutputLines();
        // Changes no function bit, but derives the line levels anew with the new mask, writes them
        // and publishes.
        SetOutputFunctions(0, 0, 0, 0);
    }
    // Called after this function's guard is gone, so the listener does not run under the lock
    // taken here.
    if (g_links.productOutputsChanged)
        g_links.productOutputsChanged();
    return 0;
}

int32_t GetOutputLineFunction(int32_t channel) {
    if (!ValidChannel(channel))
        return -2;
    return g_io.outputFunction[channel];
}

int32_t SetLineEdgeTimes(int32_t line, uint16_t riseMs, uint16_t fallMs) {
    if (!ValidLine(line))
        return -2;
    CGlobalLockGuard guard;
    g_io.riseMs[line] = riseMs;
    g_io.fallMs[line] = fallMs;
    return 0;
}

int32_t GetLineEdgeTimes(int32_t line, uint16_t* riseMs, uint16_t* fallMs) {
    if (!ValidLine(line))
        return -2;
    CGlobalLockGuard guard;
    if (riseMs)
        *riseMs = g_io.riseMs[line];
    if (fallMs)
        *fallMs = g_io.fallMs[line];
    return 0;
}

int32_t SetLineFilter(int32_t line, int32_t value) {
    if (!ValidLine(line))
        return -2;
    g_board.setDebounce(line, value);
    CGlobalLockGuard guard;
    g_io.lineFilter[line] = value;
    return 0;
}

int32_t GetLineFilter(int32_t line) {
    if (!ValidLine(line))
        return -2;
    return g_io.lineFilter[line];
}

void SetInputPolarity(uint32_t mask) {
    CGlobalLockGuard guard;
    g_io.inputPolarity = mask;
    g_board.setInputPolarity(mask);
    // An idle hook may sleep up to a second; waking it samples the lines with the new polarity
    // right away.
    WakeDigitalIoClock();
}

void SetOutputPolarity(uint32_t mask) {
    CGlobalLockGuard guard;
    g_io.outputPolarity = mask;
    g_board.setOutputPolarity(mask);
    WriteOutputs();
}

void ForceOutput(int32_t channel, bool force, bool level) {
    if (channel >= g_board.channelCount)
        return;
    CGlobalLockGuard guard;
    // A negative channel means all of them. Lifting the force also clears the forced values, so no
    // old level is left for a later force.
    if (channel < 0) {
        uint32_t all = g_board.channelCount >= 32 ? 0xFFFFFFFF : (1u << g_board.channelCount) - 1;
        g_io.forceMask = force ? all : 0;
        g_io.forcedValues = force && level ? all : 0;
    } else {
        uint32_t bit = 1u << channel;
        g_io.forceMask = force ? g_io.forceMask | bit : g_io.forceMask & ~bit;
        g_io.forcedValues = force && level ? g_io.forcedValues | bit : g_io.forcedValues & ~bit;
    }
    RecomputeProductOutputLines();
    SetOutputFunctions(0, 0, 0, 0);
}

void SetOutputLines(uint32_t set, uint32_t clear) {
    CGlobalLockGuard guard;
    // Lasts for channels without a function; the others are set again from the function word by
    // the next SetOutputFunctions.
    g_io.outputLineStates = static_cast<uint32_t>(ApplyRule(g_io.outputLineStates, set, clear));
    WriteOutputs();
}

uint32_t GetInputLineMask() {
    return g_io.inputLineMask;
}

uint32_t GetProductOutputLines(int32_t output) {
    return output >= 0 && output < 3 ? g_io.productOutputLines[output] : 0;
}

// ---- Functions ----

int32_t SetOutputFunctions(uint32_t setLo, uint32_t setHi, uint32_t clrLo, uint32_t clrHi) {
    uint64_t functions;
    {
        CGlobalLockGuard guard;
        uint64_t set = uint64_t{setHi} << 32 | setLo;
        uint64_t clr = uint64_t{clrHi} << 32 | clrLo;
        g_io.functionState = ApplyRule(g_io.functionState, set, clr);
        functions = g_io.functionState;
        for (int32_t c = 0; c < g_board.channelCount; ++c) {
            // Channels without a function keep their level, so SetOutputLines can control them
            // directly.
            if (g_io.outputMask[c] == 0)
                continue;
            uint32_t bit = 1u << c;
            if (functions & g_io.outputMask[c])
                g_io.outputLineStates |= bit;
            else
                g_io.outputLineStates &= ~bit;
        }
        WriteOutputs();
        Publish();
    }
    // Uses the copy taken under the lock, because the shared word may change once the guard is
    // released.
    if (g_links.outputsChanged)
        g_links.outputsChanged(functions);
    return 0;
}

int32_t ToggleOutputFunctions(uint32_t lo, uint32_t hi) {
    CGlobalLockGuard guard;
    g_io.functionState ^= uint64_t{hi} << 32 | lo;
    for (int32_t c = 0; c < g_board.channelCount; ++c) {
        uint32_t bit = 1u << c;
        if (g_io.functionState & g_io.outputMask[c])
            g_io.outputLineStates |= bit;
        else
            g_io.outputLineStates &= ~bit;
    }
    WriteOutputs();
    return 0;
}

uint64_t GetOutputFunctionState() {
    CGlobalLockGuard guard;
    return g_io.functionState;
}

uint64_t GetDigitalInputFlags() {
    return GetInputFlags(0);
}

void SetProductOutputs(uint32_t bits) {
    // Product outputs 0 to 2 are functions 16 to 18: bits 5 becomes 0x50000. Outputs not named
    // keep their state.
    SetOutputFunctions((bits & 7) << 16, 0, 0, 0);
}

void ClearProductOutputs(uint32_t bits) {
    SetOutputFunctions(0, 0, (bits & 7) << 16, 0);
}

void SetOutputStateProductId(uint16_t id) {
    CGlobalLockGuard guard;
    g_io.record.productAndCounter = (g_io.record.productAndCounter & 0xFFFF0000) | id;
    // The inverted word can never equal the current one, so Publish finds a difference even when
    // the id is the same.
    g_io.record.functions = ~g_io.functionState; // force the publication
    Publish();
}

void PublishOutputEventCounter(uint16_t counter) {
    CGlobalLockGuard guard;
    DioOutputState r = g_io.record;
    // The counter fills the upper half and the product id stays in the lower: counter 0x8001 with
    // id 5 gives 0x80010005.
    g_io.record.productAndCounter = (r.productAndCounter & 0xFFFF) | uint32_t{counter} << 16;
    g_io.record.functions = ~g_io.functionState;
    Publish();
}

DioOutputState GetOutputStateRecord() {
    CGlobalLockGuard guard;
    return g_io.record;
}

// ---- Input-flag sources ----

int32_t RegisterInputFlagSource(OutputStateListener listener) {
    CGlobalLockGuard guard;
    for (int32_t i = 0; i < kMaxInputFlagSources; ++i) {
        if (g_io.sources[i].registered)
            continue;
        g_io.sources[i] = Source{true, 0, 0, listener};
        return i;
    }
    return -1;
}

int32_t SetInputFlags(int32_t source, uint32_t low, uint32_t high) {
    // Source 0 is refused because it belongs to the sampled lines; the next sample would overwrite
    // anything put there.
    if (source <= 0 || source >= kMaxInputFlagSources)
        return -1;
    CGlobalLockGuard guard;
    if (!g_io.sources[source].registered)
        return -1;
    UpdateSourceFlags(source, low, high);
    return 0;
}

uint64_t GetInputFlags(int32_t source) {
    if (source < 0 || source >= kMaxInputFlagSources)
        return 0;
    CGlobalLockGuard guard;
    // Each source sees its own private bits plus the shared ones, so the product id bits of one
    // never mix with another's. The high word is shared entirely.
    uint32_t low = (g_io.sources[source].low & kOwnSourceMask) | g_io.combinedLow;
    return uint64_t{g_io.combinedHigh} << 32 | low;
}

int32_t GetInputChangedEvent() {
    return g_io.inputChangedEvent;
}

int32_t GetOutputChangedEvent() {
    return g_io.outputChangedEvent;
}

// ---- Status ----
// Read under the lock that their writers hold (the poll on the board's clock thread among them).

uint32_t GetInputLineStates() {
    CGlobalLockGuard guard;
    return g_io.debouncedInputs;
}
uint32_t GetRawInputs() {
    CGlobalLockGuard guard;
    return g_io.rawInputs;
}
uint32_t GetInputPolarity() {
    CGlobalLockGuard guard;
    return g_io.inputPolarity;
}
uint32_t GetOutputLineStates() {
    CGlobalLockGuard guard;
    return g_io.outputLineStates;
}
uint32_t GetPhysicalOutputs() {
    CGlobalLockGuard guard;
    return g_io.physicalOutputs;
}
uint32_t GetOutputPolarity() {
    CGlobalLockGuard guard;
    return g_io.outputPolarity;
}
uint32_t GetOutputForceMask() {
    CGlobalLockGuard guard;
    return g_io.forceMask;
}
uint32_t GetForcedOutputValues() {
    CGlobalLockGuard guard;
    return g_io.forcedValues;
}

void SetEncoderSettings(uint32_t a, uint32_t b) {
    CGlobalLockGuard guard;
    g_io.encoderA = a;
    g_io.encoderB = b;
}

void GetEncoderSettings(uint32_t* a, uint32_t* b) {
    CGlobalLockGuard guard;
    if (a)
        *a = g_io.encoderA;
    if (b)
        *b = g_io.encoderB;
}

int32_t ReadBoardEncoder(int32_t count) {
    return g_board.readEncoder(count);
}

// ---- I/O log ----

uint64_t IoLogMicroseconds() {
    timespec ts{};
    // The monotonic clock is unaffected by changes of the wall time, so record times never run
    // backwards.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int32_t CopyIoLogSince(uint64_t fromUs, int32_t max, IoLogRecord* out) {
    if (!out || max <= 0)
        return 0;
    CGlobalLockGuard guard;
    // Adding the size before the modulo keeps the index from going negative: logIndex 0 gives the
    // last slot.
    int32_t newest = (g_io.logIndex + kIoLogSize - 1) % kIoLogSize;
    uint64_t newestTime = g_io.log[newest].timeUs;
    int32_t n = 0;
    for (int32_t k = 0; k < kIoLogSize && n < max; ++k) {
        const IoLogRecord& r = g_io.log[(newest - k + kIoLogSize) % kIoLogSize];
        // Records are walked from newest to oldest, so the first one older than fromUs ends the
        // search. A time above the newest also ends it.
        if (r.timeUs > newestTime || r.timeUs < fromUs)
            break;
        out[n++] = r;
    }
    return n;
}

bool FindIoLogRecord(uint32_t sequence, int32_t max, IoLogRecord* out, int32_t* copied) {
    CGlobalLockGuard guard;
    int32_t newest = (g_io.logIndex + kIoLogSize - 1) % kIoLogSize;
    int32_t n = 0;
    bool found = false;
    for (int32_t k = 0; k < kIoLogSize && n < max && out; ++k) {
        const IoLogRecord& r = g_io.log[(newest - k + kIoLogSize) % kIoLogSize];
        // Copied before the comparison, so the record searched for is the last one in out and
        // counts in copied. If it is not among the newest max records, the result is false, though
        // out is filled.
        out[n++] = r;
        if (r.sequence == sequence) {
            found = true;
            break;
        }
    }
    if (copied)
        *copied = n;
    return found;
}
