// The class-file model and class loading, on class files assembled here with the model's own
// writing direction: what javac cannot make (the system's opcodes, jsr/ret, one-entry 64-bit
// constants, malformed pools and attributes).
#include "foundation/stats/timing_statistic.h"
#include "script/lib/native_table.h"
#include "script/tests/class_asm.h"
#include "script/vm/java_class.h"
#include "script/vm/jvm_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Resolver registered for the fields of LTest/Pt;. It answers 3 for X and -1 for any other name. Q
// is registered with the same resolver, so it shows the case of a field that the registry holds
// but its resolver does not know.
int FieldIndex(const char* name) {
    return std::string(name) == "X" ? 3 : -1;
}
// Only the address of this allocator matters here: the test compares it with the handler that
// PreProcess puts on a new instruction. No test in this file runs it.
int NewPoint(CJVMRunTime*) {
    return 0;
}

class ClassFile : public ::testing::Test {
protected:
    // Registration happens once, before the first test, because both PreProcess and
    // UsesSensorOutputs are checked here against registered signatures. The "<new>" entry is what
    // gives LTest/Pt; an allocator, and the two field entries give it X and Q.
    static void SetUpTestSuite() {
        RegisterScriptNatives();
        RegisterNativeMethod(NewPoint, "LTest/Pt;", "<new>", "()LTest/Pt;", 0, NATIVE_KIND_METHOD, nullptr);
        RegisterNativeMethod(nullptr, "LTest/Pt;", "X", "I", 0, NATIVE_KIND_FIELD, FieldIndex);
        RegisterNativeMethod(nullptr, "LTest/Pt;", "Q", "I", 0, NATIVE_KIND_FIELD, FieldIndex);
    }
};

