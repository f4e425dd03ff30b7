// The script harness: runs a converted class's main as a background run without owner, under a
// deadline, and prints what the program emitted through ZOR/Test.out, then the run's result and
// the source line it ended at. Python tests beside it compare scripts with OpenJDK through it.
//
//   ScriptHarness [--deadline MS] [--transfer] [--modbus-port PORT] [--transforms N]
//                 CLASS-FILE [ARGUMENT...]
//
// --transfer hands the class over in the terminal's transfer records instead of loading it;
// --modbus-port points the scripts' Modbus transfers at a server on that port; --transforms adds
// N transforms with the defaults to the transform list.
#include "foundation/os/ks_os.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/calib/transform_list.h"
#include "program/compose_program.h"
#include "script/lib/jstring.h"
#include "script/lib/mbtransfer_natives.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_program.h"
#include "script/vm/jvm_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

int TestOut(CJVMRunTime* run) {
    CJVMFrame* f = run->CurrentFrame();
    jObject* text = nullptr;
    if (int rc = f->PopReference(&text); rc != 0)
        return rc;
    if (!text->IsClass("LZOR/String;")) {
        jObject::Release(text);
        return JVM_ERR_TYPE;
    }
    std::fwrite(static_cast<const char*>(static_cast<jString*>(text)->m_text), 1,
                static_cast<size_t>(static_cast<jString*>(text)->m_text.GetLength()), stdout);
    std::fputc('\n', stdout);
    jObject::Release(text);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int deadlineMs = 10000;
    bool transfer = false;
    int modbusPort = 502;
    int transforms = 0;
    int a = 1;
    for (; a < argc && std::strncmp(argv[a], "--", 2) == 0; ++a) {
        if (std::strcmp(argv[a], "--deadline") == 0 && a + 1 < argc)
            deadlineMs = std::atoi(argv[++a]);
        else if (std::strcmp(argv[a], "--transfer") == 0)
            transfer = true;
        else if (std::strcmp(argv[a], "--transforms") == 0 && a + 1 < argc)
            transforms = std::atoi(argv[++a]);
        else if (std::strcmp(argv[a], "--modbus-port") == 0 && a + 1 < argc)
            modbusPort = std::atoi(argv[++a]);
        else
            break;
    }
    if (a >= argc) {
        std::fprintf(stderr, "usage: ScriptHarness [--deadline MS] [--transfer] CLASS-FILE [ARGUMENT...]\n");
        return 2;
    }
    std::ifstream in(argv[a], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[a]);
        return 2;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    KSInit();
    ComposeProgram();
    SetScriptModbusPortForTest(static_cast<uint16_t>(modbusPort));
    for (int i = 0; i < transforms; ++i)
        GetTransformList().AddNew();
    RegisterNativeMethod(TestOut, "LZOR/Test;", "out", "(LZOR/String;)V", 0, 2, nullptr);

    CJVM program;
    std::vector<uint8_t> block(bytes.size() * 2 + 64);
    CZorRawOutStream records(block.data(), static_cast<int>(block.size()));
    int recordCount = 1;
    if (transfer) {
        // Header, then data records of 250 bytes, as a configuration client sends them (each
        // after its id, which the owner's command reads).
        records.WriteUChar(0);
        records.WriteUInt(static_cast<uint32_t>(bytes.size()));
        records.WriteUChar(1);
        for (size_t at = 0; at < bytes.size(); at += 250, ++recordCount) {
            const size_t n = std::min<size_t>(250, bytes.size() - at);
            records.WriteUChar(4);
            records.WriteUShort(static_cast<uint16_t>(n));
            for (size_t i = 0; i < n; ++i)
                records.WriteUChar(bytes[at + i]);
        }
    } else {
        records.WriteUInt(static_cast<uint32_t>(bytes.size()));
        records.Write(bytes.data(), static_cast<int>(bytes.size()));
    }
    CZorRawInStream input(block.data(), records.GetLength());
    if (transfer) {
        for (int r = 0; r < recordCount; ++r)
            program.SetParam(input);
    } else {
        program.Load(input);
    }

    CJVMRunTime run;
    run.PrepareBackground(&program, 0, deadlineMs, nullptr);
    int32_t line = -1;
    const int result = run.RunScript(&line, argv + a + 1, argc - a - 1);
    std::printf("result: %d\nline: %d\n", result, line);
    std::fflush(stdout);
    return 0;
}
