// The parameter records of 'Z' 'P' after the slot number: name, auto-start and option, program
// transfer records, anything else. The slot is deleted after each input.
#include "foundation/os/ks_os.h"
#include "foundation/stream/raw_stream.h"
#include "program/compose_program.h"
#include "script/background/background_script.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (KSInit(), ComposeProgram(), true);
    (void)ready;
    if (size > 200000)
        return 0;
    CBackgroundScript* slot = CBackgroundScript::Create();
    if (!slot)
        return 0;
    CZorRawInStream in(data, static_cast<int>(size));
    slot->SetParams(in, [&in] { return in.GetRemaining(); });
    slot->MarkDeleted();
    slot->Release();
    return 0;
}