TEST_F(ClassFile, AssembledProgramParsesAndResolves) {
    ClassAsm a;
    AsmMethod m;
    m.name = "inspect";
    m.descriptor = "()V";
    // Pool entries have to exist before the code is written, since an instruction carries the pool
    // index as its operand. The indexes are kept in variables because the checks further down use
    // some of them again.
    uint16_t i42 = a.pool.AddInteger(42), f15 = a.pool.AddFloat(1.5f), s = a.pool.AddString("hello");
    uint16_t big = a.pool.AddLong(0x123456789ALL), dbl = a.pool.AddDouble(-2.5);
    uint16_t own = a.pool.AddMethodref(a.name, "helper", "(IJ)I");
    uint16_t missing = a.pool.AddMethodref(a.name, "absent", "()V");
    uint16_t native = a.pool.AddMethodref("LZOR/System;", "MB_WriteInt", "(II)I");
    uint16_t ptX = a.pool.AddFieldref("LTest/Pt;", "X", "I");
    uint16_t ptQ = a.pool.AddFieldref("LTest/Pt;", "Q", "I");
    uint16_t sensorField = a.pool.AddFieldref("LZOR/Sensor;", "Point.X", "I");
    // AddFieldref has already put this name and type into the pool, and the writing direction
    // reuses equal entries, so this call only finds its index. The check on c[11].m_value needs it
    // to reach the index of the name "Point.X".
    uint16_t sensorName = a.pool.AddNameAndType("Point.X", "I");
    uint16_t ptClass = a.pool.AddClass("LTest/Pt;"), product = a.pool.AddClass("LZOR/Product;");
    m.Op(0x12, i42);         // 0 ldc int
    m.Op(0x12, f15);         // 1 ldc float
    m.Op(0x13, s);           // 2 ldc_w string
    m.Op(0x14, big);         // 3 ldc2_w long
    m.Op(0x14, dbl);         // 4 ldc2_w double
    m.Op(0x12, ptClass);     // 5 ldc of a class: left unresolved
    m.Op(0xb8, own);         // 6
    m.Op(0xb8, missing);     // 7
    m.Op(0xb8, native);      // 8
    m.Op(0xb4, ptX);         // 9
    m.Op(0xb5, ptQ);         // 10
    m.Op(0xb4, sensorField); // 11
    m.Op(0xbb, ptClass);     // 12
    m.Op(0xbb, product);     // 13: no allocator
    m.Op(0xbd, ptClass);     // 14
    m.Op(0xc5, ptClass, 2);  // 15
    m.Op(0xee);              // 16 TESTle
    m.Op(0xf8);              // 17 ACOMP
    m.Op(0xa8, 21);          // 18 jsr
    m.Op(0xa7, -3);          // 19 goto: absolute index as written
    m.Op(0xb1);              // 20
    m.Op(0x3a, 1);           // 21 astore 1
    m.Op(0xa9, 1);           // 22 ret 1
    m.Op(0x84, 1, -5);       // 23 iinc
    // 70000 does not fit into 16 bits, so it shows that the four-byte operand is read whole. It
    // also lies far beyond the 27 instructions, and the file still loads: a branch target is not
    // checked at that point.
    m.Op(0xc8, 70000);       // 24 goto_w
    m.Op(0x10, -7);          // 25 bipush
    m.Op(0x11, -300);        // 26 sipush
    AddLineEntry(m.lines, 0, 10);
    AddLineEntry(m.lines, 3, 10); // same line: not added
    AddLineEntry(m.lines, 6, 12);
    a.methods.push_back(std::move(m));
    AsmMethod h;
    h.name = "helper";
    h.descriptor = "(IJ)I";
    h.Op(0x1a);
    h.Op(0xac);
    a.methods.push_back(std::move(h));
    AsmMethod mainMethod;
    mainMethod.name = "main";
    mainMethod.descriptor = "([LZOR/String;)V";
    mainMethod.Op(0xb1);
    a.methods.push_back(std::move(mainMethod));
    a.attributes = {{"ZOR.SourceText", "class A {}"}, {"Other", "xyz"}, {"ZOR.SourceText", "second"}};

    CJavaClass cls;
    ASSERT_EQ(Load(cls, a.Bytes()), 0);
    EXPECT_EQ(cls.m_className, "LTest/Script;");
    EXPECT_EQ(cls.m_sourceText, "second"); // a later source attribute replaces an earlier one
    CJavaAttribute other;
    ASSERT_TRUE(cls.FindAttribute("Other", &other));
    EXPECT_EQ(other.bytes, "xyz");
    EXPECT_EQ(other.length, 3u);
    // The source text is taken out into m_sourceText and is not kept among the general attributes,
    // so a search for it by name finds nothing, while "Other" is found with its bytes.
    EXPECT_FALSE(cls.FindAttribute("ZOR.SourceText", nullptr));
    ASSERT_EQ(cls.m_methods.size(), 3u);
    const CJavaMethod& code = cls.m_methods[0];
    ASSERT_EQ(code.code.size(), 27u);
    // A long counts as one parameter, so (IJ) gives 2 and not the 3 slots that the Java standard
    // would count.
    EXPECT_EQ(cls.m_methods[1].parameterCount, 2);
    EXPECT_EQ(code.lines.size(), 2u);
    EXPECT_EQ(LineForInstruction(code.lines, 5), 10);
    EXPECT_EQ(LineForInstruction(code.lines, 26), 12);

    // The texts come from the operands as written, before PreProcess has run. An instruction
    // without operands keeps the blank after its mnemonic, as in "TESTle ", and a branch prints
    // its operand unchanged. The first text belongs to instruction 16, hence the index i - 16.
    const char* texts[] = {"TESTle ", "ACOMP ",    "jsr 21",       "goto -3",   "return ",    "astore 1",
                           "ret 1",   "iinc 1 -5", "goto_w 70000", "bipush -7", "sipush -300"};
    for (int i = 16; i <= 26; ++i)
        EXPECT_EQ(InstructionText(code.code[i]), texts[i - 16]) << i;
    EXPECT_EQ(InstructionText(code.code[15]), "multianewarray " + std::to_string(ptClass) + " 2");

    // PreProcess resolves the pool operands in place, so the results are read through the same
    // reference to the method's code. An operand that cannot be resolved does not make it fail:
    // the instruction just stays at RESOLVED_NONE, as c[5], c[7] and c[13] show.
    cls.PreProcess();
    const auto& c = code.code;
    EXPECT_EQ(c[0].m_kind, RESOLVED_INT);
    EXPECT_EQ(c[0].m_value, 42);
    EXPECT_EQ(c[1].m_kind, RESOLVED_FLOAT);
    EXPECT_EQ(c[2].m_kind, RESOLVED_TEXT);
    EXPECT_EQ(c[2].m_text, "hello");
    EXPECT_EQ(c[3].m_kind, RESOLVED_LONG);
    EXPECT_EQ(c[3].m_value, 0x123456789ALL);
    EXPECT_EQ(c[4].m_kind, RESOLVED_DOUBLE);
    EXPECT_EQ(c[5].m_kind, RESOLVED_NONE);
    EXPECT_EQ(c[6].m_kind, RESOLVED_METHOD);
    // The resolved call points at the element of m_methods itself, so the link holds only as long
    // as that container is neither resized nor replaced.
    EXPECT_EQ(c[6].m_method, &cls.m_methods[1]);
    EXPECT_EQ(c[7].m_kind, RESOLVED_NONE); // own class, no such method, no native either
    EXPECT_EQ(c[8].m_kind, RESOLVED_NATIVE);
    EXPECT_EQ(c[8].m_handler, FindNativeMethod("LZOR/System;", "MB_WriteInt", "(II)I")->handler);
    EXPECT_EQ(c[9].m_kind, RESOLVED_FIELD);
    EXPECT_EQ(c[9].m_value, 3);
    EXPECT_EQ(c[10].m_kind, RESOLVED_FIELD);
    EXPECT_EQ(c[10].m_value, -1); // the resolver does not know the name
    EXPECT_EQ(c[11].m_kind, RESOLVED_TEXT);
    EXPECT_EQ(c[11].m_text, "Point.X");
    // For a field of a system class, m_value is the pool index of the field's name, which is the
    // first half of the name-and-type entry, and m_text is the name itself.
    EXPECT_EQ(c[11].m_value, a.pool.m_entries[sensorName].first);
    EXPECT_EQ(c[12].m_kind, RESOLVED_NATIVE);
    EXPECT_EQ(c[12].m_handler, NewPoint);
    EXPECT_EQ(c[13].m_kind, RESOLVED_NONE);
    EXPECT_EQ(c[14].m_kind, RESOLVED_TEXT);
    // anewarray and new carry the same class index, but only new looks for an allocator. The array
    // instruction keeps the element class as text.
    EXPECT_EQ(c[14].m_text, "LTest/Pt;");
    EXPECT_EQ(c[15].m_kind, RESOLVED_TEXT);

    // The flag picks the entry: false finds inspect()V and true finds main([LZOR/String;)V. They
    // stand at indexes 0 and 2 with helper between them, so the choice goes by the method and not
    // by its position.
    EXPECT_EQ(cls.FindEntryMethod(false), &cls.m_methods[0]);
    EXPECT_EQ(cls.FindEntryMethod(true), &cls.m_methods[2]);
    // A reference to a sensor field, such as Point.X, does not count as using the sensor's
    // outputs.
    EXPECT_FALSE(cls.UsesSensorOutputs());
}

