// Values, frames, objects and the native registry.
#include "script/lib/jstring.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_object.h"
#include "script/vm/jvm_runtime.h"
#include "script/vm/native_registry.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Counts destructions so that a test sees exactly when an object dies.
struct Probe : jObject {
    // The counter belongs to the test and must outlive the probe, because the destructor writes
    // through this pointer.
    explicit Probe(int* deaths) : jObject("LTest/Probe;"), deaths(deaths) {}
    ~Probe() override { ++*deaths; }
    int* deaths;
};

TEST(JvmFrame, TypedPopsAndTheStickyError) {
    // The first argument is the operand capacity and the second the number of locals, so this
    // frame holds up to four operands and no locals.
    CJVMFrame f(4, 0, 0, nullptr);
    f.PushInt(7);
    f.PushFloat(1.5f);
    int32_t i = 0;
    // A float where an int is expected: -23, the top still goes down, and the error sticks.
    EXPECT_EQ(f.PopInt(&i), JVM_ERR_TYPE);
    // The two pushes left m_top at 1. The refused pop still consumed the float, so the int 7 is
    // now on top.
    EXPECT_EQ(f.m_top, 0);
    // The slot on top does hold an int, yet the earlier error comes back, m_top stays put and i is
    // not written. Checks on a later pop therefore need a fresh frame.
    EXPECT_EQ(f.PopInt(&i), JVM_ERR_TYPE);
    EXPECT_EQ(f.m_top, 0);
    EXPECT_EQ(i, 0);

    CJVMFrame empty(0, 0, 0, nullptr);
    EXPECT_EQ(empty.PopInt(&i), JVM_ERR_EMPTY);
    // m_top is the index of the top slot, so -1 means empty, and the failed pop must not move it
    // lower.
    EXPECT_EQ(empty.m_top, -1);
    // A full (zero-capacity) stack refuses the push instead of writing past it.
    EXPECT_EQ(empty.PushInt(1), JVM_ERR_INDEX);

    CJVMFrame refs(3, 2, 0, nullptr);
    refs.PushReference(nullptr);
    refs.PushReference(nullptr);
    // A non-null marker that is never dereferenced; it shows that the pop really writes null to
    // its output.
    jObject* o = reinterpret_cast<jObject*>(1);
    EXPECT_EQ(refs.PopNullableReference(&o), 0);
    EXPECT_EQ(o, nullptr);
    // Unlike the nullable pop, this one refuses null, but it still consumes the slot, which brings
    // m_top to -1.
    EXPECT_EQ(refs.PopReference(&o), JVM_ERR_NULL);
    EXPECT_EQ(refs.m_top, -1);
    // Two locals give the valid indices 0 and 1, so 2 is the first one out of range. The next call
    // succeeds, so the failed pop above does not block writes to locals.
    EXPECT_EQ(refs.SetLocal(2, CJVMSlot::Int(1)), JVM_ERR_INDEX);
    EXPECT_EQ(refs.SetLocal(1, CJVMSlot::Int(1)), 0);
}

TEST(JvmFrame, UninitialisedSlotsAndSixtyFourBitValuesTakeOneSlot) {
    CJVMFrame f(3, 1, 0, nullptr);
    // A default slot occupies the stack but carries no value, so popping it reports the empty
    // error and not a type mismatch.
    f.Push(CJVMSlot{});
    int64_t l = 0;
    EXPECT_EQ(f.PopLong(&l), JVM_ERR_EMPTY);
    CJVMFrame g(2, 0, 0, nullptr);
    g.PushLong(-0x123456789LL);
    g.PushDouble(2.25);
    // Two 64-bit values end at index 1, not 3: unlike in the standard JVM, they do not take two
    // slots each.
    EXPECT_EQ(g.m_top, 1);
    double d = 0;
    EXPECT_EQ(g.PopDouble(&d), 0);
    EXPECT_EQ(d, 2.25);
    EXPECT_EQ(g.PopLong(&l), 0);
    EXPECT_EQ(l, -0x123456789LL);
    g.PushBoolean(true);
    int32_t b = 0;
    EXPECT_EQ(g.PopInt(&b), 0);
    // True is stored as 255, so code that reads a boolean as an int must test for non-zero and not
    // compare with 1.
    EXPECT_EQ(b, 255);
}

TEST(JvmFrame, DestroyingAFrameReleasesEveryHeldReference) {
    int deaths = 0;
    Probe* p = new Probe(&deaths);
    jObject::AddRef(p); // two counts: one for the local, one for the operand
    {
        CJVMFrameStack stack;
        ASSERT_EQ(stack.Push(2, 2, 0, nullptr), 0);
        // SetLocal and PushReference take over a count the caller already holds and add none. The
        // count therefore still reads 2 below, and popping the frame gives both back, for exactly
        // one death.
        stack.Top()->SetLocal(0, CJVMSlot::Reference(p));
        stack.Top()->PushReference(p);
        EXPECT_EQ(p->m_refCount.load(), 2);
        EXPECT_EQ(stack.Pop(), 0);
        EXPECT_EQ(deaths, 1);
        EXPECT_EQ(stack.Pop(), JVM_ERR_REJECTED);
    }
}

