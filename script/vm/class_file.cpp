/*
 * Reads and writes the binary form of a script class: raw big-endian values, the constant pool,
 * single instructions and line-number entries. The buffer keeps separate read and write positions,
 * and the other parts go through it, so they share its bounds checks and byte order. When reading,
 * the pool is loaded first and its cross-references are tested in a separate pass; when writing,
 * the Add functions collect entries and hand out the indexes that instructions and attributes
 * carry. One opcode description decides operand size for decoding, measuring, printing and writing
 * alike, so a change there affects all four.
 */
#include "script/vm/class_file.h"

#include "script/vm/jvm_error.h"

#include <cstdio>
#include <cstring>

// ---- Buffer ----

int CClassFileBuffer::ReadBigEndian(uint64_t* destination, int n) {
    // The whole length is tested before any byte is taken, so a failed read leaves both the
    // position and the destination as they were. The typed readers below rely on this.
    if (n <= 0 || n > 8 || Remaining() < static_cast<size_t>(n))
        return JVM_ERR_REJECTED;
    uint64_t v = 0;
    // Each round moves the earlier bytes up by eight bits: 12 34 in hex gives 0x12, then 0x1234.
    for (int i = 0; i < n; ++i)
        v = v << 8 | m_bytes[m_read + static_cast<size_t>(i)];
    m_read += static_cast<size_t>(n);
    *destination = v;
    return 0;
}

// Since x starts at zero and a failed read does not touch it, the caller gets 0 together with the
// error code. The other integer readers keep the same rule.
int CClassFileBuffer::ReadU1(uint8_t* v) {
    uint64_t x = 0;
    int rc = ReadBigEndian(&x, 1);
    *v = static_cast<uint8_t>(x);
    return rc;
}

int CClassFileBuffer::ReadU2(uint16_t* v) {
    uint64_t x = 0;
    int rc = ReadBigEndian(&x, 2);
    *v = static_cast<uint16_t>(x);
    return rc;
}

int CClassFileBuffer::ReadU4(uint32_t* v) {
    uint64_t x = 0;
    int rc = ReadBigEndian(&x, 4);
    *v = static_cast<uint32_t>(x);
    return rc;
}

// Goes through the unsigned reader and reinterprets the 32 bits, so the bytes ff ff ff fe become
// -2.
int CClassFileBuffer::ReadS4(int32_t* v) {
    uint32_t x = 0;
    int rc = ReadU4(&x);
    *v = static_cast<int32_t>(x);
    return rc;
}

// Reads straight into the caller's variable without a local, so it has to be zeroed first to give
// 0 on failure.
int CClassFileBuffer::ReadU8(uint64_t* v) {
    *v = 0;
    return ReadBigEndian(v, 8);
}

// Copies the bit pattern instead of converting the number: 3f 80 00 00 becomes 1.0f, not
// 1065353216. A failed read gives 0.0f, whose bits are all zero.
int CClassFileBuffer::ReadFloat(float* v) {
    uint32_t bits = 0;
    int rc = ReadU4(&bits);
    std::memcpy(v, &bits, 4);
    return rc;
}

int CClassFileBuffer::ReadDouble(double* v) {
    uint64_t bits = 0;
    int rc = ReadU8(&bits);
    std::memcpy(v, &bits, 8);
    return rc;
}

// Takes raw bytes, embedded zeros included, since the length comes from n and not from a
// terminator. With n at 0 it succeeds even at the end of the buffer and leaves out empty.
int CClassFileBuffer::ReadBytes(std::string* out, uint32_t n) {
    if (Remaining() < n)
        return JVM_ERR_REJECTED;
    out->assign(reinterpret_cast<const char*>(m_bytes.data() + m_read), n);
    m_read += n;
    return 0;
}

int CClassFileBuffer::Skip(uint32_t n) {
    if (Remaining() < n)
        return JVM_ERR_REJECTED;
    m_read += n;
    return 0;
}

