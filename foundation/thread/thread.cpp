#include "foundation/thread/thread.h"

#include "foundation/os/ks_os.h"

#include <cstring>

CThread::CThread() : m_name{}, m_hasName(false), m_slot(-1), m_runState(NOT_RUNNING) {}

CThread::~CThread() {
    // Decided under the global lock: the thread marks its end under it too, so
    // a slot that has already been handed to another thread is never deleted.
    KSLock();
    if (m_runState.load() == RUNNING && m_slot >= 0 && KSGetThreadId() != m_slot) {
        KSDeleteThread(m_slot);
        m_runState.store(NOT_RUNNING);
    }
    KSUnlock();
}

int CThread::Start(uint32_t stackSize, int priority) {
    KSLock();
    if (m_runState.load() == RUNNING) {
        int slot = m_slot;
        KSUnlock();
        return slot;
    }
    // Marked running before the thread exists so that a second Start cannot
    // race the new thread's own first step.
    m_runState.store(RUNNING);
    int slot = KSCreateThread(&CThread::EntryPoint, this, stackSize, priority);
    if (slot < 0)
        m_runState.store(NOT_RUNNING);
    else
        m_slot = slot;
    KSUnlock();
    return slot;
}

void CThread::SetName(const char* text) {
    if (!text)
        text = "";
    std::strncpy(m_name, text, sizeof m_name - 1);
    m_name[sizeof m_name - 1] = '\0';
    m_hasName = true;
    // The layer renames only the calling thread; the thread's own first step
    // picks up a name set before it ran.
    if (m_runState.load() == RUNNING && KSGetThreadId() == m_slot)
        KSSetThreadName(m_name);
}

int CThread::EntryPoint(void* self) {
    CThread* t = static_cast<CThread*>(self);
    t->m_runState.store(RUNNING);
    KSSetThreadName(t->m_hasName ? t->m_name : "<CThread>");
    int result = t->Run();
    KSLock();
    t->m_runState.store(NOT_RUNNING);
    KSUnlock();
    return result;
}
