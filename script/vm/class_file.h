// The script class-file variant: a big-endian buffer, the constant pool (exactly count
// entries from index 0, a 64-bit constant in one entry), decoded instructions counted by
// index, the opcode table and the line-number table. The same model writes class files.
#pragma once

#include "script/vm/native_registry.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct CJavaMethod;

class CClassFileBuffer {
public:
    // Reads n (1, 2, 4 or 8) bytes most significant first; -1 past the end (nothing moves).
    int ReadBigEndian(uint64_t* destination, int n);
    int ReadU1(uint8_t* v);
    int ReadU2(uint16_t* v);
    int ReadU4(uint32_t* v);
    int ReadS4(int32_t* v);
    int ReadU8(uint64_t* v);
    int ReadFloat(float* v);
    int ReadDouble(double* v);
    // n bytes into out; -1 past the end.
    int ReadBytes(std::string* out, uint32_t n);
    int Skip(uint32_t n);

    void AppendBigEndian(uint64_t value, int n);
    void AppendBytes(const void* data, size_t n);
    void Reset(size_t length);
    void Assign(const uint8_t* data, size_t n);

    size_t Remaining() const { return m_read <= m_bytes.size() ? m_bytes.size() - m_read : 0; }

    std::vector<uint8_t> m_bytes;
    size_t m_read = 0;
    size_t m_write = 0;
};

enum ConstantTag : uint8_t {
    CP_UTF8 = 1,
    CP_INTEGER = 3,
    CP_FLOAT = 4,
    CP_LONG = 5,
    CP_DOUBLE = 6,
    CP_CLASS = 7,
    CP_STRING = 8,
    CP_FIELDREF = 9,
    CP_METHODREF = 10,
    CP_INTERFACE_METHODREF = 11,
    CP_NAME_AND_TYPE = 12,
};

struct CConstantPoolEntry {
    uint8_t tag = 0;
    uint16_t first = 0;
    uint16_t second = 0;
    uint64_t value = 0;
    std::string text;
};

class CConstantPool {
public:
    // u2 count, then that many entries; -1 for an unknown tag or bytes ending early.
    int Read(CClassFileBuffer& buffer);
    // References between entries; -1 when one is of the wrong kind or outside the pool.
    int Check() const;
    void Write(CClassFileBuffer& buffer) const;

    int Count() const { return static_cast<int>(m_entries.size()); }
    // -22 for an index at or beyond the count.
    int Tag(int index, uint8_t* tag) const;
    // Each -22 outside the pool, -27 for an entry of another kind.
    int Utf8(int index, std::string* text) const;
    int ClassName(int index, std::string* name) const;
    int NameAndType(int index, std::string* name, std::string* descriptor,
                    uint16_t* nameIndex = nullptr) const;
    // Fieldref, Methodref or InterfaceMethodref as the tag says.
    int MemberRef(int index, uint8_t tag, std::string* className, std::string* name, std::string* descriptor,
                  uint16_t* nameIndex = nullptr) const;
    int AttributeName(int index, std::string* name) const;
    const CConstantPoolEntry* Entry(int index) const {
        return index >= 0 && index < Count() ? &m_entries[static_cast<size_t>(index)] : nullptr;
    }

    // Writing direction: an equal entry of the same tag is reused.
    uint16_t AddUtf8(const std::string& text);
    uint16_t AddString(const std::string& text);
    uint16_t AddClass(const std::string& name);
    uint16_t AddInteger(int32_t v);
    uint16_t AddFloat(float v);
    uint16_t AddLong(int64_t v);
    uint16_t AddDouble(double v);
    uint16_t AddNameAndType(const std::string& name, const std::string& descriptor);
    uint16_t AddFieldref(const std::string& className, const std::string& name,
                         const std::string& descriptor);
    uint16_t AddMethodref(const std::string& className, const std::string& name,
                          const std::string& descriptor);
    // A raw entry, for files no compiler would make.
    uint16_t AddRaw(const CConstantPoolEntry& entry);

    std::vector<CConstantPoolEntry> m_entries;

private:
    uint16_t Add(const CConstantPoolEntry& entry);
};