// Writes at the write position, over bytes that are already there, and enlarges the buffer only
// when it would run past the end. Only the low n bytes of the value are kept, so a negative number
// cast to unsigned comes out in two's complement at the chosen width. n must not exceed 8.
void CClassFileBuffer::AppendBigEndian(uint64_t value, int n) {
    if (m_write + static_cast<size_t>(n) > m_bytes.size())
        m_bytes.resize(m_write + static_cast<size_t>(n));
    // Starts with the highest of the n bytes: for 0x1234 and n = 2 the shifts are 8 and 0, giving
    // 12 34.
    for (int i = n - 1; i >= 0; --i)
        m_bytes[m_write++] = static_cast<uint8_t>(value >> (8 * i));
}

// The data must not point into this buffer's own bytes, because the resize may move them before
// the copy.
void CClassFileBuffer::AppendBytes(const void* data, size_t n) {
    if (m_write + n > m_bytes.size())
        m_bytes.resize(m_write + n);
    // An empty source may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n)
        std::memcpy(m_bytes.data() + m_write, data, n);
    m_write += n;
}

// Leaves length zero bytes in place with both positions at the start. Appending then fills those
// bytes before the buffer grows, and Remaining counts them whether or not they have been written.
void CClassFileBuffer::Reset(size_t length) {
    m_bytes.assign(length, 0);
    m_read = 0;
    m_write = 0;
}

void CClassFileBuffer::Assign(const uint8_t* data, size_t n) {
    m_bytes.assign(data, data + n);
    m_read = 0;
    // The write position goes behind the copied data, so a later append extends it instead of
    // overwriting it.
    m_write = n;
}

// ---- Constant pool ----

int CConstantPool::Read(CClassFileBuffer& b) {
    // Old entries go first, so the object can be reused. A later failure leaves the entries read
    // up to then in the pool, so the return code has to be checked before the pool is used.
    m_entries.clear();
    uint16_t count = 0;
    if (b.ReadU2(&count) != 0)
        return JVM_ERR_REJECTED;
    // Each entry takes at least three bytes: a count beyond what remains is refused before allocating.
    if (static_cast<size_t>(count) * 3 > b.Remaining())
        return JVM_ERR_REJECTED;
    m_entries.reserve(count);
    for (int i = 0; i < count; ++i) {
        CConstantPoolEntry e;
        if (b.ReadU1(&e.tag) != 0)
            return JVM_ERR_REJECTED;
        int rc = 0;
        switch (e.tag) {
        case CP_UTF8: {
            uint16_t length = 0;
            rc = b.ReadU2(&length);
            // The text is read only when its length was; otherwise the second call could hide the
            // first error.
            if (rc == 0)
                rc = b.ReadBytes(&e.text, length);
            break;
        }
        case CP_INTEGER:
        case CP_FLOAT: {
            uint32_t v = 0;
            rc = b.ReadU4(&v);
            // Widening from unsigned leaves the upper 32 bits zero. AddInteger and AddFloat store
            // their values the same way, so an entry that was read can match one being added.
            e.value = v;
            break;
        }
        case CP_LONG:
        case CP_DOUBLE:
            rc = b.ReadU8(&e.value);
            break;
        case CP_CLASS:
        case CP_STRING:
            // The index is stored untested, because it may refer to an entry further on that has
            // not been read yet. Check does the test once the pool is complete.
            rc = b.ReadU2(&e.first);
            break;
        case CP_FIELDREF:
        case CP_METHODREF:
        case CP_INTERFACE_METHODREF:
        case CP_NAME_AND_TYPE:
            rc = b.ReadU2(&e.first);
            if (rc == 0)
                rc = b.ReadU2(&e.second);
            break;
        default:
            // The size of an entry follows from its tag, so after an unknown tag there is no way
            // to find where the next entry starts.
            return JVM_ERR_REJECTED;
        }
        if (rc != 0)
            return JVM_ERR_REJECTED;
        m_entries.push_back(std::move(e));
    }
    return 0;
}

