// The program's setting files as the flash hands them back, whatever they hold: byte 0 picks the
// reader, the rest is the file.
//   0: the time module's file (its stamp first, then the record);
//   1: a terminal's parameter file (byte 1 picks the terminal);
//   2: the digital I/O settings;
//   3: a set of register lists (the register list file's and a product's section);
//   4: the result tables (a product's section, uploaded the same way).
// What was read is written back to a counting stream.
#include "comms/register/register_list_manager.h"
#include "comms/register/register_memory.h"
#include "comms/resultstr/result_tables.h"
#include "comms/terminal/terminal_records.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/time/time_module.h"
#include "inspection/dio/dio_settings.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

const uint8_t* g_file = nullptr;
size_t g_fileSize = 0;

bool ReadFuzzFile(const char*, uint8_t* data, int size) {
    if (g_fileSize < static_cast<size_t>(size))
        return false;
    std::memcpy(data, g_file, static_cast<size_t>(size));
    return true;
}

bool DropFile(const char*, const uint8_t*, int) {
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    ComposeProgram();
    InitRegisterMemory(-1);
    SetTerminalParamsStorage(ReadFuzzFile, DropFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t* file = data + 1;
    const size_t fileSize = size - 1;
    CZorRawInStream in(file, static_cast<int>(fileSize));
    CZorCountingStream out;
    switch (data[0] % 5) {
    case 0: {
        uint32_t stamp = 0;
        if (in.ReadUInt(&stamp) == 0)
            GetTimeModule().LoadFrom(&in, stamp);
        GetTimeModule().SaveTo(out);
        break;
    }
    case 1:
        g_file = file + 1;
        g_fileSize = fileSize - 1;
        LoadTerminalParams(file[0] % TERMINAL_RECORD_COUNT);
        g_file = nullptr;
        g_fileSize = 0;
        break;
    case 2:
        LoadDigitalIoSettingsFrom(in);
        SaveDigitalIoSettingsTo(out);
        break;
    case 3: {
        CRegisterListManager lists;
        if (lists.CreateRegisterLists(nullptr) == 0 && lists.LoadLists(in) == 0)
            lists.SaveLists(out);
        break;
    }
    default: {
        CTrellNodeManager tables;
        if (tables.Load(in) == 0)
            tables.Save(out);
        break;
    }
    }
    return 0;
}
