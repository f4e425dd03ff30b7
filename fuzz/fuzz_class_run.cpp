// Script class files run as the harness runs them: parsed, prepared and, when an entry method is
// found, executed as a background run with its arguments, bounded by 50 ms and an instruction cap.
#include "comms/modbus/modbus_image.h"
#include "comms/register/register_memory.h"
#include "foundation/os/ks_os.h"
#include "program/compose_program.h"
#include "script/vm/jvm_program.h"
#include "script/vm/jvm_runtime.h"

#include <cstddef>
#include <cstdint>

namespace {

// Asked every 40 instructions run by their handlers or taken branches: expires after 2,500
// questions or 50 ms.
class FuzzDeadline : public CAlarm {
public:
    FuzzDeadline() : start(KSGetTicks()) {}
    bool IsExpired() override {
        if (!expired)
            expired = ++asked >= 2500 || KSGetTicks() - start >= 50;
        return expired;
    }
    int32_t GetRemainingMs() override { return 50 - (KSGetTicks() - start); }
    bool IsTimed() override { return true; }

private:
    int32_t start;
    int asked = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (KSInit(), InitRegisterMemory(-1), InitModbusMaps(), ComposeProgram(), true);
    (void)ready;
    if (size > 65536)
        return 0;
    CJVM program;
    program.m_bytes.Assign(data, size);
    if (program.Parse() != 0)
        return 0;
    program.PreProcess();
    for (bool background : {true, false}) {
        if (!program.FindEntryMethod(background))
            continue;
        CJVMRunTime run;
        if (background)
            run.PrepareBackground(&program, 0, 0, nullptr);
        else
            run.PrepareSensor(&program, nullptr, nullptr, nullptr);
        FuzzDeadline deadline;
        run.SetDeadline(&deadline);
        static const char* const arguments[] = {"one", "", "three"};
        int32_t line = -1;
        run.RunScript(&line, arguments, 3);
    }
    return 0;
}