// Tests one step per entry, which covers whole chains because every entry gets its turn: a
// Fieldref needs a Class entry here, and that Class entry is itself tested for its Utf8 name. Run
// it after Read has succeeded.
int CConstantPool::Check() const {
    auto is = [this](uint16_t index, uint8_t tag) {
        return index < m_entries.size() && m_entries[index].tag == tag;
    };
    for (const CConstantPoolEntry& e : m_entries) {
        switch (e.tag) {
        case CP_CLASS:
        case CP_STRING:
            if (!is(e.first, CP_UTF8))
                return JVM_ERR_REJECTED;
            break;
        case CP_FIELDREF:
        case CP_METHODREF:
        case CP_INTERFACE_METHODREF:
            if (!is(e.first, CP_CLASS) || !is(e.second, CP_NAME_AND_TYPE))
                return JVM_ERR_REJECTED;
            break;
        case CP_NAME_AND_TYPE:
            if (!is(e.first, CP_UTF8) || !is(e.second, CP_UTF8))
                return JVM_ERR_REJECTED;
            break;
        // Text and numeric constants refer to nothing, so there is nothing to test.
        default:
            break;
        }
    }
    return 0;
}

int CConstantPool::Tag(int index, uint8_t* tag) const {
    const CConstantPoolEntry* e = Entry(index);
    if (!e)
        return JVM_ERR_INDEX;
    *tag = e->tag;
    return 0;
}

int CConstantPool::Utf8(int index, std::string* text) const {
    const CConstantPoolEntry* e = Entry(index);
    if (!e)
        return JVM_ERR_INDEX;
    if (e->tag != CP_UTF8)
        return JVM_ERR_CONSTANT;
    *text = e->text;
    return 0;
}

int CConstantPool::ClassName(int index, std::string* name) const {
    const CConstantPoolEntry* e = Entry(index);
    if (!e)
        return JVM_ERR_INDEX;
    if (e->tag != CP_CLASS)
        return JVM_ERR_CONSTANT;
    return Utf8(e->first, name);
}

int CConstantPool::NameAndType(int index, std::string* name, std::string* descriptor,
                               uint16_t* nameIndex) const {
    const CConstantPoolEntry* e = Entry(index);
    if (!e)
        return JVM_ERR_INDEX;
    if (e->tag != CP_NAME_AND_TYPE)
        return JVM_ERR_CONSTANT;
    // Stored before the texts are looked up, so the caller's index may be set even when the call
    // then fails.
    if (nameIndex)
        *nameIndex = e->first;
    int rc = Utf8(e->first, name);
    return rc != 0 ? rc : Utf8(e->second, descriptor);
}

// Follows the chain from the member to its class name, then to its name and descriptor, and stops
// at the first error. Outputs filled before that point keep their new values, so use them only
// when the result is 0.
int CConstantPool::MemberRef(int index, uint8_t tag, std::string* className, std::string* name,
                             std::string* descriptor, uint16_t* nameIndex) const {
    const CConstantPoolEntry* e = Entry(index);
    if (!e)
        return JVM_ERR_INDEX;
    if (e->tag != tag)
        return JVM_ERR_CONSTANT;
    int rc = ClassName(e->first, className);
    return rc != 0 ? rc : NameAndType(e->second, name, descriptor, nameIndex);
}

// Accepts the name either as a Utf8 entry or through a String entry, which takes one more step to
// the text. Other kinds give the constant error.
int CConstantPool::AttributeName(int index, std::string* name) const {
    const CConstantPoolEntry* e = Entry(index);
    if (!e)
        return JVM_ERR_INDEX;
    if (e->tag == CP_UTF8) {
        *name = e->text;
        return 0;
    }
    if (e->tag == CP_STRING)
        return Utf8(e->first, name);
    return JVM_ERR_CONSTANT;
}

// Mirrors Read entry by entry, so a tag added to one switch needs the same layout in the other.
// Entries go out in index order, which keeps the indexes already handed out valid.
void CConstantPool::Write(CClassFileBuffer& b) const {
    b.AppendBigEndian(m_entries.size(), 2);
    for (const CConstantPoolEntry& e : m_entries) {
        b.AppendBigEndian(e.tag, 1);
        switch (e.tag) {
        case CP_UTF8:
            b.AppendBigEndian(e.text.size(), 2);
            b.AppendBytes(e.text.data(), e.text.size());
            break;
        case CP_INTEGER:
        case CP_FLOAT:
            b.AppendBigEndian(e.value, 4);
            break;
        case CP_LONG:
        case CP_DOUBLE:
            b.AppendBigEndian(e.value, 8);
            break;
        case CP_CLASS:
        case CP_STRING:
            b.AppendBigEndian(e.first, 2);
            break;
        // Covers the member references and name-and-type entries, which consist of two indexes.
        default:
            b.AppendBigEndian(e.first, 2);
            b.AppendBigEndian(e.second, 2);
            break;
        }
    }
}

