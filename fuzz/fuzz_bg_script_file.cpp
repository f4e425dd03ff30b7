// A background-script file's content (after decompression) as LoadFromFile reads it: stamp,
// auto-start, quoted name, option and program. The slot it fills is deleted after each input.
#include "foundation/os/ks_os.h"
#include "foundation/stream/raw_stream.h"
#include "program/compose_program.h"
#include "script/background/background_script.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (KSInit(), ComposeProgram(), true);
    (void)ready;
    if (size > 200000)
        return 0;
    CBackgroundScript* slot = CBackgroundScript::Create();
    if (!slot)
        return 0;
    CZorRawInStream in(data, static_cast<int>(size));
    if (slot->LoadFromFile(in) == 0) {
        // What loaded is what a save writes back.
        std::vector<uint8_t> saved(size * 2 + 1024);
        CZorRawOutStream out(saved.data(), static_cast<int>(saved.size()));
        slot->SaveToFile(out);
    }
    slot->MarkDeleted();
    slot->Release();
    return 0;
}