TEST_F(ClassFile, SensorOutputUseIsSeenByTheRegisteredSignatures) {
    struct Case {
        const char* name;
        const char* descriptor;
        bool uses;
    } cases[] = {{"GetNumOutputs", "()I", true},
                 {"SetOutputIndex", "(I)Z", true},
                 {"SetOutputIndex", "(I)I", false},
                 {"Stats", "([I)Z", false}};
    for (const Case& c : cases) {
        ClassAsm a;
        // A reference in the pool is enough: the class has no method that calls it, and PreProcess
        // is not run. Name and descriptor have to match together, so SetOutputIndex counts as (I)Z
        // but not as (I)I.
        a.pool.AddMethodref("LZOR/Sensor;", c.name, c.descriptor);
        CJavaClass cls;
        ASSERT_EQ(Load(cls, a.Bytes()), 0);
        EXPECT_EQ(cls.UsesSensorOutputs(), c.uses) << c.name << c.descriptor;
    }
}

TEST_F(ClassFile, PoolIndexesAndSixtyFourBitEntries) {
    // count 3 with a Long at index 1: the third entry is index 2.
    CClassFileBuffer b;
    // The count is the number of entries that follow, and indexes start at 0: the empty text is 0,
    // the Long 1 and the Integer 2. In the Java standard a count of 3 would mean two entries, and
    // a Long would use up two indexes.
    b.AppendBigEndian(3, 2);
    b.AppendBigEndian(CP_UTF8, 1);
    b.AppendBigEndian(0, 2); // empty text
    b.AppendBigEndian(CP_LONG, 1);
    b.AppendBigEndian(0x0102030405060708ULL, 8);
    b.AppendBigEndian(CP_INTEGER, 1);
    b.AppendBigEndian(0xFFFFFFFF, 4);
    CConstantPool pool;
    ASSERT_EQ(pool.Read(b), 0);
    ASSERT_EQ(pool.Count(), 3);
    EXPECT_EQ(pool.Entry(1)->value, 0x0102030405060708ULL);
    EXPECT_EQ(pool.Entry(2)->tag, CP_INTEGER);
    // The text starts as "x" so that the check below proves the empty entry was really written to
    // it.
    std::string text = "x";
    EXPECT_EQ(pool.Utf8(0, &text), 0);
    EXPECT_EQ(text, "");
    // An entry of the wrong kind and an index outside the pool have different codes. Index 1
    // exists but is a Long, while index 3 equals the count and is the first one outside.
    EXPECT_EQ(pool.Utf8(1, &text), JVM_ERR_CONSTANT);
    EXPECT_EQ(pool.Utf8(3, &text), JVM_ERR_INDEX);
    EXPECT_EQ(pool.ClassName(2, &text), JVM_ERR_CONSTANT);

    // The writing direction reuses equal entries.
    CConstantPool w;
    uint16_t u = w.AddUtf8("abc");
    EXPECT_EQ(w.AddUtf8("abc"), u);
    uint16_t s = w.AddString("abc");
    EXPECT_EQ(w.Count(), 2);
    EXPECT_EQ(w.AddString("abc"), s);
    // Reuse depends on the kind as well as on the value, so a Long 5 and an Integer 5 are two
    // entries.
    EXPECT_NE(w.AddLong(5), w.AddInteger(5));
}

