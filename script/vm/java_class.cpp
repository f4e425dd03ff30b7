/*
 * Turns the bytes of a script's class file into a constant pool, methods and attributes, then ties
 * instructions to the constants, script methods or native handlers they refer to. The bytes must
 * be in m_bytes before Parse() runs, and PreProcess() works on what a successful Parse() left
 * behind. The parsing steps share m_bytes and its read position, so they have to consume fields
 * exactly in file order. The queries at the end look only at the parsed pool, methods and
 * attributes, so they need Parse() but not PreProcess().
 */
#include "script/vm/java_class.h"

#include "foundation/stats/timing_statistic.h"
#include "inspection/sensor/sensor.h"
#include "script/vm/fast_paths.h"
#include "script/vm/jvm_error.h"

namespace {

constexpr const char* kSensorClass = "LZOR/Sensor;";

// The function-local static registers the statistic once, on the first call, and later calls reuse
// the pointer.
CTimingStatistic* ParseStatistic() {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CJavaClass::Parse()");
    return statistic;
}

CTimingStatistic* PreProcessStatistic() {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CJavaClass::PreProcess");
    return statistic;
}

// Makes the enclosing function return JVM_ERR_REJECTED when a read fails, so the reader's own code
// is dropped. Pool lookups are checked by hand instead, because their code is passed on to the
// caller.
#define TRY_READ(expr)                                                                                       \
    do {                                                                                                     \
        if ((expr) != 0)                                                                                     \
            return JVM_ERR_REJECTED;                                                                         \
    } while (0)

} // namespace

void CJavaClass::Clear() {
    m_bytes.Reset(0);
    m_pool.m_entries.clear();
    m_methods.clear();
    m_attributes.clear();
    m_minorVersion = m_majorVersion = m_accessFlags = 0;
    m_sourceText.clear();
    m_className.clear();
}

int CJavaClass::Parse() {
    CCpuTimingScope timing(ParseStatistic());
    int rc = ParseBody();
    if (rc != 0) {
        // Keep the bytes (the transfer owns them) but nothing read from them.
        CClassFileBuffer bytes = std::move(m_bytes);
        // Clear() also empties m_bytes, which is why the buffer is moved out first and put back
        // afterwards.
        Clear();
        m_bytes = std::move(bytes);
        // Rewinds, so the kept bytes can be read from their start again.
        m_bytes.m_read = 0;
    }
    return rc;
}

// Resets the parsed parts itself instead of calling Clear(), which would discard the bytes about
// to be read. An early return can leave members half filled; Parse() wipes them.
int CJavaClass::ParseBody() {
    m_pool.m_entries.clear();
    m_methods.clear();
    m_attributes.clear();
    m_sourceText.clear();
    m_className.clear();
    CClassFileBuffer& b = m_bytes;
    b.m_read = 0;
    uint32_t magic = 0;
    TRY_READ(b.ReadU4(&magic));
    if (magic != 0xCAFEBABE)
        return JVM_ERR_REJECTED;
    TRY_READ(b.ReadU2(&m_minorVersion));
    TRY_READ(b.ReadU2(&m_majorVersion));
    // The pool has to be read and checked before anything below, since the class, method and
    // attribute names are all indices into it.
    if (m_pool.Read(b) != 0 || m_pool.Check() != 0)
        return JVM_ERR_REJECTED;
    TRY_READ(b.ReadU2(&m_accessFlags));
    uint16_t thisClass = 0;
    TRY_READ(b.ReadU2(&thisClass));
    if (int rc = m_pool.ClassName(thisClass, &m_className); rc != 0)
        return rc;
    uint16_t super = 0, interfaces = 0, fields = 0;
    TRY_READ(b.ReadU2(&super));
    TRY_READ(b.ReadU2(&interfaces));
    TRY_READ(b.ReadU2(&fields));
    // Scripts declare neither: their entries would be read as methods.
    if (interfaces != 0 || fields != 0)
        return JVM_ERR_REJECTED;
    uint16_t methodCount = 0;
    TRY_READ(b.ReadU2(&methodCount));
    // A method takes at least 8 bytes: flags, name, descriptor and attribute count, two each. A
    // count of 100 therefore needs 800 bytes remaining. Testing this before the resize keeps a
    // short file from causing a large allocation.
    if (static_cast<size_t>(methodCount) * 8 > b.Remaining())
        return JVM_ERR_REJECTED;
    m_methods.resize(methodCount);
    for (CJavaMethod& method : m_methods)
        if (int rc = ParseMethod(method); rc != 0)
            return rc;
    uint16_t attributeCount = 0;
    TRY_READ(b.ReadU2(&attributeCount));
    for (int i = 0; i < attributeCount; ++i) {
        uint16_t nameIndex = 0;
        TRY_READ(b.ReadU2(&nameIndex));
        CJavaAttribute attribute;
        if (int rc = m_pool.AttributeName(nameIndex, &attribute.name); rc != 0)
            return rc;
        TRY_READ(b.ReadU4(&attribute.length));
        TRY_READ(b.ReadBytes(&attribute.bytes, attribute.length));
        // The source text is stored apart from the other attributes, so FindAttribute() does not
        // find it under this name.
        if (attribute.name == "ZOR.SourceText")
            m_sourceText = std::move(attribute.bytes);
        else
            m_attributes.push_back(std::move(attribute));
    }
    return 0;
}

