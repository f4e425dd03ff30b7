// The String natives through the registry, on a frame the test fills: the edges where the camera's
// String differs from Java's (inclusive end, sign-extended bytes) and its errors.
#include "script/lib/jstring.h"
#include "script/lib/native_table.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_runtime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class StringNatives : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterScriptNatives(); }
    // Each test gets a new runtime, and F() dereferences its current frame, so this push has to
    // succeed before a test body runs.
    void SetUp() override { ASSERT_EQ(run.m_frames.Push(16, 0, 0, nullptr), 0); }
    CJVMFrame& F() { return *run.CurrentFrame(); }
    void PushText(const char* text) { F().PushReference(new jString(text)); }
    int Call(const char* name, const char* signature) {
        // String is searched first, so a name and signature present in both classes resolves to
        // String's. An unknown native fails the test and returns -999 instead of calling through
        // null.
        const CNativeMethod* m = FindNativeMethod("LZOR/String;", name, signature);
        if (!m)
            m = FindNativeMethod("LZOR/System;", name, signature);
        EXPECT_NE(m, nullptr) << name << signature;
        return m ? m->handler(&run) : -999;
    }
    int32_t Int() {
        // The odd start value shows up in the caller's comparison if the pop fails.
        int32_t v = -12345;
        EXPECT_EQ(F().PopInt(&v), 0);
        return v;
    }
    // Pops a string and drops the reference the stack held. The length comes from the object, so a
    // zero byte inside the text would not cut it short.
    std::string Text() {
        jObject* o = nullptr;
        EXPECT_EQ(F().PopReference(&o), 0);
        if (!o)
            return "<null>";
        std::string text(static_cast<const char*>(static_cast<jString*>(o)->m_text),
                         static_cast<size_t>(static_cast<jString*>(o)->m_text.GetLength()));
        jObject::Release(o);
        return text;
    }
    CJVMRunTime run;
};

