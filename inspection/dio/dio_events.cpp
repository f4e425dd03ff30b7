/*
 * Runs work at a later millisecond tick or encoder count. Nodes come from free-list pools, or from
 * the heap for changes at a count, get a due value and are linked into the time queue or the
 * encoder queue. Once due, a node is unlinked, fired and recycled into its pool, and an output
 * event may queue the second half of a pulse from its own Fire. Queues, pools, event counter and
 * changes to the encoder state share the global lock. Fire runs with that lock held and calls
 * functions that take it again, so it must be re-entrant.
 */
#include "inspection/dio/dio_events.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "inspection/dio/digital_io.h"
#include "inspection/dio/dio_internal.h"

#include <atomic>
#include <new>

namespace {

// Farthest a change may be queued ahead: milliseconds for the time queue, counts for the encoder
// queue.
constexpr int32_t kMaxOutputDelay = 10000;
constexpr int32_t kFilterEvents = 12;

// A free list of one node type.
template <class T> class CEventPool {
public:
    CEventPool() = default;
    // Deletes only the nodes lying free here; a node still queued belongs to its queue, whose
    // destructor discards it.
    ~CEventPool() {
        while (m_head) {
            CEventNode* n = m_head;
            m_head = n->next;
            delete n;
        }
    }
    CEventPool(const CEventPool&) = delete;
    CEventPool& operator=(const CEventPool&) = delete;

    // The cast holds because only T nodes enter through Put. Apart from next, a node keeps the
    // values of its last use, so the taker must set them.
    T* Take() {
        CGlobalLockGuard guard;
        T* n = static_cast<T*>(m_head);
        if (!n)
            return nullptr;
        m_head = n->next;
        n->next = nullptr;
        --m_free;
        return n;
    }
    void Put(T* node) {
        CGlobalLockGuard guard;
        node->next = m_head;
        m_head = node;
        ++m_free;
    }
    int32_t Create(int32_t n) {
        int32_t made = 0;
        for (; made < n; ++made) {
            T* node = new (std::nothrow) T;
            if (!node)
                break;
            Put(node);
        }
        return made;
    }
    int32_t Free() const { return m_free; }

private:
    CEventNode* m_head = nullptr;
    int32_t m_free = 0;
};

CEventPool<CDigitalOutputEvent> g_outputPool;
CEventPool<CDigitalInputDebounce> g_filterPool;
CEventPool<CTriggerEvent> g_triggerPool;
CEventQueue g_timeQueue;
CEventQueue g_encoderQueue;
uint16_t g_eventCounter; // under the global lock
// Changed only under the global lock; atomic so that a software count, which only the clock advances,
// is read without it: every image time stamp reads it, from several threads.
std::atomic<int32_t> g_encoderMode{EncoderSoftware};
std::atomic<int32_t> g_encoderCount{0};

void Reply(TMState* session) {
    if (session && session->reply)
        MsgStreamSendReply(session->reply, session->peer ? session->peer : session->port, 2000);
}

void PrintLine(TMState* session, const char* text, int32_t value) {
    if (!session || !session->reply)
        return;
    MsgStreamReset(session->reply);
    StreamWriteString(session->reply, text);
    StreamWriteInt(session->reply, value);
    Reply(session);
}

// A mode outside this range counts as software, where only CountSoftwareEncoderTick and a reset
// move the count.
bool IsHardwareMode(int32_t mode) {
    return mode >= EncoderLine0 && mode <= EncoderQuadrature;
}

} // namespace

// ---- Nodes ----

void CEventNode::Print(TMState* session) {
    PrintLine(session, "Generic Event, Time = ", due);
}

void CTriggerEvent::Print(TMState* session) {
    PrintLine(session, "Trigger Event, Time = ", due);
}

void CTriggerEvent::Recycle() {
    g_triggerPool.Put(this);
}

int32_t CTriggerEvent::Fire(int32_t) {
    // A delayed trigger always counts as a product trigger.
    const DigitalIoLinks& links = GetDigitalIoLinks();
    return links.triggerInspection ? links.triggerInspection(1) : -1;
}

void CDigitalInputDebounce::Print(TMState* session) {
    if (!session || !session->reply)
        return;
    MsgStreamReset(session->reply);
    StreamWriteString(session->reply, "Digital Input Debounce, Time = ");
    StreamWriteInt(session->reply, due);
    StreamWriteString(session->reply, ", Bit = ");
    StreamWriteUChar(session->reply, static_cast<unsigned char>(line));
    StreamWriteString(session->reply, ", State = ");
    StreamWriteUChar(session->reply, static_cast<unsigned char>(level));
    Reply(session);
}

