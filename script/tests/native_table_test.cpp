// The class library's registry table and the fieldbus and robot natives built on it.
#include "comms/eip/eip_data_areas.h"
#include "comms/modbus/modbus_image.h"
#include "comms/qnt/qnt_data.h"
#include "comms/register/register_memory.h"
#include "foundation/os/ks_os.h"
#include "script/lib/jstring.h"
#include "script/lib/native_table.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_runtime.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::string Key(const char* cls, const char* name, const char* sig) {
    return std::string(cls) + " " + name + " " + sig;
}

TEST(NativeTable, RowsFollowTheClassLibraryLayout) {
    int count = 0;
    const NativeTableRow* rows = NativeTable(&count);
    ASSERT_EQ(count, 387);
    // Per class: one class entry, then its methods and fields.
    std::map<std::string, std::array<int, 3>> perClass;
    std::set<std::string> keys;
    for (int i = 0; i < count; ++i) {
        const NativeTableRow& r = rows[i];
        ++perClass[r.classDescriptor][r.kind];
        EXPECT_TRUE(keys.insert(Key(r.classDescriptor, r.memberName, r.signature)).second)
            << "duplicate " << r.memberName << r.signature;
        if (r.kind == NATIVE_KIND_CLASS) {
            EXPECT_STREQ(r.memberName, r.classDescriptor);
            EXPECT_STREQ(r.signature, r.classDescriptor);
        }
        if (std::strcmp(r.memberName, "<new>") == 0) {
            EXPECT_EQ(std::string("()") + r.classDescriptor, r.signature);
        }
        // Flags the console shows: 4 Flash, 3 DebugPrint and Modbus, 2 GetImageID, EtherNet/IP and
        // the three-argument FanucSetup, 1 Print, 0 everywhere else.
        std::string name = r.memberName;
        int flags = 0;
        if (std::strcmp(r.classDescriptor, "LZOR/Flash;") == 0 && r.kind == NATIVE_KIND_METHOD)
            flags = 4;
        else if (name == "DebugPrint" || name.rfind("MB_", 0) == 0)
            flags = 3;
        else if (name == "GetImageID" || name.rfind("AB_", 0) == 0 ||
                 (name == "FanucSetup" && std::strcmp(r.signature, "(III)I") == 0))
            flags = 2;
        else if (name == "Print")
            flags = 1;
        EXPECT_EQ(r.flags, flags) << name << r.signature;
    }
    struct Expect {
        const char* cls;
        int methods, fields;
    } expect[] = {{"LZOR/Attribute;", 9, 0},
                  {"LZOR/Calendar;", 8, 0},
                  {"LZOR/Date;", 9, 0},
                  {"LZOR/File;", 9, 0},
                  {"LZOR/FileInputStream;", 8, 0},
                  {"LZOR/FileOutputStream;", 7, 0},
                  {"LZOR/Flash;", 4, 0},
                  {"LZOR/GregorianCalendar;", 13, 0},
                  {"LZOR/Image;", 28, 20},
                  {"LZOR/Line;", 2, 5},
                  {"LZOR/MBTransfer;", 12, 0},
                  {"LZOR/Point;", 2, 2},
                  {"LZOR/Product;", 28, 1},
                  {"LZOR/Sensor;", 9, 0},
                  {"LZOR/Socket;", 14, 3},
                  {"LZOR/String;", 12, 0},
                  {"LZOR/Transform;", 26, 0},
                  {"LZOR/Window;", 2, 4},
                  {"LZOR/System;", 130, 1}};
    for (const Expect& e : expect) {
        auto& c = perClass[e.cls];
        EXPECT_EQ(c[NATIVE_KIND_CLASS], 1) << e.cls;
        EXPECT_EQ(c[NATIVE_KIND_METHOD], e.methods) << e.cls;
        EXPECT_EQ(c[NATIVE_KIND_FIELD], e.fields) << e.cls;
    }
    EXPECT_EQ(perClass.size(), std::size(expect));
    // Group order at the edges: the robot natives first, the EtherNet/IP natives last.
    EXPECT_STREQ(rows[0].memberName, "FanucSetup");
    EXPECT_STREQ(rows[count - 1].memberName, "AB_RegisterReadString");
}