// Compares all the fields, including those a tag does not use; this works because the callers
// start from a fresh entry whose unused fields are zero or empty. The search is linear, so each
// addition costs time in proportion to the pool's size.
uint16_t CConstantPool::Add(const CConstantPoolEntry& entry) {
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const CConstantPoolEntry& e = m_entries[i];
        if (e.tag == entry.tag && e.first == entry.first && e.second == entry.second &&
            e.value == entry.value && e.text == entry.text)
            return static_cast<uint16_t>(i);
    }
    return AddRaw(entry);
}

// Appends without looking for an equal entry, so it can create duplicates. The result is the new
// entry's position: the first one in an empty pool gets index 0, which is therefore a real index
// and not a sign of failure.
uint16_t CConstantPool::AddRaw(const CConstantPoolEntry& entry) {
    m_entries.push_back(entry);
    return static_cast<uint16_t>(m_entries.size() - 1);
}

uint16_t CConstantPool::AddUtf8(const std::string& text) {
    CConstantPoolEntry e;
    e.tag = CP_UTF8;
    e.text = text;
    return Add(e);
}

uint16_t CConstantPool::AddString(const std::string& text) {
    CConstantPoolEntry e;
    e.tag = CP_STRING;
    // The text is added first because its index is part of the String entry. In an empty pool the
    // text gets index 0 and the String entry index 1.
    e.first = AddUtf8(text);
    return Add(e);
}

uint16_t CConstantPool::AddClass(const std::string& name) {
    CConstantPoolEntry e;
    e.tag = CP_CLASS;
    e.first = AddUtf8(name);
    return Add(e);
}

uint16_t CConstantPool::AddInteger(int32_t v) {
    CConstantPoolEntry e;
    e.tag = CP_INTEGER;
    // The step through uint32_t prevents sign extension: -1 is stored as 0x00000000ffffffff, just
    // as Read would store it. Otherwise Add would not recognise the two as equal.
    e.value = static_cast<uint32_t>(v);
    return Add(e);
}

uint16_t CConstantPool::AddFloat(float v) {
    CConstantPoolEntry e;
    e.tag = CP_FLOAT;
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    // Reuse goes by bit pattern, so 0.0f and -0.0f get separate entries although they compare
    // equal as numbers.
    e.value = bits;
    return Add(e);
}

uint16_t CConstantPool::AddLong(int64_t v) {
    CConstantPoolEntry e;
    e.tag = CP_LONG;
    e.value = static_cast<uint64_t>(v);
    return Add(e);
}

uint16_t CConstantPool::AddDouble(double v) {
    CConstantPoolEntry e;
    e.tag = CP_DOUBLE;
    std::memcpy(&e.value, &v, 8);
    return Add(e);
}

uint16_t CConstantPool::AddNameAndType(const std::string& name, const std::string& descriptor) {
    CConstantPoolEntry e;
    e.tag = CP_NAME_AND_TYPE;
    e.first = AddUtf8(name);
    e.second = AddUtf8(descriptor);
    return Add(e);
}

// May add up to six entries: class name, class, member name, descriptor, name-and-type and the
// reference itself. Parts already in the pool are reused, so a second field of the same class adds
// no new class entry.
uint16_t CConstantPool::AddFieldref(const std::string& className, const std::string& name,
                                    const std::string& descriptor) {
    CConstantPoolEntry e;
    e.tag = CP_FIELDREF;
    e.first = AddClass(className);
    e.second = AddNameAndType(name, descriptor);
    return Add(e);
}

uint16_t CConstantPool::AddMethodref(const std::string& className, const std::string& name,
                                     const std::string& descriptor) {
    CConstantPoolEntry e;
    e.tag = CP_METHODREF;
    e.first = AddClass(className);
    e.second = AddNameAndType(name, descriptor);
    return Add(e);
}

// ---- Opcode table ----