TEST_F(StringNatives, SubstringEndIsInclusiveAndBoundsEndTheRun) {
    // Both indexes must name existing characters: 1 to 2 of "abcd" gives "bc", and 4 is already
    // past the last index, 3. An empty text has no valid index, so even 0 to 0 fails.
    struct Case {
        const char* text;
        int begin, end;
        int rc;
        const char* expected;
    } cases[] = {{"x", 0, 0, 0, "x"},     {"abcd", 1, 2, 0, "bc"}, {"abcd", 0, 3, 0, "abcd"},
                 {"abcd", 0, 4, -22, ""}, {"abcd", 2, 1, -22, ""}, {"abcd", -1, 1, -22, ""},
                 {"", 0, 0, -22, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PushText(c.text);
        F().PushInt(c.begin);
        F().PushInt(c.end);
        EXPECT_EQ(Call("substring", "(II)LZOR/String;"), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(Text(), c.expected);
        }
        // The operands are taken off the stack on failure too, so the next case starts with an
        // empty one.
        EXPECT_EQ(F().m_top, -1);
    }
}

TEST_F(StringNatives, CharactersSearchComparisonAndConversion) {
    PushText("\xE9t\xE9");
    F().PushInt(0);
    ASSERT_EQ(Call("charAt", "(I)C"), 0);
    // The byte 0xE9 is -23 when signed, and widened to an unsigned 16-bit char it becomes 65536 -
    // 23 = 65513.
    EXPECT_EQ(Int(), 65513);
    PushText("ab");
    F().PushInt(2);
    EXPECT_EQ(Call("charAt", "(I)C"), JVM_ERR_INDEX);

    const struct {
        const char* text;
        const char* find;
        int at;
    } finds[] = {{"abcabc", "abcabc", 0}, {"abc", "abcd", -1}, {"abcabc", "ca", 2}, {"abc", "", 0}};
    for (const auto& c : finds) {
        PushText(c.text);
        PushText(c.find);
        ASSERT_EQ(Call("indexOf", "(LZOR/String;)I"), 0);
        EXPECT_EQ(Int(), c.at) << c.text << " " << c.find;
    }

    const struct {
        const char* a;
        const char* b;
        // Only the sign is checked, not the size of the difference. "\xE9" sorts after "a", so
        // bytes compare as unsigned here, unlike the sign extension in charAt.
        int sign;
    } compares[] = {{"abc", "abc", 0}, {"", "a", -1}, {"b", "a", 1}, {"\xE9", "a", 1}};
    for (const auto& c : compares) {
        PushText(c.a);
        PushText(c.b);
        ASSERT_EQ(Call("compareTo", "(LZOR/String;)I"), 0);
        const int v = Int();
        EXPECT_EQ((v > 0) - (v < 0), c.sign) << c.a << " " << c.b;
    }

    const struct {
        const char* text;
        int value;
    } numbers[] = {{"  -42abc", -42}, {"abc", 0}, {"+17", 17}, {"", 0}, {"4294967297", 1}};
    for (const auto& c : numbers) {
        PushText(c.text);
        ASSERT_EQ(Call("toInteger", "()I"), 0);
        EXPECT_EQ(Int(), c.value) << c.text;
    }
    PushText(" 2.5e1x");
    ASSERT_EQ(Call("toDouble", "()D"), 0);
    double d = 0;
    EXPECT_EQ(F().PopDouble(&d), 0);
    EXPECT_EQ(d, 25.0);

    // A null argument ends the run.
    PushText("abc");
    F().PushReference(nullptr);
    EXPECT_EQ(Call("indexOf", "(LZOR/String;)I"), JVM_ERR_NULL);
}

TEST_F(StringNatives, ConstructionFromBytesAndBack) {
    jArray* bytes = jArray::Create(JARRAY_BYTE, 4);
    ASSERT_NE(bytes, nullptr);
    bytes->m_data[0] = 'a';
    bytes->m_data[1] = 'b';
    // Index 2 is left unset and ends the text, so the string made from these bytes has length 2
    // and this 'c' is not part of it.
    bytes->m_data[3] = 'c';
    ASSERT_EQ(Call("<new>", "()LZOR/String;"), 0);
    jObject* s = F().m_stack[F().m_top].AsReference();
    // The constructor consumes the reference on the stack, so a second one is needed to keep s
    // usable afterwards.
    jObject::AddRef(s);
    F().PushReference(bytes);
    ASSERT_EQ(Call("<init>", "([B)V"), 0);
    EXPECT_EQ(F().m_top, -1);
    F().PushReference(s);
    // length() uses up the reference just pushed. This extra one is handed over in the second
    // constructor call.
    jObject::AddRef(s);
    ASSERT_EQ(Call("length", "()I"), 0);
    EXPECT_EQ(Int(), 2);
    // A second constructor run is refused.
    F().PushReference(s);
    EXPECT_EQ(Call("<init>", "()V"), JVM_ERR_TYPE);

    PushText("");
    ASSERT_EQ(Call("getBytes", "()[B"), 0);
    jObject* empty = nullptr;
    ASSERT_EQ(F().PopReference(&empty), 0);
    EXPECT_EQ(static_cast<jArray*>(empty)->m_length, 0);
    jObject::Release(empty);
}

TEST_F(StringNatives, NumberTexts) {
    // A boolean travels as an int, and 255 counts as true just as 1 would.
    F().PushInt(255);
    ASSERT_EQ(Call("toString", "(Z)LZOR/String;"), 0);
    EXPECT_EQ(Text(), "true");
    F().PushLong(INT64_MIN);
    ASSERT_EQ(Call("toString", "(J)LZOR/String;"), 0);
    EXPECT_EQ(Text(), "-9223372036854775808");
    F().PushDouble(3.14159);
    // A negative digit count acts like zero digits: 3.14159 becomes "3".
    F().PushInt(-3);
    ASSERT_EQ(Call("DoubleToString", "(DI)LZOR/String;"), 0);
    EXPECT_EQ(Text(), "3");
    F().PushDouble(2.0 / 3);
    F().PushInt(2);
    ASSERT_EQ(Call("toString", "(DI)LZOR/String;"), 0);
    EXPECT_EQ(Text(), "0.67");
    F().PushDouble(1.0);
    // About a billion decimals: the request ends in an error code instead of a text.
    F().PushInt(1 << 30);
    EXPECT_EQ(Call("DoubleToString", "(DI)LZOR/String;"), JVM_ERR_NO_MEMORY);
    F().PushFloat(1.0f / 3);
    ASSERT_EQ(Call("toString", "(F)LZOR/String;"), 0);
    EXPECT_EQ(Text(), "0.333333");
    PushText("ab");
    PushText("cd");
    ASSERT_EQ(Call("concat", "(LZOR/String;LZOR/String;)LZOR/String;"), 0);
    EXPECT_EQ(Text(), "abcd");
}

} // namespace