TEST(NativeTable, EveryBuiltRowIsFoundAndListedInOrder) {
    RegisterScriptNatives();
    RegisterScriptNatives(); // once only
    int count = 0;
    const NativeTableRow* rows = NativeTable(&count);
    std::vector<const NativeTableRow*> built;
    for (int i = 0; i < count; ++i) {
        const NativeTableRow& r = rows[i];
        if (!IsNativeRowRegistered(r)) {
            // Nothing is registered without what makes it work.
            EXPECT_TRUE(r.kind != NATIVE_KIND_METHOD || r.handler == nullptr);
            if (r.kind == NATIVE_KIND_METHOD) {
                EXPECT_EQ(FindNativeMethod(r.classDescriptor, r.memberName, r.signature), nullptr)
                    << r.memberName;
            }
            continue;
        }
        built.push_back(&r);
        if (r.kind == NATIVE_KIND_METHOD) {
            const CNativeMethod* m = FindNativeMethod(r.classDescriptor, r.memberName, r.signature);
            ASSERT_NE(m, nullptr) << r.memberName << r.signature;
            EXPECT_EQ(m->handler, r.handler);
            EXPECT_EQ(m->flags, r.flags);
        }
    }
    // 43 fieldbus and robot natives, the System class entry and its static field; the String
    // class entry with its 12 natives; 25 maths, text, sorting and fitting natives; the Sensor
    // class entry, its 9 methods and the 2 System lookups of tools; 26 register-memory natives; 11 I/O,
    // waiting and timing natives; the Product class entry, its Name field, 27 methods and 5 lookups;
    // System.SetMatchString; the Attribute class entry and its 9 natives, Date with 9, Calendar with 8
    // and GregorianCalendar with 13, File with 9, FileInputStream with 8, FileOutputStream with 7,
    // Flash with 4; DebugPrint and Print; Image with its class entry, 28 natives and 20 fields,
    // Window with its class entry, 2 natives and 4 fields; 11 System natives on the inspected image;
    // Line with its class entry, 2 natives and 5 fields, Point with its class entry, 2 natives and 2 fields;
    // MBTransfer with its class entry and 12 natives; Transform with its class entry, 26 methods and
    // the 4 System lookups; Socket with its class entry, 14 natives and 3 fields.
    EXPECT_EQ(built.size(), 387u); // every row
    // A field named "X1" resolves to each class's own index; the unregistered Image names resolve too.
    const CNativeMethod* windowX1 = FindNativeField("LZOR/Window;", "X1", "I");
    const CNativeMethod* imageX1 = FindNativeField("LZOR/Image;", "X1", "I");
    ASSERT_TRUE(windowX1 && imageX1);
    EXPECT_EQ(windowX1->resolver("X1"), 0);
    EXPECT_EQ(windowX1->resolver("Width"), -1);
    EXPECT_EQ(imageX1->resolver("X1"), 9);
    EXPECT_EQ(imageX1->resolver("AntiBloomingLevel"), 2);
    EXPECT_EQ(imageX1->resolver("AcquisitionTimeout"), 21);
    EXPECT_EQ(imageX1->resolver("x1"), -1);
    const CNativeMethod* lineX1 = FindNativeField("LZOR/Line;", "X1", "I");
    const CNativeMethod* lineP1 = FindNativeField("LZOR/Line;", "P1", "LZOR/Point;");
    ASSERT_TRUE(lineX1 && lineP1);
    EXPECT_EQ(lineX1->resolver("X1"), 0);
    EXPECT_EQ(lineX1->resolver("Y2"), 3);
    EXPECT_EQ(lineP1->resolver("P1"), -1); // registered, never reachable
    const CNativeMethod* field = FindNativeField("LZOR/System;", "FailOnFailingReference", "Z");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->resolver("FailOnFailingReference"), 0);
    EXPECT_EQ(field->resolver("failOnFailingReference"), -1);

    // The registry lists newest first: its table entries, read backwards, are the built rows.
    std::set<std::string> tableKeys;
    for (int i = 0; i < count; ++i)
        tableKeys.insert(Key(rows[i].classDescriptor, rows[i].memberName, rows[i].signature));
    std::vector<const CNativeMethod*> listed;
    for (const CNativeMethod* e = FirstNativeMethod(); e; e = e->next)
        if (tableKeys.count(Key(e->classDescriptor, e->memberName, e->signature)))
            listed.push_back(e);
    ASSERT_EQ(listed.size(), built.size());
    for (size_t i = 0; i < built.size(); ++i) {
        const CNativeMethod* e = listed[listed.size() - 1 - i];
        EXPECT_STREQ(e->memberName, built[i]->memberName);
        EXPECT_STREQ(e->signature, built[i]->signature);
        EXPECT_EQ(e->kind, built[i]->kind);
        EXPECT_EQ(e->flags, built[i]->flags);
    }
}