int CJavaClass::ParseMethod(CJavaMethod& m) {
    CClassFileBuffer& b = m_bytes;
    TRY_READ(b.ReadU2(&m.accessFlags));
    TRY_READ(b.ReadU2(&m.nameIndex));
    TRY_READ(b.ReadU2(&m.descriptorIndex));
    if (int rc = m_pool.Utf8(m.nameIndex, &m.name); rc != 0)
        return rc;
    if (int rc = m_pool.Utf8(m.descriptorIndex, &m.descriptor); rc != 0)
        return rc;
    m.parameterCount = CountSignatureArguments(m.descriptor.c_str());
    uint16_t attributeCount = 0;
    TRY_READ(b.ReadU2(&attributeCount));
    for (int i = 0; i < attributeCount; ++i) {
        uint16_t nameIndex = 0;
        TRY_READ(b.ReadU2(&nameIndex));
        std::string name;
        if (int rc = m_pool.AttributeName(nameIndex, &name); rc != 0)
            return rc;
        // The attribute's length is still unread here. ParseCode() reads it itself, while the
        // other branch reads it in order to skip the body; each must consume it to keep the
        // position right.
        if (name == "Code") {
            if (int rc = ParseCode(m, nameIndex); rc != 0)
                return rc;
        } else {
            uint32_t length = 0;
            TRY_READ(b.ReadU4(&length));
            TRY_READ(b.Skip(length));
        }
    }
    return 0;
}

// Reads a Code attribute from its length field onwards, the name index having been consumed by
// ParseMethod(). The count is a number of instructions, not of bytes: one ReadInstruction() call
// fills each element.
int CJavaClass::ParseCode(CJavaMethod& m, uint16_t nameIndex) {
    CClassFileBuffer& b = m_bytes;
    m.codeNameIndex = nameIndex;
    uint32_t length = 0, count = 0;
    TRY_READ(b.ReadU4(&length));
    TRY_READ(b.ReadU2(&m.localCount));
    TRY_READ(b.ReadU2(&m.stackSize));
    TRY_READ(b.ReadU4(&count));
    // Every instruction takes at least its opcode byte.
    if (count > b.Remaining())
        return JVM_ERR_REJECTED;
    // Emptying first makes resize() build fresh elements, so nothing survives from an earlier Code
    // attribute of the same method.
    m.code.clear();
    m.code.resize(count);
    for (CJVMByteCode& ins : m.code)
        TRY_READ(ReadInstruction(b, &ins));
    TRY_READ(b.ReadU2(&m.exceptionTableLength));
    // Scripts have no handlers: the entries would be read as attributes.
    if (m.exceptionTableLength != 0)
        return JVM_ERR_REJECTED;
    uint16_t attributeCount = 0;
    TRY_READ(b.ReadU2(&attributeCount));
    for (int i = 0; i < attributeCount; ++i) {
        uint16_t attributeName = 0;
        TRY_READ(b.ReadU2(&attributeName));
        std::string name;
        if (int rc = m_pool.AttributeName(attributeName, &name); rc != 0)
            return rc;
        uint32_t attributeLength = 0;
        TRY_READ(b.ReadU4(&attributeLength));
        if (name != "LineNumberTable") {
            TRY_READ(b.Skip(attributeLength));
            continue;
        }
        uint16_t entries = 0;
        TRY_READ(b.ReadU2(&entries));
        // An entry is two 2-byte values, an instruction position and a source line, so 3 entries
        // need 12 bytes.
        if (static_cast<size_t>(entries) * 4 > b.Remaining())
            return JVM_ERR_REJECTED;
        m.lines.clear();
        for (int e = 0; e < entries; ++e) {
            uint16_t at = 0, line = 0;
            TRY_READ(b.ReadU2(&at));
            TRY_READ(b.ReadU2(&line));
            m.lines.emplace_back(at, line);
        }
    }
    return 0;
}