void CDigitalInputDebounce::Recycle() {
    g_filterPool.Put(this);
}

int32_t CDigitalInputDebounce::Fire(int32_t now) {
    EndLineFilter(now, line, level);
    return 0;
}

void CDigitalOutputEvent::Print(TMState* session) {
    if (!session || !session->reply)
        return;
    MsgStreamReset(session->reply);
    StreamWriteString(session->reply, "Digital Output Event, Time = ");
    StreamWriteInt(session->reply, due);
    StreamWriteString(session->reply, ", SetBits = ");
    StreamWriteUInt64(session->reply, setMask);
    StreamWriteString(session->reply, ", ClearBits = ");
    StreamWriteUInt64(session->reply, clearMask);
    Reply(session);
}

void CDigitalOutputEvent::Recycle() {
    g_outputPool.Put(this);
}

// Makes the first change, then for a pulse schedules the second relative to the moment of firing,
// not to due. A PulseByTime node run from the time queue at tick 1000 with delay 50 queues its
// second masks for 1050. If the second change cannot be queued the result is -2, with the first
// already made.
int32_t CDigitalOutputEvent::Fire(int32_t now) {
    if (counted) {
        uint16_t counter;
        {
            // One lock covers toggle and counter, so no other counted event gets between them. The
            // 16-bit counter goes from 65535 back to 0.
            CGlobalLockGuard guard;
            ToggleOutputFunctions(OutResultToggle, 0);
            counter = ++g_eventCounter;
        }
        PublishOutputEventCounter(counter);
    }
    SetOutputFunctions(static_cast<uint32_t>(setMask), static_cast<uint32_t>(setMask >> 32),
                       static_cast<uint32_t>(clearMask), static_cast<uint32_t>(clearMask >> 32));
    if (kind == PulseByTime)
        return SetOutputFunctionsAt(static_cast<uint32_t>(secondSetMask),
                                    static_cast<uint32_t>(secondSetMask >> 32),
                                    static_cast<uint32_t>(secondClearMask),
                                    static_cast<uint32_t>(secondClearMask >> 32), TickAdd(now, delay));
    if (kind == PulseByCount) {
        // This node returns to its pool after Fire, so the second change needs a node of its own,
        // taken while this one is still out.
        CDigitalOutputEvent* e = TakeOutputEvent();
        if (!e)
            return -2;
        e->kind = Plain;
        e->setMask = secondSetMask;
        e->clearMask = secondClearMask;
        // The count is read afresh because now can be a millisecond tick.
        e->due = TickAdd(ReadEncoderCounter(), delay);
        QueueOutputEventByCount(e);
    }
    return 0;
}

// ---- Queue ----

CEventQueue::~CEventQueue() {
    while (m_head) {
        CEventNode* n = m_head;
        m_head = n->next;
        n->Discard();
    }
}

// Keeps the list sorted by due. The caller gives up the node, which may fire and be recycled once
// the lock is free. With 10, 20 and 30 queued, a new 30 goes behind the old one by the tail test,
// while a new 20 goes in front of the old one by the walk.
void CEventQueue::Insert(CEventNode* node) {
    // The clock hook sleeps until the head of the time queue is due: a new node may be earlier.
    if (this == &g_timeQueue)
        WakeDigitalIoClock();
    node->next = nullptr;
    if (!m_head) {
        m_head = m_tail = node;
        return;
    }
    if (TickDiff(node->due, m_tail->due) >= 0) {
        m_tail->next = node;
        m_tail = node;
        return;
    }
    if (TickDiff(node->due, m_head->due) <= 0) {
        node->next = m_head;
        m_head = node;
        return;
    }
    // Before the first node that is due at the same time or later.
    CEventNode* prev = m_head;
    while (prev->next && TickDiff(prev->next->due, node->due) < 0)
        prev = prev->next;
    node->next = prev->next;
    prev->next = node;
    if (!node->next)
        m_tail = node;
}

