// CThread: base of the long-running server threads. A subclass supplies Run;
// Start hands the object to a KS thread that names itself and calls it.
#pragma once

#include <atomic>
#include <cstdint>

class CThread {
public:
    enum : int { RUNNING = 0, NOT_RUNNING = 2 };

    CThread();
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // The thread's body; its result is the thread's result.
    virtual int Run() = 0;
    virtual void Dispose() {}

    // Starts the thread unless it runs already; the slot or a negative code.
    int Start(uint32_t stackSize, int priority);
    void SetName(const char* text);

    const char* GetName() const { return m_name; }
    bool HasName() const { return m_hasName; }
    int GetSlot() const { return m_slot; }
    int GetRunState() const { return m_runState.load(); }

    static int EntryPoint(void* self);

protected:
    char m_name[32];
    bool m_hasName;
    std::atomic<int> m_slot; // set by Start while the new thread may already read it
    std::atomic<int> m_runState;
};
