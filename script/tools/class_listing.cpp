// Loads a script class file as the camera does and lists it: per method its name and
// descriptor, sizes, then each instruction as "index line kind text". The converter's tests
// compare the listing with javap's. Exit status 0, or 2 when the file does not load.
#include "script/lib/native_table.h"
#include "script/vm/java_class.h"

#include <cstdio>
#include <fstream>
#include <iterator>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CLASSFILE\n", argv[0]);
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RegisterScriptNatives();
    CJavaClass cls;
    cls.m_bytes.Assign(bytes.data(), bytes.size());
    int rc = cls.Parse();
    if (rc != 0) {
        std::printf("parse %d\n", rc);
        return 2;
    }
    cls.PreProcess();
    std::printf("class %s\n", cls.m_className.c_str());
    std::printf("entry inspect %d main %d\n", cls.FindEntryMethod(false) != nullptr,
                cls.FindEntryMethod(true) != nullptr);
    std::printf("outputs %d\n", cls.UsesSensorOutputs());
    for (const CJavaMethod& m : cls.m_methods) {
        std::printf("method %s%s locals %u stack %u params %d\n", m.name.c_str(), m.descriptor.c_str(),
                    m.localCount, m.stackSize, m.parameterCount);
        for (size_t i = 0; i < m.code.size(); ++i)
            std::printf("%zu %u %u %s\n", i, LineForInstruction(m.lines, static_cast<uint16_t>(i)),
                        m.code[i].m_kind, InstructionText(m.code[i]).c_str());
    }
    std::printf("source %zu\n", cls.m_sourceText.size());
    return 0;
}