// The head is unlinked before Fire, which may insert into this same queue, and recycled only
// afterwards, because Fire still reads its fields. The head is looked at anew each time, so a node
// added by Fire that is already due runs in the same call. At now 100, nodes due at 95 and 100
// fire and one due at 101 stays.
void CEventQueue::RunDue(int32_t now) {
    while (m_head && TickDiff(m_head->due, now) <= 0) {
        CEventNode* n = m_head;
        m_head = n->next;
        if (!m_head)
            m_tail = nullptr;
        n->next = nullptr;
        n->Fire(now);
        n->Recycle();
    }
}

// Only unlinks: the node is neither fired nor recycled, so the caller owns it afterwards.
bool CEventQueue::Remove(CEventNode* node) {
    CEventNode* prev = nullptr;
    for (CEventNode* n = m_head; n; prev = n, n = n->next) {
        if (n != node)
            continue;
        if (prev)
            prev->next = n->next;
        else
            m_head = n->next;
        if (m_tail == n)
            m_tail = prev;
        n->next = nullptr;
        return true;
    }
    return false;
}

CEventQueue& GetTimeQueue() {
    return g_timeQueue;
}

CEventQueue& GetEncoderQueue() {
    return g_encoderQueue;
}

// ---- Pools ----

int32_t CreateOutputEvents(int32_t n) {
    return g_outputPool.Create(n);
}

int32_t CreateFilterEvents() {
    return g_filterPool.Create(kFilterEvents);
}

int32_t CreateTriggerEvents(int32_t n) {
    return g_triggerPool.Create(n);
}

// Clears what an earlier use left behind, or an old pulse or counted mark would take effect again.
// due is not cleared and must be set before queueing.
CDigitalOutputEvent* TakeOutputEvent() {
    CDigitalOutputEvent* e = g_outputPool.Take();
    if (e) {
        e->counted = 0;
        e->kind = CDigitalOutputEvent::Plain;
        e->delay = 0;
        e->setMask = e->secondSetMask = e->clearMask = e->secondClearMask = 0;
    }
    return e;
}

CDigitalInputDebounce* TakeFilterEvent() {
    return g_filterPool.Take();
}

CTriggerEvent* TakeTriggerEvent() {
    return g_triggerPool.Take();
}

int32_t GetFreeOutputEvents() {
    return g_outputPool.Free();
}

int32_t GetFreeFilterEvents() {
    return g_filterPool.Free();
}

int32_t GetFreeTriggerEvents() {
    return g_triggerPool.Free();
}

void PrintEventPools(TMState* session) {
    PrintLine(session, "Digital Output Event, Free Events = ", GetFreeOutputEvents());
    PrintLine(session, "Digital Input Debounce, Free Events = ", GetFreeFilterEvents());
    PrintLine(session, "Trigger Event, Free Events = ", GetFreeTriggerEvents());
}

// ---- Queueing ----

void QueueTimeEvent(CEventNode* node) {
    CGlobalLockGuard guard;
    g_timeQueue.Insert(node);
}

void QueueEncoderEvent(CEventNode* node) {
    CGlobalLockGuard guard;
    g_encoderQueue.Insert(node);
}

void RunDueEvents(CEventQueue& queue, int32_t now) {
    CGlobalLockGuard guard;
    queue.RunDue(now);
}

// A node due now or overdue fires on the caller's thread before this returns. Either way the
// caller must not use the node afterwards.
void QueueOutputEventByTime(CEventNode* node) {
    CGlobalLockGuard guard;
    int32_t tick = KSGetTicks();
    if (TickDiff(node->due, tick) > 0) {
        g_timeQueue.Insert(node);
        return;
    }
    node->Fire(tick);
    node->Recycle();
}

void QueueOutputEventByCount(CEventNode* node) {
    CGlobalLockGuard guard;
    if (TickDiff(node->due, ReadEncoderCounter()) > 0) {
        g_encoderQueue.Insert(node);
        // A hardware count can pass due between the comparison and the insert, and no software
        // tick would then run the queue. This check may fire and recycle the node just inserted.
        if (IsHardwareMode(g_encoderMode))
            ProcessEncoderQueue();
        return;
    }
    node->Fire(KSGetTicks());
    node->Recycle();
}

