// A loaded script class: parsed from its class-file bytes and prepared so that every
// constant, field, method and class an instruction names is resolved before it runs.
#pragma once

#include "script/vm/class_file.h"

#include <cstdint>
#include <string>
#include <vector>

class CSensor;
class CSensorIdList;

struct CJavaMethod {
    uint16_t accessFlags = 0;
    uint16_t nameIndex = 0;
    uint16_t descriptorIndex = 0;
    std::string name;
    std::string descriptor;
    int parameterCount = 0;
    // The "Code" attribute.
    uint16_t codeNameIndex = 0;
    uint16_t localCount = 0;
    uint16_t stackSize = 0;
    std::vector<CJVMByteCode> code;
    uint16_t exceptionTableLength = 0;
    LineNumberTable lines;
};

struct CJavaAttribute {
    std::string name;
    uint32_t length = 0;
    std::string bytes;
};

class CJavaClass {
public:
    void Clear();
    // 0, -1 (refused file), -22 (index outside the pool) or -27 (entry of the wrong kind).
    // A failed parse clears the class, so that no half-read method can run.
    int Parse();
    // Resolves every instruction; always 0.
    int PreProcess();
    const CJavaMethod* FindEntryMethod(bool background) const;
    bool UsesSensorOutputs() const;
    bool CollectSensorReferences(CSensorIdList& ids, const CSensor* scriptSensor) const;
    bool FindAttribute(const char* name, CJavaAttribute* out) const;

    CClassFileBuffer m_bytes;
    std::string m_sourceText;
    std::string m_className;
    CConstantPool m_pool;
    uint16_t m_minorVersion = 0;
    uint16_t m_majorVersion = 0;
    uint16_t m_accessFlags = 0;
    std::vector<CJavaMethod> m_methods;
    std::vector<CJavaAttribute> m_attributes;

private:
    int ParseBody();
    int ParseMethod(CJavaMethod& method);
    int ParseCode(CJavaMethod& method, uint16_t nameIndex);
    void Resolve(CJVMByteCode& ins);
};