TEST(JvmObject, CountsInitialisationAndClassTests) {
    int deaths = 0;
    Probe* p = new Probe(&deaths);
    jObject::AddRef(p);
    // The result is a status, not the remaining count: it is 0 here with one count left, and 0
    // again for the release that destroys the probe.
    EXPECT_EQ(jObject::Release(p), 0);
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(p->MarkInitialized(), 0);
    EXPECT_EQ(p->MarkInitialized(), JVM_ERR_TYPE);
    EXPECT_TRUE(p->IsClass("LTest/Probe;"));
    EXPECT_FALSE(p->IsClass("LTest/Probe"));
    jString s("x");
    EXPECT_FALSE(p->IsSameClass(&s));
    EXPECT_EQ(p->GetField(nullptr, 0), JVM_ERR_MISSING);
    // The base refuses a field write but still takes over the value's count.
    int otherDeaths = 0;
    EXPECT_EQ(p->PutField(nullptr, 0, CJVMSlot::Reference(new Probe(&otherDeaths))), JVM_ERR_MISSING);
    // The refused value died at once, so a caller must not release it again after a failed
    // PutField.
    EXPECT_EQ(otherDeaths, 1);
    EXPECT_EQ(jObject::Release(p), 0);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(jObject::AddRef(nullptr), JVM_ERR_REJECTED);
    EXPECT_EQ(jObject::Release(nullptr), JVM_ERR_REJECTED);
}

TEST(JvmArray, CreationKindsAndMultiDimensions) {
    jArray* bytes = jArray::Create(JARRAY_BYTE, 3);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes->m_data[2], 0);
    bytes->m_data[0] = 0xFF;
    EXPECT_EQ(bytes->m_data[0], 255); // unsigned, not -1
    jObject::Release(bytes);
    EXPECT_EQ(jArray::Create(13, 1), nullptr);
    EXPECT_EQ(jArray::Create(3, 1), nullptr);
    jArray* none = jArray::Create(JARRAY_INT, 0);
    ASSERT_NE(none, nullptr);
    // An empty array is a valid object without storage, so check m_length before touching m_data.
    EXPECT_EQ(none->m_data, nullptr);
    jObject::Release(none);

    const int32_t counts[] = {4, 3}; // outermost last
    jArray* m = jArray::CreateMulti(counts, 2, "[[I");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->m_length, 3);
    for (int i = 0; i < 3; ++i) {
        jArray* row = static_cast<jArray*>(m->References()[i]);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->m_kind, JARRAY_INT);
        EXPECT_EQ(row->m_length, 4);
    }
    jObject::Release(m);

    // Only the count 3 is passed for a two-dimensional descriptor, so the outer array is built and
    // its rows stay null.
    jArray* one = jArray::CreateMulti(counts + 1, 1, "[[I");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->References()[0], nullptr);
    jObject::Release(one);

    // A 0 in the middle gives empty sub-arrays and nothing deeper.
    const int32_t three[] = {5, 0, 2};
    jArray* t = jArray::CreateMulti(three, 3, "[[[D");
    ASSERT_NE(t, nullptr);
    jArray* mid = static_cast<jArray*>(t->References()[1]);
    ASSERT_NE(mid, nullptr);
    EXPECT_EQ(mid->m_length, 0);
    EXPECT_EQ(mid->m_kind, JARRAY_REFERENCE);
    jObject::Release(t);

    // Each count is 1, so it is the number of dimensions that gets refused, not the size.
    const int32_t eleven[11] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(jArray::CreateMulti(eleven, 11, "[[[[[[[[[[[I"), nullptr);
    const int32_t kinds[] = {2, 1};
    jArray* z = jArray::CreateMulti(kinds, 2, "[[Z");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(static_cast<jArray*>(z->References()[0])->m_kind, JARRAY_BOOLEAN);
    jObject::Release(z);
}