// A small file that loads, used as the base for damaged ones. Its attribute has no bytes and comes
// last, so the file ends with a two-byte name index and a four-byte length of 0. The malformed
// cases count back from the end by that layout, so another attribute or some text here would shift
// what they patch.
std::vector<uint8_t> Minimal() {
    ClassAsm a;
    AsmMethod m;
    m.name = "inspect";
    m.descriptor = "()V";
    m.Op(0xb1);
    AddLineEntry(m.lines, 0, 1);
    a.methods.push_back(std::move(m));
    a.attributes = {{"ZOR.SourceText", ""}};
    return a.Bytes();
}

TEST_F(ClassFile, MalformedFilesAreRefusedAndLeaveNothingToRun) {
    CJavaClass cls;
    ASSERT_EQ(Load(cls, Minimal()), 0);
    EXPECT_EQ(cls.m_sourceText, "");

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int result;
    };
    std::vector<Case> cases;
    // Each call starts from a new copy, so every case differs from a good file in one byte only.
    // Offset 10 is the tag of the first pool entry: 4 bytes of magic, 4 of version and 2 of count
    // come before it.
    auto patched = [](size_t at, uint8_t value) {
        std::vector<uint8_t> b = Minimal();
        b[at] = value;
        return b;
    };
    cases.push_back({"bad magic", patched(0, 0xCB), JVM_ERR_REJECTED});
    cases.push_back({"pool tag 2", patched(10, 2), JVM_ERR_REJECTED});
    {
        // A count of 0: the pool is empty and the this-class index lies outside it.
        CClassFileBuffer b;
        b.AppendBigEndian(0xCAFEBABE, 4);
        b.AppendBigEndian(0, 4);
        b.AppendBigEndian(0, 2);
        b.AppendBigEndian(0, 2);
        b.AppendBigEndian(0, 2);
        b.AppendBigEndian(0, 8);
        cases.push_back({"pool count 0", b.m_bytes, JVM_ERR_INDEX});
    }
    {
        ClassAsm a;
        CConstantPoolEntry bad;
        bad.tag = CP_CLASS;
        bad.first = a.pool.AddInteger(1); // a Class naming an Integer
        a.pool.AddRaw(bad);
        // A wrong reference between pool entries is found by the pool's own check and gives
        // JVM_ERR_REJECTED. The same mistake in the class body, as in the cases further down,
        // gives JVM_ERR_CONSTANT or JVM_ERR_INDEX.
        cases.push_back({"pool check", a.Bytes(), JVM_ERR_REJECTED});
    }
    {
        ClassAsm a;
        CConstantPoolEntry nat;
        nat.tag = CP_NAME_AND_TYPE;
        nat.first = a.pool.AddUtf8("x");
        nat.second = 500; // outside the pool
        a.pool.AddRaw(nat);
        cases.push_back({"index outside the pool", a.Bytes(), JVM_ERR_REJECTED});
    }
    {
        ClassAsm a;
        a.interfaces = 1;
        cases.push_back({"interfaces", a.Bytes(), JVM_ERR_REJECTED});
        ClassAsm f;
        f.fields = 1;
        cases.push_back({"fields", f.Bytes(), JVM_ERR_REJECTED});
        ClassAsm e;
        AsmMethod m;
        m.name = "inspect";
        m.descriptor = "()V";
        m.Op(0xb1);
        e.methods.push_back(std::move(m));
        // The exception table belongs to a method's code, so this case needs a method, unlike the
        // two before it.
        e.exceptionEntries = 1;
        cases.push_back({"exception table", e.Bytes(), JVM_ERR_REJECTED});
    }
    {
        // This class names an Integer entry: -27.
        std::vector<uint8_t> b = Minimal();
        CClassFileBuffer r;
        r.Assign(b.data(), b.size());
        // Reading starts at 8, behind the magic and the version, where the pool's count stands.
        // After Read, m_read is just past the pool. Two bytes of access flags follow, then the
        // this-class index that is patched.
        r.m_read = 8;
        CConstantPool pool;
        ASSERT_EQ(pool.Read(r), 0);
        size_t thisAt = r.m_read + 2;
        // The loop keeps the index of the last Utf8 entry, which exists but is not a Class. The
        // pool is small enough for the index to fit the low byte, so the high byte is set to 0.
        uint8_t integer = 0;
        for (int i = 0; i < pool.Count(); ++i)
            if (pool.Entry(i)->tag == CP_UTF8)
                integer = static_cast<uint8_t>(i);
        b[thisAt] = 0;
        b[thisAt + 1] = integer;
        cases.push_back({"this class not a Class", b, JVM_ERR_CONSTANT});
        // The class attribute's name index: a Class entry gives -27, an index beyond the pool -22.
        std::vector<uint8_t> c = Minimal();
        size_t attrName = c.size() - 4 - 2; // name, length, no bytes
        uint16_t classIndex = 0;
        // Minimal() gives the same bytes each time, so the pool read from b also describes c.
        for (int i = 0; i < pool.Count(); ++i)
            if (pool.Entry(i)->tag == CP_CLASS)
                classIndex = static_cast<uint16_t>(i);
        c[attrName] = 0;
        c[attrName + 1] = static_cast<uint8_t>(classIndex);
        cases.push_back({"attribute name a Class", c, JVM_ERR_CONSTANT});
        // With 0x7F as the high byte the index is at least 32512, far outside this pool.
        c[attrName] = 0x7F;
        cases.push_back({"attribute name outside", c, JVM_ERR_INDEX});
    }
    // A refused file must leave no methods behind, however late it fails. The two attribute-name
    // cases fail at the very end of the file, after the methods, so what has been read by then has
    // to be dropped.
    for (const Case& c : cases) {
        CJavaClass k;
        EXPECT_EQ(Load(k, c.bytes), c.result) << c.what;
        EXPECT_TRUE(k.m_methods.empty()) << c.what;
        EXPECT_EQ(k.FindEntryMethod(false), nullptr) << c.what;
    }

    // Every prefix of a good file ends early and is refused.
    std::vector<uint8_t> whole = Minimal();
    for (size_t n = 0; n < whole.size(); ++n) {
        CJavaClass k;
        std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<long>(n));
        EXPECT_NE(Load(k, prefix), 0) << n;
        EXPECT_EQ(k.FindEntryMethod(false), nullptr) << n;
    }
}

