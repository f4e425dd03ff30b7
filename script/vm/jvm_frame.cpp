/*
 * Keeps the operands and locals of running script methods, along with the counts of the objects
 * they refer to. A pushed value brings its count, a typed pop hands it on, and whatever remains is
 * released when the frame is popped or destroyed. The first failed push or pop stays in m_error
 * and answers later pops, so several operands can be popped before one check. Frames are linked
 * from the newest down, and popped ones wait in a spare list.
 */
#include "script/vm/jvm_frame.h"

#include "script/vm/jvm_error.h"
#include "script/vm/jvm_object.h"

#include <new>

// At least one slot is allocated per array, so a method without stack or locals still passes
// IsValid, while its size of 0 keeps that slot out of reach.
CJVMFrame::CJVMFrame(int32_t stackSize, int32_t localCount, int32_t returnIndex, const CJavaMethod* method)
    : m_returnIndex(returnIndex), m_stack(new (std::nothrow) CJVMSlot[stackSize > 0 ? stackSize : 1]),
      m_stackSize(stackSize > 0 ? stackSize : 0),
      m_locals(new (std::nothrow) CJVMSlot[localCount > 0 ? localCount : 1]),
      m_localCount(localCount > 0 ? localCount : 0), m_method(method), m_stackCapacity(m_stackSize),
      m_localCapacity(m_localCount) {}

CJVMFrame::~CJVMFrame() {
    ReleaseHeld();
    delete[] m_stack;
    delete[] m_locals;
}

// Slots keep their pointers here, so the caller must reset them or the counts, or free the arrays;
// a second pass over the same contents would release each object twice.
void CJVMFrame::ReleaseHeld() {
    if (m_locals)
        for (int32_t i = 0; i < m_localCount; ++i)
            if (m_locals[i].tag == JVM_TAG_REFERENCE && m_locals[i].AsReference())
                jObject::Release(m_locals[i].AsReference());
    if (m_stack)
        for (int32_t i = 0; i <= m_top; ++i)
            if (m_stack[i].tag == JVM_TAG_REFERENCE && m_stack[i].AsReference())
                jObject::Release(m_stack[i].AsReference());
}

void CJVMFrame::Reuse(int32_t stackSize, int32_t localCount, int32_t returnIndex, const CJavaMethod* method) {
    ReleaseHeld();
    for (int32_t i = 0; i <= m_top; ++i)
        m_stack[i] = CJVMSlot{};
    m_stackSize = stackSize > 0 ? stackSize : 0;
    m_localCount = localCount > 0 ? localCount : 0;
    // Slots past the new count may keep old pointers. They lie outside m_localCount, so nothing
    // releases them again, and a later Reuse with more locals clears them first.
    for (int32_t i = 0; i < m_localCount; ++i)
        m_locals[i] = CJVMSlot{};
    m_top = -1;
    m_error = 0;
    m_returnIndex = returnIndex;
    m_method = method;
    m_next = nullptr;
}

int CJVMFrame::PopSlot(uint8_t tag, CJVMSlot* out) {
    if (m_error)
        return m_error;
    if (m_top < 0) {
        m_error = JVM_ERR_EMPTY;
        return m_error;
    }
    // The slot is emptied as it is taken, so the object's count is held in one place.
    CJVMSlot slot = m_stack[m_top];
    m_stack[m_top] = CJVMSlot{};
    --m_top;
    if (slot.tag == JVM_TAG_UNINITIALIZED) {
        m_error = JVM_ERR_EMPTY;
    } else if (slot.tag != tag) {
        // The popper takes no count of a value it refuses.
        if (slot.tag == JVM_TAG_REFERENCE && slot.AsReference())
            jObject::Release(slot.AsReference());
        m_error = JVM_ERR_TYPE;
    } else {
        *out = slot;
    }
    return m_error;
}

int CJVMFrame::PopInt(int32_t* value) {
    CJVMSlot s;
    int rc = PopSlot(JVM_TAG_INT32, &s);
    if (rc == 0)
        *value = s.AsInt();
    return rc;
}

int CJVMFrame::PopLong(int64_t* value) {
    CJVMSlot s;
    int rc = PopSlot(JVM_TAG_INT64, &s);
    if (rc == 0)
        *value = s.AsLong();
    return rc;
}