// Resolves a method's instructions before handing it to PrepareFastPaths(), which thus sees them
// in their final form. An instruction that cannot be resolved is no error here: it stays
// RESOLVED_NONE and the result is still 0.
int CJavaClass::PreProcess() {
    CCpuTimingScope timing(PreProcessStatistic());
    for (CJavaMethod& method : m_methods) {
        for (CJVMByteCode& ins : method.code)
            Resolve(ins);
        PrepareFastPaths(method);
    }
    return 0;
}

// Replaces a pool index with something usable at run time: a value, a text, a handler or a method.
// The fields are reset first, so a repeated call leaves nothing stale, and every failed lookup
// simply returns with RESOLVED_NONE.
void CJavaClass::Resolve(CJVMByteCode& ins) {
    ins.m_kind = RESOLVED_NONE;
    ins.m_value = 0;
    ins.m_handler = nullptr;
    ins.m_method = nullptr;
    ins.m_text.clear();
    uint8_t op = ins.m_opcode;
    const CConstantPoolEntry* e = nullptr;
    // LDC carries a one-byte index, the other pool instructions a two-byte one. MULTIANEWARRAY is
    // named separately because a dimension count follows its index.
    if (op == OP_LDC)
        e = m_pool.Entry(ins.U1());
    else if (OpcodeOperandKind(op) == OPK_U2 || op == OP_MULTIANEWARRAY)
        e = m_pool.Entry(ins.U2());
    if (!e)
        return;
    std::string cls, name, descriptor;
    uint16_t nameIndex = 0;
    switch (op) {
    case OP_LDC:
    case OP_LDC_W:
        if (e->tag == CP_INTEGER) {
            ins.m_kind = RESOLVED_INT;
            ins.m_value = e->value;
        } else if (e->tag == CP_FLOAT) {
            ins.m_kind = RESOLVED_FLOAT;
            ins.m_value = e->value;
        } else if (e->tag == CP_STRING && m_pool.Utf8(e->first, &ins.m_text) == 0) {
            ins.m_kind = RESOLVED_TEXT;
        }
        return;
    case OP_LDC2_W:
        if (e->tag == CP_LONG || e->tag == CP_DOUBLE) {
            ins.m_kind = e->tag == CP_LONG ? RESOLVED_LONG : RESOLVED_DOUBLE;
            ins.m_value = static_cast<int64_t>(e->value);
        }
        return;
    case OP_GETSTATIC:
    case OP_PUTSTATIC:
    case OP_GETFIELD:
    case OP_PUTFIELD: {
        if (m_pool.MemberRef(ins.U2(), CP_FIELDREF, &cls, &name, &descriptor, &nameIndex) != 0)
            return;
        // Static fields are kept by name alone; the class and descriptor read from the pool play
        // no part.
        if (op == OP_GETSTATIC || op == OP_PUTSTATIC) {
            ins.m_kind = RESOLVED_TEXT;
            ins.m_text = name;
        } else if (cls == kSensorClass) {
            // A field of the sensor class is named after a sensor, as CollectSensorReferences()
            // shows, so there is no fixed native field to bind. The name and its pool index are
            // kept instead.
            ins.m_kind = RESOLVED_TEXT;
            ins.m_value = nameIndex;
            ins.m_text = name;
        } else if (const CNativeMethod* field =
                       FindNativeField(cls.c_str(), name.c_str(), descriptor.c_str());
                   field && field->resolver) {
            // The resolver turns the name into a number now. A field that is unknown or has no
            // resolver stays RESOLVED_NONE.
            ins.m_kind = RESOLVED_FIELD;
            ins.m_value = field->resolver(name.c_str());
        }
        return;
    }
    case OP_INVOKEVIRTUAL:
    case OP_INVOKESPECIAL:
    case OP_INVOKESTATIC: {
        if (m_pool.MemberRef(ins.U2(), CP_METHODREF, &cls, &name, &descriptor) != 0)
            return;
        // The script's own methods are tried first and must match in both name and descriptor, so
        // overloads stay apart. Without a match the search goes on to the native methods.
        if (cls == m_className) {
            for (const CJavaMethod& m : m_methods) {
                if (m.name == name && m.descriptor == descriptor) {
                    ins.m_kind = RESOLVED_METHOD;
                    // Points into m_methods, so it holds only while that vector is left alone;
                    // after another Parse(), PreProcess() must run again.
                    ins.m_method = &m;
                    return;
                }
            }
        }
        if (const CNativeMethod* native = FindNativeMethod(cls.c_str(), name.c_str(), descriptor.c_str())) {
            ins.m_kind = RESOLVED_NATIVE;
            ins.m_handler = native->handler;
        }
        return;
    }
    case OP_NEW:
        if (m_pool.ClassName(ins.U2(), &cls) == 0) {
            // Creation is looked up as a native method named <new> that takes nothing and returns
            // the class: LZOR/Sensor; gives the signature ()LZOR/Sensor;.
            std::string signature = "()" + cls;
            if (const CNativeMethod* native = FindNativeMethod(cls.c_str(), "<new>", signature.c_str())) {
                ins.m_kind = RESOLVED_NATIVE;
                ins.m_handler = native->handler;
            }
        }
        return;
    case OP_ANEWARRAY:
    case OP_MULTIANEWARRAY:
        if (m_pool.ClassName(ins.U2(), &ins.m_text) == 0)
            ins.m_kind = RESOLVED_TEXT;
        return;
    default:
        return;
    }
}