namespace {

// The position in the table is the opcode, so the order must not change and a gap needs a
// placeholder: "bipush" stands at 16, which is 0x10.
const char* const kMnemonics[0xca] = {
    "nop",           "aconst_null", "iconst_m1",     "iconst_0",      "iconst_1",     "iconst_2",
    "iconst_3",      "iconst_4",    "iconst_5",      "lconst_0",      "lconst_1",     "fconst_0",
    "fconst_1",      "fconst_2",    "dconst_0",      "dconst_1",      "bipush",       "sipush",
    "ldc",           "ldc_w",       "ldc2_w",        "iload",         "lload",        "fload",
    "dload",         "aload",       "iload_0",       "iload_1",       "iload_2",      "iload_3",
    "lload_0",       "lload_1",     "lload_2",       "lload_3",       "fload_0",      "fload_1",
    "fload_2",       "fload_3",     "dload_0",       "dload_1",       "dload_2",      "dload_3",
    "aload_0",       "aload_1",     "aload_2",       "aload_3",       "iaload",       "laload",
    "faload",        "daload",      "aaload",        "baload",        "caload",       "saload",
    "istore",        "lstore",      "fstore",        "dstore",        "astore",       "istore_0",
    "istore_1",      "istore_2",    "istore_3",      "lstore_0",      "lstore_1",     "lstore_2",
    "lstore_3",      "fstore_0",    "fstore_1",      "fstore_2",      "fstore_3",     "dstore_0",
    "dstore_1",      "dstore_2",    "dstore_3",      "astore_0",      "astore_1",     "astore_2",
    "astore_3",      "iastore",     "lastore",       "fastore",       "dastore",      "aastore",
    "bastore",       "castore",     "sastore",       "pop",           "pop2",         "dup",
    "dup_x1",        "dup_x2",      "dup2",          "dup2_x1",       "dup2_x2",      "swap",
    "iadd",          "ladd",        "fadd",          "dadd",          "isub",         "lsub",
    "fsub",          "dsub",        "imul",          "lmul",          "fmul",         "dmul",
    "idiv",          "ldiv",        "fdiv",          "ddiv",          "irem",         "lrem",
    "frem",          "drem",        "ineg",          "lneg",          "fneg",         "dneg",
    "ishl",          "lshl",        "ishr",          "lshr",          "iushr",        "lushr",
    "iand",          "land",        "ior",           "lor",           "ixor",         "lxor",
    "iinc",          "i2l",         "i2f",           "i2d",           "l2i",          "l2f",
    "l2d",           "f2i",         "f2l",           "f2d",           "d2i",          "d2l",
    "d2f",           "i2b",         "i2c",           "i2s",           "lcmp",         "fcmpl",
    "fcmpg",         "dcmpl",       "dcmpg",         "ifeq",          "ifne",         "iflt",
    "ifge",          "ifgt",        "ifle",          "if_icmpeq",     "if_icmpne",    "if_icmplt",
    "if_icmpge",     "if_icmpgt",   "if_icmple",     "if_acmpeq",     "if_acmpne",    "goto",
    "jsr",           "ret",         "tableswitch",   "lookupswitch",  "ireturn",      "lreturn",
    "freturn",       "dreturn",     "areturn",       "return",        "getstatic",    "putstatic",
    "getfield",      "putfield",    "invokevirtual", "invokespecial", "invokestatic", "invokeinterface",
    "NOT_SUPPORTED", "new",         "newarray",      "anewarray",     "arraylength",  "athrow",
    "checkcast",     "instanceof",  "monitorenter",  "monitorexit",   "wide",         "multianewarray",
    "ifnull",        "ifnonnull",   "goto_w",        "jsr_w",
};

// One opcode's properties, worked out afresh by Describe on each call.
struct OpcodeRecord {
    const char* mnemonic;
    uint8_t kind;
    int16_t stackEffect;
};

// Marks opcodes without a fixed stack effect. It is not a count, so callers have to test for it
// before adding effects up.
constexpr int kVaries = -999;

// Starts from no operands and no stack effect, and changes only what differs, so an opcode missing
// from the ranges below counts as a plain one-byte instruction. Effects are net values, with a
// long or double counted as one: iadd takes two and leaves one, giving -1.
OpcodeRecord Describe(int op) {
    OpcodeRecord r{"RESERVED", OPK_NONE, 0};
    if (op < 0xca)
        r.mnemonic = kMnemonics[op];
    switch (op) {
    case 0xe9:
        r.mnemonic = "TESTeq";
        return r;
    case 0xea:
        r.mnemonic = "TESTne";
        return r;
    case 0xeb:
        r.mnemonic = "TESTlt";
        return r;
    case 0xec:
        r.mnemonic = "TESTge";
        return r;
    case 0xed:
        r.mnemonic = "TESTgt";
        return r;
    case 0xee:
        r.mnemonic = "TESTle";
        return r;
    case 0xf8:
        r.mnemonic = "ACOMP";
        return r;
    default:
        break;
    }
    // Opcodes beyond the mnemonic table end here with no operands and effect 0, whether they have
    // a name of their own or stay "RESERVED".
    if (op >= 0xca)
        return r;
    // Operand kinds.
    if (op == 0x10)
        r.kind = OPK_S1;
    else if (op == 0x11 || (op >= 0x99 && op <= 0xa8) || op == 0xc6 || op == 0xc7)
        r.kind = OPK_S2;
    else if (op == 0xc8 || op == 0xc9)
        r.kind = OPK_S4;
    else if (op == 0x12 || (op >= 0x15 && op <= 0x19) || (op >= 0x36 && op <= 0x3a) || op == 0xa9 ||
             op == 0xbc)
        r.kind = OPK_U1;
    else if (op == 0x13 || op == 0x14 || (op >= 0xb2 && op <= 0xb8) || op == 0xbb || op == 0xbd ||
             op == 0xc0 || op == 0xc1)
        r.kind = OPK_U2;
    else if (op == 0x84)
        r.kind = OPK_IINC;
    else if (op == 0xc5)
        r.kind = OPK_MULTI;
    else if (op == 0xaa || op == 0xab || op == 0xb9 || op == 0xc4)
        r.kind = OPK_SPECIAL;
    // Stack effects, counted in values.
    if ((op >= 0x01 && op <= 0x2d) || op == 0xb2 || op == 0xbb || op == 0xa8 || op == 0xc9)
        r.stackEffect = 1;
    else if (op >= 0x5c && op <= 0x5e)
        r.stackEffect = 2;
    else if (op >= 0x59 && op <= 0x5b)
        r.stackEffect = 1;
    else if ((op >= 0x2e && op <= 0x35) || (op >= 0x36 && op <= 0x4e) || (op >= 0x60 && op <= 0x73) ||
             (op >= 0x78 && op <= 0x83) || (op >= 0x94 && op <= 0x98) || (op >= 0x99 && op <= 0x9e) ||
             op == 0xb3 || op == 0x57 || (op >= 0xac && op <= 0xb0) || op == 0xaa || op == 0xab ||
             op == 0xc2 || op == 0xc3 || op == 0xc6 || op == 0xc7)
        r.stackEffect = -1;
    else if ((op >= 0x9f && op <= 0xa6) || op == 0x58)
        r.stackEffect = -2;
    else if (op >= 0x4f && op <= 0x56)
        r.stackEffect = -3;
    else if ((op >= 0xb4 && op <= 0xb9) || op == 0xc4 || op == 0xc5)
        r.stackEffect = kVaries;
    return r;
}

} // namespace