// Operand kinds of the opcode table.
enum OperandKind : uint8_t {
    OPK_NONE = 0,
    OPK_S1 = 1,
    OPK_S2 = 2,
    OPK_S4 = 3,
    OPK_U1 = 4,
    OPK_U2 = 5,
    OPK_IINC = 7,
    OPK_MULTI = 8,
    OPK_SPECIAL = 9,
};

enum : uint8_t {
    OP_LDC = 0x12,
    OP_LDC_W = 0x13,
    OP_LDC2_W = 0x14,
    OP_TABLESWITCH = 0xaa,
    OP_LOOKUPSWITCH = 0xab,
    OP_GETSTATIC = 0xb2,
    OP_PUTSTATIC = 0xb3,
    OP_GETFIELD = 0xb4,
    OP_PUTFIELD = 0xb5,
    OP_INVOKEVIRTUAL = 0xb6,
    OP_INVOKESPECIAL = 0xb7,
    OP_INVOKESTATIC = 0xb8,
    OP_INVOKEINTERFACE = 0xb9,
    OP_NEW = 0xbb,
    OP_ANEWARRAY = 0xbd,
    OP_WIDE = 0xc4,
    OP_MULTIANEWARRAY = 0xc5,
};

const char* OpcodeMnemonic(uint8_t opcode);
uint8_t OpcodeOperandKind(uint8_t opcode);
int OpcodeOperandLength(uint8_t opcode);
int OpcodeStackEffect(uint8_t opcode);
bool IsBranchOpcode(uint8_t opcode);

// Resolution kinds the loader fills in.
enum ResolvedKind : uint8_t {
    RESOLVED_TEXT = 0,
    RESOLVED_INT = 1,
    RESOLVED_FLOAT = 2,
    RESOLVED_LONG = 3,
    RESOLVED_DOUBLE = 4,
    RESOLVED_NATIVE = 5,
    RESOLVED_METHOD = 6,
    RESOLVED_FIELD = 7,
    RESOLVED_NONE = 255,
};

class CJavaByteCode {
public:
    uint8_t m_operands[4] = {};
    // Switch entries (default, low, high, table) and the interface call's operands.
    std::vector<int32_t> m_special;
    uint8_t m_opcode = 0;

    uint8_t m_kind = RESOLVED_NONE;
    int64_t m_value = 0;
    NativeHandler m_handler = nullptr;
    const CJavaMethod* m_method = nullptr;
    std::string m_text;

    // The run loop's direct form (a FastOp, 0 for none) and its settled operands.
    uint8_t m_fast = 0;
    uint8_t m_sub = 0;
    int32_t m_arg = 0;
    int32_t m_arg2 = 0;
    int32_t m_arg3 = 0;
    uint64_t m_constant = 0;

    int8_t S1() const { return static_cast<int8_t>(m_operands[0]); }
    int16_t S2() const { return static_cast<int16_t>(m_operands[0] << 8 | m_operands[1]); }
    int32_t S4() const {
        return static_cast<int32_t>(static_cast<uint32_t>(m_operands[0]) << 24 | m_operands[1] << 16 |
                                    m_operands[2] << 8 | m_operands[3]);
    }
    uint8_t U1() const { return m_operands[0]; }
    uint16_t U2() const { return static_cast<uint16_t>(m_operands[0] << 8 | m_operands[1]); }
};

class CJVMByteCode : public CJavaByteCode {
public:
    virtual ~CJVMByteCode() = default;
};

// Decodes the instruction at the read position; -1 when the bytes end early or a switch's
// table is malformed.
int ReadInstruction(CClassFileBuffer& buffer, CJVMByteCode* instruction);
int InstructionLength(const CJavaByteCode& instruction);
std::string InstructionText(const CJavaByteCode& instruction);

// Writing direction: the opcode and its operand bytes (the switches are not written).
void WriteInstruction(CClassFileBuffer& buffer, uint8_t opcode, int32_t a = 0, int32_t b = 0);

using LineNumberTable = std::vector<std::pair<uint16_t, uint16_t>>; // instruction index, line

uint16_t LineForInstruction(const LineNumberTable& table, uint16_t instructionIndex);
// Appends only when the line differs from the last entry's.
void AddLineEntry(LineNumberTable& table, uint16_t instructionIndex, uint16_t line);
void WriteLineNumberTable(CClassFileBuffer& buffer, CConstantPool& pool, const LineNumberTable& table);