// At tick 5000, a change due at 5000 is made at once, one due at 15000 is queued and one due at
// 15001 gives -2.
int32_t SetOutputFunctionsAt(uint32_t setLo, uint32_t setHi, uint32_t clrLo, uint32_t clrHi,
                             int32_t dueTick) {
    CGlobalLockGuard guard;
    int32_t ahead = TickDiff(dueTick, KSGetTicks());
    if (ahead <= 0)
        return SetOutputFunctions(setLo, setHi, clrLo, clrHi);
    if (ahead > kMaxOutputDelay)
        return -2;
    CDigitalOutputEvent* e = TakeOutputEvent();
    if (!e)
        return -2;
    // Widened to 64 bits before the shift, since shifting a 32-bit value by 32 is undefined.
    e->setMask = uint64_t{setHi} << 32 | setLo;
    e->clearMask = uint64_t{clrHi} << 32 | clrLo;
    e->due = dueTick;
    g_timeQueue.Insert(e);
    return 0;
}

int32_t SetOutputFunctionsAtCount(uint32_t setLo, uint32_t setHi, uint32_t clrLo, uint32_t clrHi,
                                  int32_t dueCount) {
    CGlobalLockGuard guard;
    int32_t ahead = TickDiff(dueCount, ReadEncoderCounter());
    if (ahead <= 0)
        return SetOutputFunctions(setLo, setHi, clrLo, clrHi);
    if (ahead > kMaxOutputDelay)
        return -2;
    // A node of its own, which joins the output pool once it has fired.
    CDigitalOutputEvent* e = new (std::nothrow) CDigitalOutputEvent;
    if (!e)
        return -2;
    e->setMask = uint64_t{setHi} << 32 | setLo;
    e->clearMask = uint64_t{clrHi} << 32 | clrLo;
    e->due = dueCount;
    QueueOutputEventByCount(e);
    return 0;
}

uint16_t GetOutputEventCounter() {
    CGlobalLockGuard guard;
    return g_eventCounter;
}

// ---- Encoder ----

void ResetEncoderCount() {
    CGlobalLockGuard guard;
    g_encoderCount = 0;
}

void SetEncoderModeQuiet(int32_t mode) {
    CGlobalLockGuard guard;
    g_encoderMode = mode;
}

int32_t SetEncoderMode(int32_t mode) {
    CGlobalLockGuard guard;
    // Read under the old mode, so that a hardware count is stored before the switch and software
    // counting goes on from it.
    ReadEncoderCounter();
    int32_t line0 = GetInputLineFunction(0);
    int32_t line1 = GetInputLineFunction(1);
    g_encoderMode = mode;
    if (mode == EncoderLine0 || mode == EncoderLine0Alt) {
        SetInputLineFunction(0, 4);
        SetInputLineFunction(1, line1);
    } else if (mode == EncoderQuadrature) {
        SetInputLineFunction(0, 4);
        SetInputLineFunction(1, 5);
    } else {
        // The lines keep their functions and are inputs again.
        SetInputLineFunction(0, line0);
        SetInputLineFunction(1, line1);
    }
    if (IsHardwareMode(mode))
        ProcessEncoderQueue();
    return 0;
}

int32_t GetEncoderMode() {
    return g_encoderMode;
}

bool IsHardwareEncoderMode() {
    return IsHardwareMode(g_encoderMode);
}

// In software mode the stored count is returned without the lock. Otherwise the board is read and
// the result stored under the lock, where the mode is tested again because it may have changed
// while this thread waited.
int32_t ReadEncoderCounter() {
    if (!IsHardwareMode(g_encoderMode.load()))
        return g_encoderCount.load();
    CGlobalLockGuard guard;
    if (IsHardwareMode(g_encoderMode))
        g_encoderCount = ReadBoardEncoder(g_encoderCount);
    return g_encoderCount;
}

// A hardware count can move on while events fire, so it is read again after each run, until the
// queue is empty or its head lies ahead of the count.
void ProcessEncoderQueue() {
    CGlobalLockGuard guard;
    do {
        g_encoderQueue.RunDue(ReadEncoderCounter());
    } while (!g_encoderQueue.IsEmpty() && TickDiff(g_encoderQueue.Head()->due, ReadEncoderCounter()) <= 0);
}

// Has no effect in a hardware mode, where the count comes from the board. The count wraps from
// 2147483647 to the lowest negative value, which the signed differences in the queue allow for.
void CountSoftwareEncoderTick() {
    CGlobalLockGuard guard;
    if (IsHardwareMode(g_encoderMode))
        return;
    g_encoderCount = TickAdd(g_encoderCount, 1);
    g_encoderQueue.RunDue(g_encoderCount);
}