const char* OpcodeMnemonic(uint8_t opcode) {
    return Describe(opcode).mnemonic;
}

uint8_t OpcodeOperandKind(uint8_t opcode) {
    return Describe(opcode).kind;
}

int OpcodeStackEffect(uint8_t opcode) {
    return Describe(opcode).stackEffect;
}

// Gives the number of bytes after the opcode, or -1 for the special kind: the two switches,
// invokeinterface and wide. Callers must handle -1 before using the result as a size.
int OpcodeOperandLength(uint8_t opcode) {
    switch (OpcodeOperandKind(opcode)) {
    case OPK_NONE:
        return 0;
    case OPK_S1:
    case OPK_U1:
        return 1;
    case OPK_S2:
    case OPK_U2:
    case OPK_IINC:
        return 2;
    case OPK_MULTI:
        return 3;
    case OPK_S4:
        return 4;
    default:
        return -1;
    }
}

bool IsBranchOpcode(uint8_t opcode) {
    return (opcode >= 0x99 && opcode <= 0xa8) || opcode == 0xaa || opcode == 0xab || opcode == 0xc8 ||
           opcode == 0xc9;
}

// ---- Instructions ----

int ReadInstruction(CClassFileBuffer& b, CJVMByteCode* ins) {
    if (b.ReadU1(&ins->m_opcode) != 0)
        return JVM_ERR_REJECTED;
    ins->m_special.clear();
    // An instruction object may be reused, and shorter operands would otherwise leave bytes of the
    // previous instruction behind them.
    std::memset(ins->m_operands, 0, sizeof ins->m_operands);
    uint8_t op = ins->m_opcode;
    int length = OpcodeOperandLength(op);
    if (length >= 0) {
        std::string bytes;
        if (b.ReadBytes(&bytes, static_cast<uint32_t>(length)) != 0)
            return JVM_ERR_REJECTED;
        // The longest fixed length is 4, which is exactly the size of the operand array; a longer
        // operand kind would need a larger one.
        std::memcpy(ins->m_operands, bytes.data(), bytes.size());
        return 0;
    }
    if (op == OP_INVOKEINTERFACE) {
        uint16_t index = 0;
        uint8_t count = 0, zero = 0;
        if (b.ReadU2(&index) != 0 || b.ReadU1(&count) != 0 || b.ReadU1(&zero) != 0)
            return JVM_ERR_REJECTED;
        // The index is split into its two bytes again so that U2() works here as for the other
        // calls: 0x0123 is kept as 01 23.
        ins->m_operands[0] = static_cast<uint8_t>(index >> 8);
        ins->m_operands[1] = static_cast<uint8_t>(index);
        ins->m_operands[2] = count;
        ins->m_operands[3] = zero;
        return 0;
    }
    if (op == OP_TABLESWITCH || op == OP_LOOKUPSWITCH) {
        int32_t def = 0, low = 0, high = 0;
        // Both switches share one layout: default, low, high, then one entry for each value from
        // low to high, with no alignment padding after the opcode.
        if (b.ReadS4(&def) != 0 || b.ReadS4(&low) != 0 || b.ReadS4(&high) != 0 || high < low)
            return JVM_ERR_REJECTED;
        // Computed in 64 bits because the full int range gives 2^32 entries, which would overflow
        // an int. With low 1 and high 3 the result is 3.
        uint64_t entries = static_cast<uint64_t>(static_cast<int64_t>(high) - low + 1);
        // Refuses a table larger than the remaining bytes before any memory is taken for it. It
        // also means the reads in the loop cannot fail, so their results are not tested.
        if (entries * 4 > b.Remaining())
            return JVM_ERR_REJECTED;
        ins->m_special = {def, low, high};
        for (uint64_t i = 0; i < entries; ++i) {
            int32_t v = 0;
            b.ReadS4(&v);
            ins->m_special.push_back(v);
        }
        return 0;
    }
    return 0; // wide: no operand bytes of its own
}

