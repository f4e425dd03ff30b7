// Script class files as a configuration client sends them: parsed and prepared against the
// registered class library, then every decoded instruction listed and its line looked up.
#include "script/lib/native_table.h"
#include "script/vm/java_class.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (RegisterScriptNatives(), true);
    (void)ready;
    if (size > 65536)
        return 0;
    CJavaClass cls;
    cls.m_bytes.Assign(data, size);
    if (cls.Parse() == 0)
        cls.PreProcess();
    cls.FindEntryMethod(false);
    cls.FindEntryMethod(true);
    cls.UsesSensorOutputs();
    CJavaAttribute attribute;
    cls.FindAttribute("ZOR.SourceText", &attribute);
    for (const CJavaMethod& method : cls.m_methods) {
        for (size_t i = 0; i < method.code.size(); ++i) {
            (void)InstructionText(method.code[i]);
            (void)InstructionLength(method.code[i]);
            (void)LineForInstruction(method.lines, static_cast<uint16_t>(i));
        }
    }
    return 0;
}