class FieldbusNatives : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KSInit();
        InitRegisterMemory(-1);
        InitModbusMaps();
        RegisterScriptNatives();
    }
    void SetUp() override { ASSERT_EQ(run.m_frames.Push(16, 0, 0, nullptr), 0); }
    CJVMFrame& F() { return *run.CurrentFrame(); }
    int Call(const char* name, const char* signature) {
        const CNativeMethod* m = FindNativeMethod("LZOR/System;", name, signature);
        EXPECT_NE(m, nullptr) << name << signature;
        return m ? m->handler(&run) : -999;
    }
    int32_t ResultInt() {
        int32_t v = -12345;
        EXPECT_EQ(F().PopInt(&v), 0);
        return v;
    }
    std::string ResultString() {
        jObject* o = nullptr;
        EXPECT_EQ(F().PopNullableReference(&o), 0);
        if (!o)
            return "<null>";
        std::string text = static_cast<const char*>(static_cast<jString*>(o)->m_text);
        jObject::Release(o);
        return text;
    }
    CJVMRunTime run;
};

TEST_F(FieldbusNatives, ModbusValuesTravelThroughTheImage) {
    F().PushInt(100);
    F().PushLong(-0x1122334455667788LL);
    ASSERT_EQ(Call("MB_WriteLong", "(IJ)I"), 0);
    EXPECT_EQ(ResultInt(), 0);
    int64_t image = 0;
    ASSERT_EQ(ModbusReadLong(100, &image), 0);
    EXPECT_EQ(image, -0x1122334455667788LL);
    F().PushInt(100);
    ASSERT_EQ(Call("MB_ReadLong", "(I)J"), 0);
    int64_t back = 0;
    EXPECT_EQ(F().PopLong(&back), 0);
    EXPECT_EQ(back, image);

    F().PushInt(8190);
    F().PushDouble(1.0);
    ASSERT_EQ(Call("MB_WriteDouble", "(ID)I"), 0);
    EXPECT_EQ(ResultInt(), -1); // would run past the image

    F().PushInt(200);
    F().Push(CJVMSlot::Reference(new jString("abc")));
    ASSERT_EQ(Call("MB_WriteString", "(ILZOR/String;)I"), 0);
    EXPECT_EQ(ResultInt(), 0);
    F().PushInt(200);
    ASSERT_EQ(Call("MB_ReadString", "(I)LZOR/String;"), 0);
    EXPECT_EQ(ResultString(), "abc");

    ModbusWriteRegister(300, 0xFFFE, 0);
    F().PushInt(300);
    ASSERT_EQ(Call("MB_ReadShort", "(I)S"), 0);
    EXPECT_EQ(ResultInt(), -2);

    // A wrong argument type ends the run with the pop's error.
    F().PushFloat(1.0f);
    F().PushInt(1);
    EXPECT_EQ(Call("MB_WriteInt", "(II)I"), JVM_ERR_TYPE);
}

TEST_F(FieldbusNatives, StringWritersGiveTheStringBackWhenTheirIntIsWrong) {
    for (const char* name : {"MB_WriteString", "QNT_SetOutputString", "AB_RegisterWriteString"}) {
        // A frame of its own: a pop's error sticks to its frame and would end the next call early.
        ASSERT_EQ(run.m_frames.Push(16, 0, 0, nullptr), 0);
        jString* text = new jString("abc");
        jObject::AddRef(text); // the test's own reference
        F().PushFloat(1.0f);
        F().Push(CJVMSlot::Reference(text));
        EXPECT_EQ(Call(name, "(ILZOR/String;)I"), JVM_ERR_TYPE) << name;
        EXPECT_EQ(text->m_refCount.load(), 1) << name;
        jObject::Release(text);
    }
}