// Walks the linked list of statistics and compares the whole name. The answer -1 means that no
// statistic has this name, which keeps it apart from one that has counted nothing yet.
int32_t SampleCount(const char* name) {
    for (CTimingStatistic* s = FirstTimingStatistic(); s; s = s->next)
        if (std::string(s->name) == name)
            return s->count;
    return -1;
}

TEST_F(ClassFile, ParseAndPreparationAreTimed) {
    CJavaClass cls;
    ASSERT_EQ(Load(cls, Minimal()), 0);
    cls.PreProcess();
    // Other tests in the process add to the same statistics, so the counts are taken after a first
    // load and only the growth is checked: one more for each, with the refused file included.
    int32_t parses = SampleCount("CJavaClass::Parse()"), preparations = SampleCount("CJavaClass::PreProcess");
    ASSERT_GT(parses, 0);
    ASSERT_GT(preparations, 0);
    std::vector<uint8_t> bad = Minimal();
    bad[0] = 0;
    EXPECT_NE(Load(cls, bad), 0); // a refused file is timed too
    cls.PreProcess();
    EXPECT_EQ(SampleCount("CJavaClass::Parse()"), parses + 1);
    EXPECT_EQ(SampleCount("CJavaClass::PreProcess"), preparations + 1);
}

TEST(ClassFileModel, LineTableLookup) {
    LineNumberTable t = {{0, 10}, {5, 12}, {5, 13}};
    EXPECT_EQ(LineForInstruction(t, 4), 10);
    EXPECT_EQ(LineForInstruction(t, 5), 13);
    EXPECT_EQ(LineForInstruction(t, 9), 13);
    EXPECT_EQ(LineForInstruction({}, 3), 0);
    EXPECT_EQ(LineForInstruction({{4, 7}}, 3), 0);
}