// Gives the encoded size in bytes, opcode included, and must agree with what ReadInstruction
// consumes.
int InstructionLength(const CJavaByteCode& ins) {
    if (ins.m_opcode == OP_INVOKEINTERFACE)
        return 5;
    // The special list holds default, low and high as well as the table. For low 1 and high 3 that
    // is 6 values, so 1 + 4 * 6 = 25 bytes.
    if (ins.m_opcode == OP_TABLESWITCH || ins.m_opcode == OP_LOOKUPSWITCH)
        return 1 + 4 * static_cast<int>(ins.m_special.size());
    int length = OpcodeOperandLength(ins.m_opcode);
    // For wide the length is -1, which must count as zero: it is a one-byte instruction, and the
    // opcode after it is decoded separately.
    return 1 + (length > 0 ? length : 0);
}

std::string InstructionText(const CJavaByteCode& ins) {
    char text[64];
    const char* m = OpcodeMnemonic(ins.m_opcode);
    switch (OpcodeOperandKind(ins.m_opcode)) {
    case OPK_S1:
        std::snprintf(text, sizeof text, "%s %d", m, ins.S1());
        break;
    case OPK_S2:
        std::snprintf(text, sizeof text, "%s %d", m, ins.S2());
        break;
    case OPK_S4:
        std::snprintf(text, sizeof text, "%s %d", m, ins.S4());
        break;
    case OPK_U1:
        std::snprintf(text, sizeof text, "%s %d", m, ins.U1());
        break;
    case OPK_U2:
        std::snprintf(text, sizeof text, "%s %d", m, ins.U2());
        break;
    case OPK_IINC:
        // The first operand is an unsigned variable number and the second a signed step, so the
        // bytes 01 ff print as "iinc 1 -1".
        std::snprintf(text, sizeof text, "%s %d %d", m, ins.U1(), static_cast<int8_t>(ins.m_operands[1]));
        break;
    case OPK_MULTI:
        std::snprintf(text, sizeof text, "%s %d %d", m, ins.U2(), ins.m_operands[2]);
        break;
    case OPK_SPECIAL:
        if (ins.m_opcode == OP_INVOKEINTERFACE)
            std::snprintf(text, sizeof text, "%s %d %d 0", m, ins.U2(), ins.m_operands[2]);
        else
            std::snprintf(text, sizeof text, "%s ", m);
        break;
    default:
        // The space after the mnemonic stays even without operands, so a text comparison has to
        // expect it.
        std::snprintf(text, sizeof text, "%s ", m);
        break;
    }
    return text;
}

