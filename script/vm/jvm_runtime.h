// One run of a script program: the bindings of a sensor or background run, the frames, the
// instruction loop with its stop flag and deadline, and what natives may ask of the run.
#pragma once

#include "foundation/alarm/alarm.h"
#include "script/vm/jvm_frame.h"

#include <atomic>
#include <cstdint>
#include <memory>

class CJVM;
class CSensor;
class CSensorOutput;
class CInspectionContext;
class CZorOStream;
class CImageDraw;
class CJVMByteCode;
struct CJavaMethod;

class CJVMRunTime {
public:
    // The script's own deadline on the millisecond tick; the expired answer latches, and a
    // pause of an alarm list does not move it.
    class CJvmAlarm : public CAlarm {
    public:
        void Arm(int32_t deadlineTick) {
            deadline = deadlineTick;
            armed = true;
            expired = false;
        }
        bool IsExpired() override;
        int32_t GetRemainingMs() override;
        bool IsTimed() override { return armed; }

        bool armed = false;
        int32_t deadline = 0;
    };

    CJVMRunTime() = default;
    ~CJVMRunTime() { m_frames.PopAll(); }
    CJVMRunTime(const CJVMRunTime&) = delete;
    CJVMRunTime& operator=(const CJVMRunTime&) = delete;

    void PrepareSensor(CJVM* program, CSensor* sensor, CInspectionContext* context, CSensorOutput* output);
    // A limit of 0 runs without deadline.
    void PrepareBackground(CJVM* program, int32_t number, int32_t limitMs, CZorOStream* output);
    // 1 normal end or stop, -14 deadline, another negative code for the failing instruction.
    // line receives the source line of the last executed instruction (unchanged without a method).
    int RunScript(int32_t* line, const char* const* arguments, int argumentCount);
    // RunScript with no arguments: a "main" run receives a String array of length 0.
    int RunUnbound(int32_t* line) { return RunScript(line, nullptr, 0); }
    bool TimedOut() { return m_deadline && m_deadline->IsExpired(); }
    // Safe from any thread: the run ends with 1 after its current instruction.
    void RequestStop() { m_stop.store(1, std::memory_order_relaxed); }
    // A stop that also holds for a run not begun yet (its start clears the plain flag): such a run
    // ends at its first instruction. The owner clears it once the run has ended.
    void RequestStopHeld() {
        m_stopHeld.store(1);
        m_stop.store(1);
    }
    void ClearHeldStop() { m_stopHeld.store(0); }
    bool StopRequested() const { return m_stop.load(std::memory_order_relaxed) != 0; }

    int ResolveEntry();
    int PushArguments(const char* const* arguments, int argumentCount);
    int ReturnFromMethod();
    // Calls a method of the script's own class: a new frame with the callee's parameters.
    int CallMethod(const CJavaMethod* callee);

    CJVMFrame* CurrentFrame() const { return m_frames.Top(); }
    int PushBoolean(bool flag) { return m_frames.Top() ? m_frames.Top()->PushBoolean(flag) : -1; }
    // 0 in a background run, else the bound inspection's run kind (non-zero: not counted).
    int OutputsSuppressed() const { return m_background ? 0 : m_runKind; }
    CImageDraw* GetImage() const;
    int MarkingsEnabled() const;
    // Lets a test or a fuzz entry bound a run by its own alarm in place of the bound one.
    void SetDeadline(CAlarm* deadline) { m_deadline = deadline; }

    CJVM* m_program = nullptr;
    CJVMFrameStack m_frames;
    int32_t m_index = 0;
    const CJavaMethod* m_method = nullptr;
    const CJavaMethod* m_entry = nullptr;
    // The current method's instructions.
    const CJVMByteCode* m_code = nullptr;
    int32_t m_codeCount = 0;
    CSensor* m_sensor = nullptr;
    CInspectionContext* m_context = nullptr;
    CSensorOutput* m_output = nullptr;
    CZorOStream* m_stream = nullptr;
    int32_t m_scriptNumber = -1;
    bool m_background = false;
    int m_runKind = 0;
    std::atomic<uint8_t> m_stop{0};
    std::atomic<uint8_t> m_stopHeld{0};
    CAlarm* m_deadline = nullptr;
    CJvmAlarm m_ownDeadline;
    bool m_failOnFailingReference = true;
    // Sockets of this run that hold a descriptor, made by the first socket; shared with the
    // sockets, as one may outlive the run.
    std::shared_ptr<std::atomic<int32_t>> m_openSockets;

private:
    // The instruction loop from m_index: 1, or the negative code that ended the run.
    int Interpret();
    // Asked after every instruction run by its handler and every taken direct branch once the
    // stop flag is set or their count reached the deadline stride: 0 to go on, 1 when a stop was
    // asked or the system shuts down, -14 past the deadline.
    int BudgetSpent();
};

// Objects that a static-field read by name yields: a tool in a sensor run, a product in a
// background run. The classes that give them fill the hooks; until then such reads push null.
using JvmNamedObjectFinder = jObject* (*)(CJVMRunTime* run, const char* name);
void SetJvmNamedSensorFinder(JvmNamedObjectFinder finder);
void SetJvmNamedProductFinder(JvmNamedObjectFinder finder);
JvmNamedObjectFinder GetJvmNamedSensorFinder();
JvmNamedObjectFinder GetJvmNamedProductFinder();

// By-name field access on tool objects (the class of tools fills it): get pushes the value.
using JvmSensorFieldGet = int (*)(CJVMRunTime* run, jObject* sensor, const char* name, int32_t element);
using JvmSensorFieldPut = int (*)(CJVMRunTime* run, jObject* sensor, const char* name, const CJVMSlot& value,
                                  int32_t element);
void SetJvmSensorFieldAccess(JvmSensorFieldGet get, JvmSensorFieldPut put);