// Compares name and descriptor joined together, so inspect with ()V matches but inspect with (I)V
// does not. Returns null when the script lacks the wanted entry; a found pointer refers into
// m_methods.
const CJavaMethod* CJavaClass::FindEntryMethod(bool background) const {
    const char* target = background ? "main([LZOR/String;)V" : "inspect()V";
    for (const CJavaMethod& m : m_methods)
        if (m.name + m.descriptor == target)
            return &m;
    return nullptr;
}

// Scans the constant pool rather than the code, so a reference counts even if no instruction uses
// it. Entries that are not method references make MemberRef() fail and are passed over.
bool CJavaClass::UsesSensorOutputs() const {
    for (int i = 0; i < m_pool.Count(); ++i) {
        std::string cls, name, descriptor;
        if (m_pool.MemberRef(i, CP_METHODREF, &cls, &name, &descriptor) != 0 || cls != kSensorClass)
            continue;
        // The registered GetNumOutputs answers an int.
        if ((name == "SetOutputIndex" && descriptor == "(I)Z") ||
            (name == "GetNumOutputs" && descriptor == "()I"))
            return true;
    }
    return false;
}

// Adds the sensors that the script names as fields of the sensor class. Names without a matching
// sensor, and the script's own sensor, are skipped without affecting the result. False means there
// was no sensor or product to search from, or that an Add() failed.
bool CJavaClass::CollectSensorReferences(CSensorIdList& ids, const CSensor* scriptSensor) const {
    if (!scriptSensor || !scriptSensor->m_product)
        return false;
    bool all = true;
    for (int i = 0; i < m_pool.Count(); ++i) {
        std::string cls, name, descriptor;
        if (m_pool.MemberRef(i, CP_FIELDREF, &cls, &name, &descriptor) != 0 || cls != kSensorClass)
            continue;
        CSensor* sensor = FindSensorByDisplayName(scriptSensor->m_product, name.c_str());
        // Add() stands left of && so that it still runs after a failure: results of true, false,
        // true give false overall, yet the third id was offered too.
        if (sensor && sensor != scriptSensor)
            all = ids.Add(sensor->m_id) && all;
    }
    return all;
}

// Copies the first attribute of that name. A null out merely tests for presence, and on a miss out
// is left untouched.
bool CJavaClass::FindAttribute(const char* name, CJavaAttribute* out) const {
    for (const CJavaAttribute& a : m_attributes) {
        if (a.name == name) {
            if (out)
                *out = a;
            return true;
        }
    }
    return false;
}