// For iinc, a is the variable and c the step; for multianewarray and invokeinterface, a is the
// pool index and c the count. Other kinds ignore c. Values are cut to the operand's width without
// a range test, so the caller has to keep them within it.
void WriteInstruction(CClassFileBuffer& b, uint8_t opcode, int32_t a, int32_t c) {
    b.AppendBigEndian(opcode, 1);
    switch (OpcodeOperandKind(opcode)) {
    case OPK_S1:
    case OPK_U1:
        b.AppendBigEndian(static_cast<uint32_t>(a), 1);
        break;
    case OPK_S2:
    case OPK_U2:
        b.AppendBigEndian(static_cast<uint32_t>(a), 2);
        break;
    case OPK_S4:
        b.AppendBigEndian(static_cast<uint32_t>(a), 4);
        break;
    case OPK_IINC:
        b.AppendBigEndian(static_cast<uint32_t>(a), 1);
        b.AppendBigEndian(static_cast<uint32_t>(c), 1);
        break;
    case OPK_MULTI:
        b.AppendBigEndian(static_cast<uint32_t>(a), 2);
        b.AppendBigEndian(static_cast<uint32_t>(c), 1);
        break;
    default:
        if (opcode == OP_INVOKEINTERFACE) {
            b.AppendBigEndian(static_cast<uint32_t>(a), 2);
            b.AppendBigEndian(static_cast<uint32_t>(c), 1);
            b.AppendBigEndian(0, 1);
        }
        break;
    }
}

// ---- Line numbers ----

uint16_t LineForInstruction(const LineNumberTable& table, uint16_t index) {
    uint16_t line = 0;
    bool found = false;
    uint16_t best = 0;
    for (const auto& [at, l] : table) {
        if (at <= index && (!found || at >= best)) {
            found = true;
            best = at;
            line = l;
        }
    }
    return line;
}

void AddLineEntry(LineNumberTable& table, uint16_t index, uint16_t line) {
    if (table.empty() || table.back().second != line)
        table.emplace_back(index, line);
}

void WriteLineNumberTable(CClassFileBuffer& b, CConstantPool& pool, const LineNumberTable& table) {
    // This may add the attribute's name to the pool, so the pool itself must be written out after
    // this call, or the index could point past its end.
    b.AppendBigEndian(pool.AddUtf8("LineNumberTable"), 2);
    // The length covers the two-byte count and four bytes per entry, but not the name index or the
    // length field: three entries give 14.
    b.AppendBigEndian(4 * table.size() + 2, 4);
    b.AppendBigEndian(table.size(), 2);
    for (const auto& [at, line] : table) {
        b.AppendBigEndian(at, 2);
        b.AppendBigEndian(line, 2);
    }
}