// The key is the plain CRC-32 register run from 0 with no final inversion; Python's zlib
// inverts at both ends, so crc32(text, 0xFFFFFFFF) ^ 0xFFFFFFFF is the same register.
TEST(NativeRegistry, KeysAgreeWithZlib) {
    REQUIRE_PEER(access("/usr/bin/python3", X_OK) == 0, "python3 not available");
    const std::vector<std::string> texts = {
        "",
        "a",
        "LZOR/System;MB_WriteShort(IS)I",
        "LZOR/Point;<new>()LZOR/Point;",
        "LZOR/Image;X1I",
        "LZOR/String;substring(II)LZOR/String;",
        "\xff\x80 high bytes",
    };
    std::string command = "/usr/bin/python3 -c \"import sys,zlib\nfor a in sys.argv[1:]:\n"
                          "  print('%08x'%(zlib.crc32(bytes.fromhex(a),0xffffffff)^0xffffffff))\"";
    // Texts travel as hex, so "a" becomes '61'. Semicolons, angle brackets and high bytes then
    // pass the shell unchanged.
    for (const std::string& t : texts) {
        command += " '";
        // With a signed char, 0x80 would format as ffffff80 and be cut to "ff" by the three-byte
        // buffer.
        for (unsigned char c : t) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", c);
            command += h;
        }
        command += "'";
    }
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    unsigned expected = 0;
    size_t n = 0;
    while (n < texts.size() && std::fscanf(pipe, "%x", &expected) == 1) {
        EXPECT_EQ(HashMethodKey(texts[n].c_str()), expected) << texts[n];
        ++n;
    }
    pclose(pipe);
    // Without this check a Python run that printed nothing would pass, as the loop would have
    // compared no keys.
    EXPECT_EQ(n, texts.size());
    // The three-part form hashes the parts as if joined, with no separator between them.
    EXPECT_EQ(HashMethodKey("LZOR/System;", "MB_WriteShort", "(IS)I"),
              HashMethodKey("LZOR/System;MB_WriteShort(IS)I"));
}

// The count the descriptor grammar gives: one per parameter, 64-bit ones included.
int GrammarCount(const std::string& d) {
    // The descriptor must contain a closing parenthesis, as nothing else ends the loop below.
    size_t i = d.find('(') + 1;
    int n = 0;
    while (d[i] != ')') {
        // Brackets belong to the element type that follows, so "([D[DI[D)Z" counts as 4.
        while (d[i] == '[')
            ++i;
        // Jumping to the semicolon keeps the letters of a class name from being counted as
        // parameters.
        if (d[i] == 'L')
            i = d.find(';', i);
        ++i;
        ++n;
    }
    return n;
}

TEST(NativeRegistry, SignatureArgumentCounts) {
    for (const char* sig :
         {"(IDDDDDD)I", "(ILZOR/String;)I", "(IJ)I", "()V", "([[BIIII)I", "(LZOR/Window;II[I)I", "([D[DI[D)Z",
          "(JJI)I", "([Ljava/lang/Object;J[[LZOR/Point;)V", "(ZCBSFDJ)V"})
        EXPECT_EQ(CountSignatureArguments(sig), GrammarCount(sig)) << sig;
    // A literal count, one int plus six doubles, checks the function independently of
    // GrammarCount.
    EXPECT_EQ(CountSignatureArguments("(IDDDDDD)I"), 7);
    EXPECT_EQ(CountSignatureArguments("II"), 2); // no parenthesis: from the first character
}

int TestResolver(const char* name) {
    return std::string(name) == "Alpha" ? 4 : std::string(name) == "Beta" ? 9 : -1;
}
// The two handlers return different numbers to show which entry was found, and they ignore the
// runtime, so the test can pass null.
int HandlerA(CJVMRunTime*) {
    return 11;
}
int HandlerB(CJVMRunTime*) {
    return 22;
}

TEST(NativeRegistry, NewestEntryWinsAndFieldsUseTheirResolver) {
    RegisterNativeMethod(HandlerA, "LTest/Reg;", "f", "(I)V", 0, NATIVE_KIND_METHOD, nullptr);
    // Same class, name and signature as the entry before it: the lookup must return this one,
    // hence 22.
    RegisterNativeMethod(HandlerB, "LTest/Reg;", "f", "(I)V", 1, NATIVE_KIND_METHOD, nullptr);
    const CNativeMethod* m = FindNativeMethod("LTest/Reg;", "f", "(I)V");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->handler(nullptr), 22);
    EXPECT_EQ(FindNativeMethod("LTest/Reg;", "f", "(J)V"), nullptr);
    EXPECT_EQ(RegisterNativeMethod(HandlerA, "LTest/Reg;", "g", nullptr, 0, NATIVE_KIND_METHOD, nullptr),
              nullptr);
    // The refused registration left nothing behind, not even an entry with an empty signature.
    EXPECT_EQ(FindNativeMethod("LTest/Reg;", "g", ""), nullptr);

    // A field entry needs no handler; its resolver maps a case-sensitive name to an index, or to
    // -1 when unknown.
    RegisterNativeMethod(nullptr, "LTest/Reg;", "Alpha", "I", 0, NATIVE_KIND_FIELD, TestResolver);
    const CNativeMethod* field = FindNativeField("LTest/Reg;", "Alpha", "I");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->resolver("Alpha"), 4);
    EXPECT_EQ(field->resolver("alpha"), -1);
    // A method lookup never meets a field entry, nor a field lookup a method entry.
    EXPECT_EQ(FindNativeMethod("LTest/Reg;", "Alpha", "I"), nullptr);
    EXPECT_EQ(FindNativeField("LTest/Reg;", "f", "(I)V"), nullptr);
}

} // namespace
