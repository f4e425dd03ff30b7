// Program-transfer records as a configuration client sends them (each after its id): a stream of
// headers and data chunks into one program, which parses and prepares whenever a transfer
// completes; then the program is stored, read back and listed as records again.
#include "foundation/stream/raw_stream.h"
#include "program/compose_program.h"
#include "script/vm/jvm_program.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (ComposeProgram(), true);
    (void)ready;
    if (size > 200000)
        return 0;
    CZorRawInStream in(data, static_cast<int>(size));
    CJVM program;
    while (in.GetRemaining() > 0)
        program.SetParam(in);
    program.FindEntryMethod(true);
    std::vector<uint8_t> file(program.m_bytes.m_bytes.size() * 2 + 16);
    CZorRawOutStream save(file.data(), static_cast<int>(file.size()));
    program.Save(save);
    CZorRawInStream load(file.data(), save.GetLength());
    CJVM copy;
    copy.Load(load);
    std::vector<uint8_t> records(program.m_bytes.m_bytes.size() * 2 + 64);
    CZorRawOutStream out(records.data(), static_cast<int>(records.size()));
    program.WriteRecords(out, 100, 0, -1);
    return 0;
}
