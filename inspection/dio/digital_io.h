// Digital I/O: the camera's lines joined to the rest of the system through a
// 64-bit word of input functions and a 64-bit word of output functions.
// Inputs are sampled by the board's clock task and filtered per edge; input
// function 0 is the trigger. Other drivers (fieldbus, register memory) feed
// their own input-flag words as further sources.
#pragma once

#include <cstdint>

constexpr int32_t kMaxDigitalLines = 12;
constexpr int32_t kMaxOutputChannels = 19;
constexpr int32_t kMaxInputFlagSources = 10;
constexpr int32_t kIoLogSize = 1024;
constexpr int32_t kDefaultEdgeTimeMs = 10;
constexpr int32_t kDefaultLineFilter = 30;

// Input-function bits with a meaning inside the system.
enum : uint32_t {
    InTrigger = 1u << 0,
    InProductStrobe = 1u << 1,
    InResultAck = 1u << 3,
    InEncoderTick = 1u << 4,
    InEncoderDirection = 1u << 5,
    InRunModeOff = 1u << 6,
    InExternalTrigger = 1u << 7,
};
// Output-function bits (low word) set by the system.
enum : uint32_t {
    OutTriggerLine = 1u << 0,
    OutProductSelected = 1u << 1,
    OutProductMissing = 1u << 2,
    OutPass = 1u << 3,
    OutFail = 1u << 4,
    OutTimeout = 1u << 5,
    OutRunMode = 1u << 6,
    OutExternalTrigger = 1u << 7,
    OutBusy = 1u << 8,
    OutAcquiring = 1u << 9,
    OutInspecting = 1u << 10,
    OutResultToggle = 1u << 11,
    OutProduct0 = 1u << 16,
};

// The board's I/O port, registered by the board before StartDigitalIo. Without
// one the lines read 0 and writes go nowhere.
struct DigitalIoBoard {
    int32_t lineCount;
    int32_t channelCount;
    void (*init)();
    uint32_t (*readInputs)();
    uint32_t (*writeOutputs)(uint32_t physical);
    void (*setInputPolarity)(uint32_t mask);
    void (*setOutputPolarity)(uint32_t mask);
    int32_t (*setDebounce)(int32_t line, int32_t value);
    int32_t (*readEncoder)(int32_t count);
};
void SetDigitalIoBoard(const DigitalIoBoard& board);

// Published to every input-flag source's listener when it changes.
struct DioOutputState {
    uint64_t functions;
    uint32_t productAndCounter; // low 16 bits: selected product id; high 16: output-event counter
    uint32_t counterMark;       // all ones while the counter's bit 15 is set
};
using OutputStateListener = void (*)(const DioOutputState& record);

struct IoLogRecord {
    uint32_t sequence;
    uint32_t inputs;
    uint32_t outputs;
    uint32_t spare;
    uint64_t timeUs;
    uint64_t inputFlags;
    uint64_t outputFunctions;
};

// Links to modules that sit beside the digital I/O and are optional here.
struct DigitalIoLinks {
    // Acquisition controller: the trigger-inhibit bits and a direct trigger.
    void (*setTriggerStateBits)(uint32_t bits);
    void (*clearTriggerStateBits)(uint32_t bits);
    int32_t (*triggerInspection)(int32_t productFlag);
    // Product store: select the product with this id for inspection; false when none has it.
    bool (*selectProductById)(int32_t id);
    // Product store: the product-output lines changed.
    void (*productOutputsChanged)();
    // EtherNet/IP glue: the output functions changed.
    void (*outputsChanged)(uint64_t functions);
};
void SetDigitalIoLinks(const DigitalIoLinks& links);
const DigitalIoLinks& GetDigitalIoLinks();

// ---- Life cycle ----

int32_t StartDigitalIo();
int32_t InitDigitalIo();
// The clock hook: runs the timed events due at tick and samples the inputs. Returns how many
// milliseconds may pass before it must run again when nothing else happens (at least 1).
int32_t PollDigitalIo(int32_t tick);
// Event counter signalled whenever the clock hook may be needed sooner than it last said: a
// timed event queued, the outputs or the input polarity written (the board's inputs follow them).
int32_t GetDigitalIoClockEvent();
void WakeDigitalIoClock();
int32_t StartDigitalSelection();
void StopDigitalIo(); // polling off (tests and program end)

void SampleInputs(uint32_t levels, int32_t tick);
void EndLineFilter(int32_t tick, int32_t line, int32_t level);

int32_t GetDigitalLineCount();
int32_t GetOutputChannelCount();

// ---- Lines (line or channel outside the board's count: -2) ----

int32_t SetInputLineFunction(int32_t line, int32_t function);
int32_t SetInputLineFunctionMask(int32_t line, uint64_t mask);
int32_t GetInputLineFunction(int32_t line);
uint64_t GetInputLineFunctionMask(int32_t line);
uint32_t GetTriggerLineMask(int32_t function);
int32_t SetOutputLineFunction(int32_t channel, int32_t function);
int32_t GetOutputLineFunction(int32_t channel);
int32_t SetLineEdgeTimes(int32_t line, uint16_t riseMs, uint16_t fallMs);
int32_t GetLineEdgeTimes(int32_t line, uint16_t* riseMs, uint16_t* fallMs);
int32_t SetLineFilter(int32_t line, int32_t value);
int32_t GetLineFilter(int32_t line);
void SetInputPolarity(uint32_t mask);
void SetOutputPolarity(uint32_t mask);
void ForceOutput(int32_t channel, bool force, bool level);
void SetOutputLines(uint32_t set, uint32_t clear);
uint32_t GetInputLineMask();
uint32_t GetProductOutputLines(int32_t output);

// ---- Functions ----

int32_t SetOutputFunctions(uint32_t setLo, uint32_t setHi, uint32_t clrLo, uint32_t clrHi);
int32_t ToggleOutputFunctions(uint32_t lo, uint32_t hi);
uint64_t GetOutputFunctionState();
uint64_t GetDigitalInputFlags();
void SetProductOutputs(uint32_t bits);
void ClearProductOutputs(uint32_t bits);
// The selected product's id in the output-state record.
void SetOutputStateProductId(uint16_t id);
DioOutputState GetOutputStateRecord();
// Publishes the output-event counter in the output-state record.
void PublishOutputEventCounter(uint16_t counter);

// ---- Input-flag sources ----

int32_t RegisterInputFlagSource(OutputStateListener listener);
int32_t SetInputFlags(int32_t source, uint32_t low, uint32_t high);
uint64_t GetInputFlags(int32_t source);
int32_t GetInputChangedEvent();
int32_t GetOutputChangedEvent();

// ---- Status ----

uint32_t GetInputLineStates();
uint32_t GetRawInputs();
uint32_t GetInputPolarity();
uint32_t GetOutputLineStates();
uint32_t GetPhysicalOutputs();
uint32_t GetOutputPolarity();
uint32_t GetOutputForceMask();
uint32_t GetForcedOutputValues();

// ---- Encoder settings (stored and handed to a stub) ----

void SetEncoderSettings(uint32_t a, uint32_t b);
void GetEncoderSettings(uint32_t* a, uint32_t* b);

// ---- I/O log ----

// Newest first; the number copied.
int32_t CopyIoLogSince(uint64_t fromUs, int32_t max, IoLogRecord* out);
// Newest first, ending at the record with that sequence; true when it was found.
bool FindIoLogRecord(uint32_t sequence, int32_t max, IoLogRecord* out, int32_t* copied);
uint64_t IoLogMicroseconds();
