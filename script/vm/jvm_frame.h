// Method frames: an operand stack and locals of fixed capacity, typed pops with a sticky
// error, and the stack of frames of one run.
#pragma once

#include "script/vm/jvm_slot.h"

#include <cstdint>

class jObject;
struct CJavaMethod;

class CJVMFrame {
public:
    CJVMFrame(int32_t stackSize, int32_t localCount, int32_t returnIndex, const CJavaMethod* method);
    ~CJVMFrame();
    CJVMFrame(const CJVMFrame&) = delete;
    CJVMFrame& operator=(const CJVMFrame&) = delete;
    bool IsValid() const { return m_stack && m_locals; }
    // Whether the frame's storage holds a method of these sizes.
    bool Fits(int32_t stackSize, int32_t localCount) const {
        return stackSize <= m_stackCapacity && localCount <= m_localCapacity;
    }
    // Releases what the frame holds and makes it a fresh frame of the given sizes (which fit).
    void Reuse(int32_t stackSize, int32_t localCount, int32_t returnIndex, const CJavaMethod* method);

    // Each pop answers the sticky error first; a failure lowers the top all the same and
    // becomes the sticky error.
    int PopInt(int32_t* value);
    int PopLong(int64_t* value);
    int PopFloat(float* value);
    int PopDouble(double* value);
    int PopReference(jObject** value);
    int PopNullableReference(jObject** value);

    // Pushes past the capacity are refused with -22, which also becomes the sticky error.
    int Push(const CJVMSlot& slot);
    int PushInt(int32_t v) { return Push(CJVMSlot::Int(v)); }
    int PushLong(int64_t v) { return Push(CJVMSlot::Long(v)); }
    int PushFloat(float v) { return Push(CJVMSlot::Float(v)); }
    int PushDouble(double v) { return Push(CJVMSlot::Double(v)); }
    // Hands the caller's count of the object to the stack.
    int PushReference(jObject* object) { return Push(CJVMSlot::Reference(object)); }
    // 255 for true: the value scripts compare against.
    int PushBoolean(bool flag) { return PushInt(flag ? 255 : 0); }
    // A local outside the frame is refused with -22.
    int SetLocal(int32_t index, const CJVMSlot& slot);

    CJVMFrame* m_next = nullptr;
    int32_t m_returnIndex;
    CJVMSlot* m_stack;
    int32_t m_stackSize;
    int32_t m_top = -1;
    int m_error = 0;
    CJVMSlot* m_locals;
    int32_t m_localCount;
    const CJavaMethod* m_method;
    int32_t m_stackCapacity;
    int32_t m_localCapacity;

private:
    void ReleaseHeld();
    int PopSlot(uint8_t tag, CJVMSlot* out);
};

class CJVMFrameStack {
public:
    CJVMFrameStack() = default;
    ~CJVMFrameStack();
    CJVMFrameStack(const CJVMFrameStack&) = delete;
    CJVMFrameStack& operator=(const CJVMFrameStack&) = delete;

    // 0, or -25 when memory runs out.
    int Push(int32_t stackSize, int32_t localCount, int32_t returnIndex, const CJavaMethod* method);
    // 0, or -1 when there is no frame.
    int Pop();
    void PopAll();
    CJVMFrame* Top() const { return m_top; }
    int32_t Count() const { return m_count; }

private:
    CJVMFrame* m_top = nullptr;
    int32_t m_count = 0;
    // Popped frames kept for the next calls, so a call allocates nothing once the run warmed up.
    CJVMFrame* m_spare = nullptr;
    int32_t m_spareCount = 0;
};
