// Timed work of the digital I/O: pooled event nodes in a millisecond queue and
// an encoder-count queue. The pools are filled once at start-up so that the
// trigger-to-output path allocates nothing.
#pragma once

#include <cstdint>

struct TMState;

// a - b for ticks, counts and sequence numbers: wraps, so order survives overflow.
constexpr int32_t TickDiff(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t TickAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

class CEventNode {
public:
    virtual ~CEventNode() = default;
    virtual void Print(TMState* session);
    // Returns the node to its pool.
    virtual void Recycle() {}
    virtual int32_t Fire(int32_t now) {
        (void)now;
        return 0;
    }
    // A queue that ends with nodes still on it hands them here.
    virtual void Discard() { delete this; }

    CEventNode* next = nullptr;
    int32_t due = 0; // millisecond tick or encoder count
};

class CTriggerEvent : public CEventNode {
public:
    void Print(TMState* session) override;
    void Recycle() override;
    int32_t Fire(int32_t now) override;
};

class CDigitalInputDebounce : public CEventNode {
public:
    void Print(TMState* session) override;
    void Recycle() override;
    int32_t Fire(int32_t now) override;

    int32_t line = 0;
    int32_t level = 0;
};

class CDigitalOutputEvent : public CEventNode {
public:
    enum : int32_t { Plain = 0, PulseByTime = 1, PulseByCount = 2 };

    void Print(TMState* session) override;
    void Recycle() override;
    int32_t Fire(int32_t now) override;

    int32_t kind = Plain;
    int32_t delay = 0;
    uint64_t setMask = 0;
    uint64_t secondSetMask = 0;
    uint64_t clearMask = 0;
    uint64_t secondClearMask = 0;
    uint8_t counted = 0; // the result outputs of an inspection
};

// A queue sorted by due value; due values compare by signed difference so
// the order survives wrap-around of the tick and the count.
class CEventQueue {
public:
    CEventQueue() = default;
    ~CEventQueue();
    CEventQueue(const CEventQueue&) = delete;
    CEventQueue& operator=(const CEventQueue&) = delete;

    void Insert(CEventNode* node);
    // Fires and recycles every node whose due - now <= 0, head first.
    void RunDue(int32_t now);
    // Unlinks a queued node; false when it is not queued here.
    bool Remove(CEventNode* node);
    CEventNode* Head() const { return m_head; }
    bool IsEmpty() const { return m_head == nullptr; }

private:
    CEventNode* m_head = nullptr;
    CEventNode* m_tail = nullptr;
};

CEventQueue& GetTimeQueue();
CEventQueue& GetEncoderQueue();

// Fill the pools; each stops at the first failed allocation. The number of nodes added.
int32_t CreateOutputEvents(int32_t n);
int32_t CreateFilterEvents();
int32_t CreateTriggerEvents(int32_t n);

// Null when the pool is empty.
CDigitalOutputEvent* TakeOutputEvent();
CDigitalInputDebounce* TakeFilterEvent();
CTriggerEvent* TakeTriggerEvent();

int32_t GetFreeOutputEvents();
int32_t GetFreeFilterEvents();
int32_t GetFreeTriggerEvents();
// The pool status lines, one reply each.
void PrintEventPools(TMState* session);

void QueueTimeEvent(CEventNode* node);
void QueueEncoderEvent(CEventNode* node);
void RunDueEvents(CEventQueue& queue, int32_t now);

// Queue when still ahead, else fire and recycle at once (both under the global lock).
void QueueOutputEventByTime(CEventNode* node);
void QueueOutputEventByCount(CEventNode* node);

// Output changes at a later tick or count, at most 10000 ahead. 0 queued or the
// immediate change's result; -2 too far ahead or no free event.
int32_t SetOutputFunctionsAt(uint32_t setLo, uint32_t setHi, uint32_t clrLo, uint32_t clrHi, int32_t dueTick);
int32_t SetOutputFunctionsAtCount(uint32_t setLo, uint32_t setHi, uint32_t clrLo, uint32_t clrHi,
                                  int32_t dueCount);

// The 16-bit counter of counted output events.
uint16_t GetOutputEventCounter();

// ---- Encoder ----

enum : int32_t { EncoderSoftware = 0, EncoderLine0 = 1, EncoderLine0Alt = 2, EncoderQuadrature = 3 };

int32_t SetEncoderMode(int32_t mode);
int32_t GetEncoderMode();
bool IsHardwareEncoderMode();
// The encoder count (the imaging layer reaches it as ReadEncoderCount through its services).
int32_t ReadEncoderCounter();
void ProcessEncoderQueue();
// One software encoder tick (input function 4 rising in mode 0).
void CountSoftwareEncoderTick();