TEST(ClassFileModel, OpcodeTable) {
    // The length is the number of operand bytes, with -1 for the switches, invokeinterface and
    // wide. The effect counts whole values and not the standard's two slots for 64 bits: ldc2_w is
    // 1, while pop2 is -2 and dup2 is 2.
    struct Case {
        uint8_t op;
        const char* mnemonic;
        int kind;
        int length;
        int effect;
    } cases[] = {
        {0x00, "nop", 0, 0, 0},
        {0x10, "bipush", 1, 1, 1},
        {0x11, "sipush", 2, 2, 1},
        {0x12, "ldc", 4, 1, 1},
        {0x14, "ldc2_w", 5, 2, 1},
        {0x36, "istore", 4, 1, -1},
        {0x4f, "iastore", 0, 0, -3},
        {0x57, "pop", 0, 0, -1},
        {0x58, "pop2", 0, 0, -2},
        {0x5c, "dup2", 0, 0, 2},
        {0x84, "iinc", 7, 2, 0},
        {0x99, "ifeq", 2, 2, -1},
        {0x9f, "if_icmpeq", 2, 2, -2},
        {0xa8, "jsr", 2, 2, 1},
        {0xa9, "ret", 4, 1, 0},
        {0xaa, "tableswitch", 9, -1, -1},
        {0xb2, "getstatic", 5, 2, 1},
        {0xb4, "getfield", 5, 2, -999},
        {0xb9, "invokeinterface", 9, -1, -999},
        {0xba, "NOT_SUPPORTED", 0, 0, 0},
        {0xc4, "wide", 9, -1, -999},
        {0xc5, "multianewarray", 8, 3, -999},
        {0xc8, "goto_w", 3, 4, 0},
        {0xc9, "jsr_w", 3, 4, 1},
        {0xca, "RESERVED", 0, 0, 0},
        {0xe8, "RESERVED", 0, 0, 0},
        {0xe9, "TESTeq", 0, 0, 0},
        {0xee, "TESTle", 0, 0, 0},
        {0xef, "RESERVED", 0, 0, 0},
        {0xf8, "ACOMP", 0, 0, 0},
        {0xff, "RESERVED", 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(OpcodeMnemonic(c.op), c.mnemonic) << int(c.op);
        EXPECT_EQ(OpcodeOperandKind(c.op), c.kind) << int(c.op);
        EXPECT_EQ(OpcodeOperandLength(c.op), c.length) << int(c.op);
        EXPECT_EQ(OpcodeStackEffect(c.op), c.effect) << int(c.op);
    }
    int branches = 0;
    // op is an int because a uint8_t would wrap at 255 and the loop would not end. The sum fits
    // the 14 conditional branches 0x99 to 0xa6 with goto and jsr, then ifnull and ifnonnull, then
    // goto_w and jsr_w.
    for (int op = 0; op < 256; ++op)
        branches += IsBranchOpcode(static_cast<uint8_t>(op));
    EXPECT_EQ(branches, 16 + 2 + 2);

    // Switches read default, low, high and the table without padding.
    CClassFileBuffer b;
    b.AppendBigEndian(0xaa, 1);
    // Default 9, low 1 and high 3 call for three targets, 4, 5 and 6. That makes six values of
    // four bytes, and with the opcode a length of 25. The second switch can only be read if the
    // first took exactly these bytes.
    for (int32_t v : {9, 1, 3, 4, 5, 6})
        b.AppendBigEndian(static_cast<uint32_t>(v), 4);
    b.AppendBigEndian(0xaa, 1);
    for (int32_t v : {9, 5, 1})
        b.AppendBigEndian(static_cast<uint32_t>(v), 4);
    CJVMByteCode ins;
    ASSERT_EQ(ReadInstruction(b, &ins), 0);
    EXPECT_EQ(ins.m_special.size(), 6u);
    EXPECT_EQ(InstructionLength(ins), 25);
    EXPECT_EQ(InstructionText(ins), "tableswitch ");
    EXPECT_EQ(ReadInstruction(b, &ins), JVM_ERR_REJECTED); // high below low
}

} // namespace