TEST_F(FieldbusNatives, SuppressedOutputsWriteNothing) {
    run.m_runKind = 1;
    ModbusWriteInt(400, 7, 0);
    F().PushInt(400);
    F().PushInt(99);
    ASSERT_EQ(Call("MB_WriteInt", "(II)I"), 0);
    EXPECT_EQ(ResultInt(), 0);
    int32_t v = 0;
    ModbusReadInt(400, &v);
    EXPECT_EQ(v, 7);
    // The Fanuc position native checks its number before the suppression.
    F().PushInt(12);
    for (int i = 0; i < 6; ++i)
        F().PushDouble(i);
    ASSERT_EQ(Call("FanucWritePReg", "(IDDDDDD)I"), 0);
    EXPECT_EQ(ResultInt(), -1);
    F().PushInt(3);
    F().PushInt(5);
    ASSERT_EQ(Call("AB_RegisterWriteDINT", "(II)I"), 0);
    EXPECT_EQ(ResultInt(), 0);
    int32_t dint = -1;
    EipReadDint(3, &dint);
    EXPECT_NE(dint, 5);
    // A background run writes.
    run.m_background = true;
    F().PushInt(400);
    F().PushInt(99);
    ASSERT_EQ(Call("MB_WriteInt", "(II)I"), 0);
    EXPECT_EQ(ResultInt(), 0);
    ModbusReadInt(400, &v);
    EXPECT_EQ(v, 99);
}

TEST_F(FieldbusNatives, QntEtherNetIpAndRobotValues) {
    F().PushInt(2);
    F().Push(CJVMSlot::Reference(new jString("hi")));
    ASSERT_EQ(Call("QNT_SetOutputString", "(ILZOR/String;)I"), 0);
    EXPECT_EQ(ResultInt(), 0);
    F().PushInt(2);
    ASSERT_EQ(Call("QNT_GetOutputString", "(I)LZOR/String;"), 0);
    EXPECT_EQ(ResultString(), "hi");
    F().PushInt(60);
    ASSERT_EQ(Call("QNT_GetOutputString", "(I)LZOR/String;"), 0);
    EXPECT_EQ(ResultString(), "");
    F().PushInt(70);
    F().PushInt(1);
    ASSERT_EQ(Call("QNT_SetOutputByte", "(BB)I"), 0);
    EXPECT_EQ(ResultInt(), QNT_REFUSED);
    GetQntImportData().SetByte(5, 0xF0);
    F().PushInt(5);
    ASSERT_EQ(Call("QNT_GetImportByte", "(B)B"), 0);
    EXPECT_EQ(ResultInt(), 0xF0);

    F().PushInt(10);
    F().PushInt(0xFF);
    ASSERT_EQ(Call("AB_RegisterWriteSINT", "(II)I"), 0);
    EXPECT_EQ(ResultInt(), 0);
    F().PushInt(10);
    ASSERT_EQ(Call("AB_RegisterReadSINT", "(I)I"), 0);
    EXPECT_EQ(ResultInt(), -1); // signed byte
    F().PushInt(20);
    F().PushReference(nullptr);
    ASSERT_EQ(Call("AB_RegisterWriteString", "(ILZOR/String;)I"), 0);
    EXPECT_EQ(ResultInt(), 0);
    F().PushInt(20);
    ASSERT_EQ(Call("AB_RegisterReadString", "(I)LZOR/String;"), 0);
    EXPECT_EQ(ResultString(), "");

    F().PushInt(3);
    F().PushInt(2);
    ASSERT_EQ(Call("FanucSetup", "(II)I"), 0);
    EXPECT_EQ(ResultInt(), 0);
    int32_t format = -1;
    RegMemReadS32(2015, &format);
    EXPECT_EQ(format, 0);
    F().PushInt(3);
    F().PushInt(2);
    F().PushInt(2);
    ASSERT_EQ(Call("FanucSetup", "(III)I"), 0);
    EXPECT_EQ(ResultInt(), -2);
    F().PushInt(128);
    for (int i = 0; i < 6; ++i)
        F().PushFloat(0.5f);
    ASSERT_EQ(Call("MotoWritePVar", "(IFFFFFF)I"), 0);
    EXPECT_EQ(ResultInt(), -1);
    F().PushInt(1);
    F().PushFloat(2.5f);
    ASSERT_EQ(Call("MotoWriteReal", "(IF)I"), 0);
    EXPECT_EQ(ResultInt(), 0);
}

} // namespace
