/*
 * Sets up a script run and moves it between methods. One of the Prepare calls picks the entry
 * method and deadline, ResolveEntry then pushes its frame, and PushArguments fills that frame's
 * first local. CallMethod and ReturnFromMethod switch m_method, m_code and m_index together with
 * the top frame. m_code points into the program's own method data, so the class must not be
 * cleared or parsed again during a run.
 */
#include "script/vm/jvm_runtime.h"

#include "foundation/os/ks_os.h"
#include "inspection/sensor/inspection_context.h"
#include "script/lib/jstring.h"
#include "script/vm/interpreter.h"
#include "script/vm/java_class.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_object.h"
#include "script/vm/jvm_program.h"

#include <new>

namespace {

JvmNamedObjectFinder g_sensorFinder = nullptr;
JvmNamedObjectFinder g_productFinder = nullptr;

} // namespace

void SetJvmNamedSensorFinder(JvmNamedObjectFinder finder) {
    g_sensorFinder = finder;
}
void SetJvmNamedProductFinder(JvmNamedObjectFinder finder) {
    g_productFinder = finder;
}
JvmNamedObjectFinder GetJvmNamedSensorFinder() {
    return g_sensorFinder;
}
JvmNamedObjectFinder GetJvmNamedProductFinder() {
    return g_productFinder;
}

bool CJVMRunTime::CJvmAlarm::IsExpired() {
    if (!armed)
        return false;
    // Expiry is kept once seen, and the clock is no longer read. A deadline equal to the current
    // tick already counts as expired.
    if (!expired)
        expired = deadline - KSGetTicks() <= 0;
    return expired;
}

int32_t CJVMRunTime::CJvmAlarm::GetRemainingMs() {
    // Negative once the deadline has passed; whether the alarm is armed is not considered.
    return deadline - KSGetTicks();
}

void CJVMRunTime::PrepareSensor(CJVM* program, CSensor* sensor, CInspectionContext* context,
                                CSensorOutput* output) {
    m_program = program;
    m_background = false;
    m_sensor = sensor;
    m_context = context;
    m_output = output;
    m_runKind = context ? context->runKind : 0;
    // The deadline stays inside the context, which must therefore outlive the run.
    m_deadline = context ? &context->deadlines1 : nullptr;
    m_entry = program ? program->FindEntryMethod(false) : nullptr;
}

void CJVMRunTime::PrepareBackground(CJVM* program, int32_t number, int32_t limitMs, CZorOStream* output) {
    m_program = program;
    m_background = true;
    m_scriptNumber = number;
    m_stream = output;
    // A limit of 0 means no deadline; a limit of 500 at tick 10000 arms the alarm for 10500.
    if (limitMs != 0) {
        m_ownDeadline.Arm(KSGetTicks() + limitMs);
        m_deadline = &m_ownDeadline;
    } else {
        m_deadline = nullptr;
    }
    m_entry = program ? program->FindEntryMethod(true) : nullptr;
}

CImageDraw* CJVMRunTime::GetImage() const {
    return m_background || !m_context ? nullptr : m_context->imageManager;
}

int CJVMRunTime::MarkingsEnabled() const {
    return GetImage() ? 1 : 0;
}

int CJVMRunTime::ResolveEntry() {
    m_index = 0;
    m_failOnFailingReference = true;
    m_stop.store(0);
    // A held stop is applied after the reset, so it also ends a run that is just starting.
    if (m_stopHeld.load())
        m_stop.store(1);
    if (!m_entry)
        return JVM_ERR_MISSING; // UnsatisfiedLinkError: Did not find startup method!
    if (int rc = m_frames.Push(m_entry->stackSize, m_entry->localCount, 0, m_entry); rc != 0)
        return JVM_ERR_NO_MEMORY;
    m_method = m_entry;
    m_code = m_entry->code.data();
    m_codeCount = static_cast<int32_t>(m_entry->code.size());
    return 0;
}

int CJVMRunTime::PushArguments(const char* const* arguments, int argumentCount) {
    if (argumentCount < 0)
        argumentCount = 0;
    jArray* array = jArray::Create(JARRAY_REFERENCE, argumentCount);
    if (!array)
        return JVM_ERR_NO_MEMORY;
    for (int i = 0; i < argumentCount; ++i) {
        jString* s = new (std::nothrow) jString(arguments[i] ? arguments[i] : "");
        if (!s) {
            // Strings stored so far are released with the array; the remaining elements are still
            // null.
            jObject::Release(array);
            return JVM_ERR_NO_MEMORY;
        }
        array->References()[i] = s;
    }
    if (m_frames.Top()->SetLocal(0, CJVMSlot::Reference(array)) != 0) {
        jObject::Release(array);
        return JVM_ERR_INDEX;
    }
    return 0;
}

int CJVMRunTime::CallMethod(const CJavaMethod* callee) {
    CJVMFrame* caller = m_frames.Top();
    const int n = callee->parameterCount;
    // Checked before the push, so a refused call leaves the caller's operands in place.
    if (n < 0 || caller->m_top + 1 < n || n > callee->localCount)
        return JVM_ERR_INDEX;
    if (m_frames.Push(callee->stackSize, callee->localCount, m_index, callee) != 0)
        return JVM_ERR_NO_MEMORY;
    CJVMFrame* frame = m_frames.Top();
    // Parameters move whole, counts included: the topmost slot is the last parameter.
    for (int k = n - 1; k >= 0; --k) {
        // With two parameters and caller stack a, b, c, c goes to local 1 and b to local 0,
        // leaving a on the stack.
        frame->m_locals[k] = caller->m_stack[caller->m_top];
        caller->m_stack[caller->m_top--] = CJVMSlot{};
    }
    m_method = callee;
    m_code = callee->code.data();
    m_codeCount = static_cast<int32_t>(callee->code.size());
    // One before the first instruction, so that the step after the call lands on 0. The saved
    // return index is the call's own, and the same step moves past it.
    m_index = -1;
    return 0;
}

int CJVMRunTime::ReturnFromMethod() {
    if (m_method == m_entry)
        return JVM_END;
    CJVMFrame* frame = m_frames.Top();
    if (!frame || !frame->m_next)
        return JVM_ERR_INDEX;
    // Read before Pop, which resets the frame. Pop also releases what the frame still holds, so a
    // result must be taken off it beforehand.
    m_index = frame->m_returnIndex;
    m_frames.Pop();
    m_method = m_frames.Top()->m_method;
    m_code = m_method->code.data();
    m_codeCount = static_cast<int32_t>(m_method->code.size());
    return 0;
}
