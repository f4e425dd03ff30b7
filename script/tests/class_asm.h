// A small class-file assembler for tests, on the class-file model's writing direction.
#pragma once

#include "script/vm/class_file.h"
#include "script/vm/java_class.h"

#include <string>
#include <utility>
#include <vector>

// Builds class-file images in memory and feeds them to the class parser. A test fills the pool,
// adds methods whose instructions are appended through Op, and calls Bytes to lay everything out
// big-endian; Load then hands the result to a CJavaClass. Pool indices used as operands must come
// from the same ClassAsm's pool.
struct AsmMethod {
    std::string name, descriptor;
    // Written as they stand, not worked out from the code, so a method needing more must raise
    // them.
    uint16_t locals = 2, stack = 4;
    CClassFileBuffer code;
    // Goes up by one per Op whatever the instruction's size, and Bytes writes it as the code's
    // length field.
    uint32_t count = 0;
    LineNumberTable lines;
    void Op(uint8_t opcode, int32_t a = 0, int32_t b = 0) {
        WriteInstruction(code, opcode, a, b);
        ++count;
    }
};

// A small assembler on the writing direction: the pool is built first, then written.
struct ClassAsm {
    CConstantPool pool;
    std::string name = "LTest/Script;";
    std::vector<AsmMethod> methods;
    std::vector<std::pair<std::string, std::string>> attributes;
    // Only these counts are written, with no entries behind them; a nonzero value announces
    // entries that the bytes lack.
    uint16_t interfaces = 0, fields = 0, exceptionEntries = 0;

    std::vector<uint8_t> Bytes() {
        uint16_t thisClass = pool.AddClass(name);
        uint16_t code = pool.AddUtf8("Code");
        // Entered ahead of pool.Write, since a name first added later would get an index the
        // written pool does not hold.
        pool.AddUtf8("LineNumberTable");
        for (AsmMethod& m : methods) {
            pool.AddUtf8(m.name);
            pool.AddUtf8(m.descriptor);
        }
        for (auto& a : attributes)
            pool.AddUtf8(a.first);
        CClassFileBuffer b;
        b.AppendBigEndian(0xCAFEBABE, 4);
        b.AppendBigEndian(0, 2);
        b.AppendBigEndian(46, 2);
        pool.Write(b);
        b.AppendBigEndian(0x21, 2);
        b.AppendBigEndian(thisClass, 2);
        b.AppendBigEndian(0, 2);
        b.AppendBigEndian(interfaces, 2);
        b.AppendBigEndian(fields, 2);
        b.AppendBigEndian(methods.size(), 2);
        for (AsmMethod& m : methods) {
            b.AppendBigEndian(9, 2);
            b.AppendBigEndian(pool.AddUtf8(m.name), 2);
            b.AppendBigEndian(pool.AddUtf8(m.descriptor), 2);
            b.AppendBigEndian(1, 2);
            b.AppendBigEndian(code, 2);
            // Gathered apart because the attribute's length precedes its content.
            CClassFileBuffer body;
            body.AppendBigEndian(m.locals, 2);
            body.AppendBigEndian(m.stack, 2);
            body.AppendBigEndian(m.count, 4);
            body.AppendBytes(m.code.m_bytes.data(), m.code.m_bytes.size());
            body.AppendBigEndian(exceptionEntries, 2);
            body.AppendBigEndian(1, 2);
            WriteLineNumberTable(body, pool, m.lines);
            b.AppendBigEndian(body.m_bytes.size(), 4);
            b.AppendBytes(body.m_bytes.data(), body.m_bytes.size());
        }
        b.AppendBigEndian(attributes.size(), 2);
        for (auto& [n, bytes] : attributes) {
            b.AppendBigEndian(pool.AddUtf8(n), 2);
            b.AppendBigEndian(bytes.size(), 4);
            b.AppendBytes(bytes.data(), bytes.size());
        }
        return b.m_bytes;
    }
};

inline int Load(CJavaClass& cls, const std::vector<uint8_t>& bytes) {
    cls.m_bytes.Assign(bytes.data(), bytes.size());
    return cls.Parse();
}