int CJVMFrame::PopFloat(float* value) {
    CJVMSlot s;
    int rc = PopSlot(JVM_TAG_FLOAT32, &s);
    if (rc == 0)
        *value = s.AsFloat();
    return rc;
}

int CJVMFrame::PopDouble(double* value) {
    CJVMSlot s;
    int rc = PopSlot(JVM_TAG_FLOAT64, &s);
    if (rc == 0)
        *value = s.AsDouble();
    return rc;
}

int CJVMFrame::PopNullableReference(jObject** value) {
    CJVMSlot s;
    int rc = PopSlot(JVM_TAG_REFERENCE, &s);
    if (rc == 0)
        *value = s.AsReference();
    return rc;
}

int CJVMFrame::PopReference(jObject** value) {
    CJVMSlot s;
    int rc = PopSlot(JVM_TAG_REFERENCE, &s);
    if (rc != 0)
        return rc;
    // A null reference carries the right tag and passes PopSlot, so it has to be caught here.
    if (!s.AsReference()) {
        m_error = JVM_ERR_NULL;
        return m_error;
    }
    *value = s.AsReference();
    return 0;
}

int CJVMFrame::Push(const CJVMSlot& slot) {
    // With m_stackSize 2 and m_top 1 the next index would be 2, so the push is refused.
    if (m_top + 1 >= m_stackSize) {
        // The value's count is not taken by a full stack.
        if (slot.tag == JVM_TAG_REFERENCE && slot.AsReference())
            jObject::Release(slot.AsReference());
        if (!m_error)
            m_error = JVM_ERR_INDEX;
        return JVM_ERR_INDEX;
    }
    m_stack[++m_top] = slot;
    return 0;
}

int CJVMFrame::SetLocal(int32_t index, const CJVMSlot& slot) {
    // Unlike in Push, a refusal leaves the count with the caller and m_error untouched.
    if (index < 0 || index >= m_localCount)
        return JVM_ERR_INDEX;
    m_locals[index] = slot;
    return 0;
}

namespace {
constexpr int32_t kMaxSpareFrames = 16;
// Calls nested deeper than this fail as a frame without memory would: a runaway recursion
// ends its run instead of taking the camera's memory.
constexpr int32_t kMaxFrames = 10000;
} // namespace

int CJVMFrameStack::Push(int32_t stackSize, int32_t localCount, int32_t returnIndex,
                         const CJavaMethod* method) {
    if (m_count >= kMaxFrames)
        return JVM_ERR_NO_MEMORY;
    CJVMFrame* frame = nullptr;
    // Takes the first spare frame that is large enough. It is unlinked before Reuse, which nulls
    // m_next and would otherwise lose the rest of the list.
    for (CJVMFrame** link = &m_spare; *link; link = &(*link)->m_next) {
        if ((*link)->Fits(stackSize, localCount)) {
            frame = *link;
            *link = frame->m_next;
            --m_spareCount;
            frame->Reuse(stackSize, localCount, returnIndex, method);
            break;
        }
    }
    if (!frame) {
        frame = new (std::nothrow) CJVMFrame(stackSize, localCount, returnIndex, method);
        if (!frame)
            return JVM_ERR_NO_MEMORY;
        if (!frame->IsValid()) {
            delete frame;
            return JVM_ERR_NO_MEMORY;
        }
    }
    frame->m_next = m_top;
    m_top = frame;
    ++m_count;
    return 0;
}

int CJVMFrameStack::Pop() {
    if (!m_top)
        return JVM_ERR_REJECTED;
    CJVMFrame* frame = m_top;
    m_top = frame->m_next;
    --m_count;
    // Reuse with sizes of 0 leaves the capacities alone, so Fits still sees the full storage on
    // the next call.
    if (m_spareCount < kMaxSpareFrames) {
        // What it holds is released now, as a destroyed frame would.
        frame->Reuse(0, 0, 0, nullptr);
        frame->m_next = m_spare;
        m_spare = frame;
        ++m_spareCount;
    } else {
        delete frame;
    }
    return 0;
}

void CJVMFrameStack::PopAll() {
    while (Pop() == 0) {
    }
}

CJVMFrameStack::~CJVMFrameStack() {
    PopAll();
    // This comes last because PopAll itself moves frames into the spare list.
    while (m_spare) {
        CJVMFrame* frame = m_spare;
        m_spare = frame->m_next;
        delete frame;
    }
}
