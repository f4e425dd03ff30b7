// The interpreter and the run loop on hand-assembled classes: the system's own opcodes, what
// javac never emits (jsr/ret, two-slot forms on two values), the bounds the instruction stream
// does not guarantee, the deadline at its 40-instruction stride, and the stop request.
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"
#include "foundation/port/socket_port.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/tests/socket_test_util.h"
#include "script/lib/native_table.h"
#include "script/tests/class_asm.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_object.h"
#include "script/vm/jvm_program.h"
#include "script/vm/jvm_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Values in the order the program handed them to see, which pops from the top, so several values
// left on the stack are recorded last pushed first. A recorded reference has already been released
// by the probe: compare it with null, but do not follow it.
std::vector<CJVMSlot> g_seen;
// Atomic because the stop test reads it from a second thread while the program is running.
std::atomic<int> g_ticks{0};

// Pops the top slot whatever it holds and records it.
int ProbeSee(CJVMRunTime* run) {
    CJVMFrame* f = run->CurrentFrame();
    // m_top is the index of the top slot, so a value below 0 means an empty stack.
    if (f->m_top < 0)
        return JVM_ERR_EMPTY;
    CJVMSlot s = f->m_stack[f->m_top];
    // The slot is cleared as it is popped, so the frame does not keep a second copy of a reference
    // that the probe is about to release.
    f->m_stack[f->m_top--] = CJVMSlot{};
    g_seen.push_back(s);
    // Popping hands the stack's hold on the object to the probe, which gives it up here. Without
    // this, arrays passed to see would still count as storage in use after the run.
    if (s.tag == JVM_TAG_REFERENCE && s.AsReference())
        jObject::Release(s.AsReference());
    return 0;
}

int ProbeTick(CJVMRunTime*) {
    ++g_ticks;
    return 0;
}

// Fails with a code of its own, so a test can tell whether the run reports this failure or puts a
// time-out in its place.
int ProbeFail(CJVMRunTime*) {
    return JVM_ERR_NULL;
}

// Expires on its n-th question, so the run's deadline stride can be counted exactly.
class CountingAlarm : public CAlarm {
public:
    explicit CountingAlarm(int n) : left(n) {}
    // The count is lowered before it is tested: an alarm made with 3 says no twice and yes at the
    // third question. Both 1 and 0 expire at the first question.
    bool IsExpired() override { return --left <= 0; }
    int32_t GetRemainingMs() override { return left; }
    bool IsTimed() override { return true; }
    int left;
};

// A test writes its program into main, and into extra for further methods. Run assembles, loads,
// prepares and runs it, and the probes record what it did. Run moves the methods into asm_, so a
// test that runs a second program must first assign a new ClassAsm and call SetUp() again, or the
// old methods would still be in the class.
class Interpreter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KSInit();
        RegisterScriptNatives();
        RegisterNativeMethod(ProbeSee, "LTest/Probe;", "see", "(I)V", 0, 2, nullptr);
        RegisterNativeMethod(ProbeTick, "LTest/Probe;", "tick", "()V", 0, 2, nullptr);
        RegisterNativeMethod(ProbeFail, "LTest/Probe;", "fail", "()V", 0, 2, nullptr);
    }
    // Besides the framework, tests with several programs call this by hand. The 4 locals and 6
    // stack places are relied on by the bounds tests: a store to local 9 lies outside, and a test
    // that needs another stack depth sets main.stack afterwards.
    void SetUp() override {
        g_seen.clear();
        g_ticks = 0;
        main = AsmMethod{};
        extra.clear();
        main.name = "main";
        main.descriptor = "([LZOR/String;)V";
        main.locals = 4;
        main.stack = 6;
    }
    // The descriptor says int, but the probe takes whatever lies on top, so the same reference
    // serves longs, doubles and references too.
    uint16_t See() { return asm_.pool.AddMethodref("LTest/Probe;", "see", "(I)V"); }
    uint16_t Tick() { return asm_.pool.AddMethodref("LTest/Probe;", "tick", "()V"); }

    // Assembles, loads and runs main as a background run.
    int Run(CAlarm* deadline = nullptr, int32_t limitMs = 0, int32_t* line = nullptr,
            CJVMRunTime* preset = nullptr) {
        // main is placed first and the extra methods after it. Calls between them are by name, so
        // the order does not matter to the program.
        asm_.methods.push_back(std::move(main));
        for (AsmMethod& m : extra)
            asm_.methods.push_back(std::move(m));
        const std::vector<uint8_t> bytes = asm_.Bytes();
        // A class that does not load gives 1000 minus its negative code, for example 1022 for -22,
        // so a mistake in the assembled file cannot pass for a result of the run.
        if (int rc = Load(program, bytes); rc != 0)
            return 1000 - rc;
        // The calls to the probes are resolved here, so this has to come after Load and before the
        // run.
        program.PreProcess();
        CJVMRunTime local;
        // A test that stops the run from another thread, or before it begins, passes its own
        // runtime. Otherwise one is made for this run alone.
        CJVMRunTime& run = preset ? *preset : local;
        run.PrepareBackground(&program, 0, limitMs, nullptr);
        if (deadline)
            run.SetDeadline(deadline);
        int32_t ignored = -1;
        const int rc = run.RunScript(line ? line : &ignored, nullptr, 0);
        // However the run ends, by return, error, time-out or stop, no frame may be left behind.
        EXPECT_EQ(run.m_frames.Count(), 0);
        return rc;
    }

    ClassAsm asm_;
    AsmMethod main;
    std::vector<AsmMethod> extra;
    CJVM program;
};

TEST_F(Interpreter, SystemOpcodesGiveAllBitsForTrue) {
    const uint16_t see = See();
    // True is -1, all bits set, and not 1. Opcode 0xe9 gives -1 for 0, and 0xed gives -1 for 5 but
    // 0 for 0. Each result is seen straight after its test, so g_seen follows the order of this
    // table.
    struct Case {
        uint8_t test;
        int32_t value;
        int32_t expected;
    } cases[] = {{0xed, 0, 0},  {0xed, 5, -1}, {0xe9, 0, -1}, {0xea, 0, 0},  {0xeb, -3, -1},
                 {0xec, -3, 0}, {0xee, 0, -1}, {0xee, 1, 0},  {0xec, 0, -1}, {0xeb, 0, 0}};
    for (const Case& c : cases) {
        main.Op(0x11, c.value); // sipush
        main.Op(c.test);
        main.Op(0xb8, see);
    }
    // ACOMP: two nulls are the same object.
    main.Op(0x01);
    main.Op(0x01);
    main.Op(0xf8);
    main.Op(0xb8, see);
    main.Op(0xb1);
    ASSERT_EQ(Run(), JVM_END);
    // One value for each case and one for the ACOMP at the end.
    ASSERT_EQ(g_seen.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(g_seen[i].tag, JVM_TAG_INT32);
        EXPECT_EQ(g_seen[i].AsInt(), cases[i].expected) << i;
    }
    EXPECT_EQ(g_seen.back().AsInt(), -1);
}

TEST_F(Interpreter, SubroutinesAndTwoSlotFormsOnWholeValues) {
    const uint16_t see = See();
    // The six values left by the subroutine are still on the stack when instructions 1 and 2 push
    // two more. That makes a depth of 8, which the usual 6 places could not hold.
    main.stack = 9;
    main.Op(0xa8, 6);  // 0 jsr 6
    main.Op(0x09);     // 1 lconst_0
    main.Op(0x05);     // 2 iconst_2
    main.Op(0x58);     // 3 pop2: a long and an int, two values
    main.Op(0xa7, 13); // 4 goto 13
    main.Op(0x00);     // 5
    // jsr pushes the index of the instruction after it, here 1, as a plain number that istore
    // accepts. ret 1 later continues at that index, with the lconst_0.
    main.Op(0x3c);     // 6 istore_1: the return index
    main.Op(0x10, 7);  // 7 bipush 7
    main.Op(0x10, 8);  // 8 bipush 8
    main.Op(0x5c);     // 9 dup2: 7 8 7 8
    main.Op(0x5d);     // 10 dup2_x1: 7 7 8 8 7 8
    main.Op(0x5f);     // 11 swap: 7 7 8 8 8 7
    main.Op(0xa9, 1);  // 12 ret 1
    for (int k = 0; k < 6; ++k)
        main.Op(0xb8, see); // 13..18
    main.Op(0xb1);
    ASSERT_EQ(Run(), JVM_END);
    // The stack from bottom to top is 7 7 8 8 8 7, and see pops from the top, so the list is its
    // reverse. Instructions 1 to 3 leave no trace in it: pop2 took exactly the long and the int.
    const int32_t expected[] = {7, 8, 8, 8, 7, 7};
    ASSERT_EQ(g_seen.size(), 6u);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(g_seen[static_cast<size_t>(k)].AsInt(), expected[k]) << k;
}

TEST_F(Interpreter, ComparisonsAndNarrowing) {
    const uint16_t see = See();
    const uint16_t nan = asm_.pool.AddFloat(std::nanf(""));
    // NaN compared with 0 has no order, so the two opcodes differ only in the answer they give for
    // it, 1 or -1.
    main.Op(0x12, nan); // ldc NaN
    main.Op(0x0b);
    main.Op(0x96); // fcmpg → 1
    main.Op(0xb8, see);
    main.Op(0x12, nan);
    main.Op(0x0b);
    main.Op(0x95); // fcmpl → -1
    main.Op(0xb8, see);
    main.Op(0x02); // iconst_m1
    // The low byte is kept without its sign, so -1 becomes 255 where the Java standard gives -1.
    main.Op(0x91); // i2b → 255
    main.Op(0xb8, see);
    // The mask gives the operand as 32768, the bit pattern 0x8000. i2c keeps the low 16 bits
    // without a sign, so the result is 32768 whether sipush pushed that or -32768.
    main.Op(0x11, -32768 & 0xFFFF);
    main.Op(0x92); // i2c → 32768
    main.Op(0xb8, see);
    main.Op(0xb1);
    ASSERT_EQ(Run(), JVM_END);
    ASSERT_EQ(g_seen.size(), 4u);
    EXPECT_EQ(g_seen[0].AsInt(), 1);
    EXPECT_EQ(g_seen[1].AsInt(), -1);
    EXPECT_EQ(g_seen[2].AsInt(), 255);
    EXPECT_EQ(g_seen[3].AsInt(), 32768);
}

TEST_F(Interpreter, SystemStaticFieldAndNamedReads) {
    const uint16_t see = See();
    // The flag starts at 1 in each run, and the second read shows that the program's own write of
    // 0 took effect.
    const uint16_t flag = asm_.pool.AddFieldref("LZOR/System;", "FailOnFailingReference", "Z");
    const uint16_t other = asm_.pool.AddFieldref("LZOR/System;", "NoSuchField", "I");
    main.Op(0xb2, flag); // getstatic → 1 at the start of a run
    main.Op(0xb8, see);
    main.Op(0x03);
    main.Op(0xb3, flag); // putstatic 0
    main.Op(0xb2, flag);
    main.Op(0xb8, see);
    main.Op(0xb2, other); // no tool or product by that name: null
    main.Op(0xb8, see);
    main.Op(0x04);
    // Reading an unknown name gives null, but writing to one ends the run. The three values seen
    // before that stay recorded.
    main.Op(0xb3, other); // -29
    main.Op(0xb1);
    EXPECT_EQ(Run(), JVM_ERR_MISSING);
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].AsInt(), 1);
    EXPECT_EQ(g_seen[1].AsInt(), 0);
    // The missing object must be a null reference and not the number 0, so the tag is checked
    // before the pointer.
    EXPECT_EQ(g_seen[2].tag, JVM_TAG_REFERENCE);
    EXPECT_EQ(g_seen[2].AsReference(), nullptr);
}

// Each program's last instruction fails; the code is the run's result.
struct FailCase {
    const char* label;
    std::vector<std::pair<uint8_t, int32_t>> ops;
    int expected;
    uint16_t stack = 6;
};

TEST_F(Interpreter, ErrorsAndBoundsEndTheRun) {
    // Each program fails at its last instruction. In "push past the stack" the third iconst_1 has
    // no place in a stack of 2. A local never stored gives JVM_ERR_EMPTY, while one holding the
    // wrong kind of value gives JVM_ERR_TYPE. An array kind that is not known and a size past the
    // bound share one code, JVM_ERR_NO_MEMORY.
    const std::vector<FailCase> cases = {
        {"iload of a local never stored", {{0x1b, 0}}, JVM_ERR_EMPTY},
        {"aload of a number", {{0x04, 0}, {0x3c, 0}, {0x2b, 0}}, JVM_ERR_TYPE},
        {"local outside the frame", {{0x04, 0}, {0x36, 9}}, JVM_ERR_INDEX},
        {"pop below the bottom", {{0x57, 0}}, JVM_ERR_INDEX},
        {"push past the stack", {{0x04, 0}, {0x04, 0}, {0x04, 0}}, JVM_ERR_INDEX, 2},
        {"branch outside the method", {{0xa7, 500}}, JVM_ERR_INDEX},
        {"running past the end", {{0x00, 0}}, JVM_ERR_INDEX},
        {"idiv by zero", {{0x04, 0}, {0x03, 0}, {0x6c, 0}}, JVM_ERR_DIVIDE_BY_ZERO},
        {"int element read from a byte array", {{0x04, 0}, {0xbc, 8}, {0x03, 0}, {0x2e, 0}}, JVM_ERR_TYPE},
        {"reference read from an int array", {{0x04, 0}, {0xbc, 10}, {0x03, 0}, {0x32, 0}}, JVM_ERR_TYPE},
        {"newarray of kind 3", {{0x04, 0}, {0xbc, 3}}, JVM_ERR_NO_MEMORY},
        {"newarray past the memory bound", {{0x12, -1}, {0xbc, 11}}, JVM_ERR_NO_MEMORY},
        {"aastore into a null array", {{0x01, 0}, {0x03, 0}, {0x12, -2}, {0x53, 0}}, JVM_ERR_NULL},
        {"NOT_SUPPORTED", {{0xba, 0}}, JVM_ERR_TYPE},
        {"checkcast", {{0x01, 0}, {0xc0, 1}}, JVM_ERR_TYPE},
        {"athrow", {{0xbf, 0}}, JVM_ERR_TYPE},
        {"monitorenter", {{0xc2, 0}}, JVM_ERR_TYPE},
        {"reserved opcode", {{0xcb, 0}}, JVM_ERR_TYPE},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.label);
        asm_ = ClassAsm{};
        SetUp();
        main.stack = c.stack;
        // Both constants go into every program, needed or not. Their indexes are known only now,
        // because the pool is new for each case, so the table uses -1 and -2 in their place.
        const uint16_t text = asm_.pool.AddString("held");
        const uint16_t big = asm_.pool.AddInteger(0x7FFFFFFF);
        for (auto [op, operand] : c.ops) {
            // Pool operands: -1 the large count, -2 a string constant.
            if (op == 0x12)
                main.Op(op, operand == -1 ? big : text);
            else
                main.Op(op, operand);
        }
        // With a return behind it, an instruction that wrongly succeeded would end the run with
        // JVM_END and not with the JVM_ERR_INDEX of running off the end. Only the case about the
        // missing return goes without.
        if (std::string(c.label) != "running past the end")
            main.Op(0xb1);
        int32_t line = -1;
        main.lines = {{0, 40}, {static_cast<uint16_t>(c.ops.size() - 1), 41}};
        EXPECT_EQ(Run(nullptr, 0, &line), c.expected);
        EXPECT_EQ(line, 41);
    }
}

TEST_F(Interpreter, NewWithoutAllocatorAndMissingEntry) {
    main.Op(0xbb, asm_.pool.AddClass("LZOR/Sensor;"));
    main.Op(0xb1);
    EXPECT_EQ(Run(), JVM_ERR_TYPE);

    // Only inspect(): a background run has no entry, and the line is left alone.
    asm_ = ClassAsm{};
    SetUp();
    main.name = "inspect";
    main.descriptor = "()V";
    main.Op(0xb1);
    // 77 is an arbitrary mark: it must still be there afterwards, since no instruction has run
    // that could have a line.
    int32_t line = 77;
    EXPECT_EQ(Run(nullptr, 0, &line), JVM_ERR_MISSING);
    EXPECT_EQ(line, 77);
}

TEST_F(Interpreter, OwnMethodsReceiveWholeSlotsAndReturnValues) {
    const uint16_t see = See();
    AsmMethod twice;
    twice.name = "twice";
    twice.descriptor = "(JD)J"; // one slot per value
    // Two places are enough: the long is local 0 and the double local 1, where the Java standard
    // would need four.
    twice.locals = 2;
    twice.Op(0x1e); // lload_0
    twice.Op(0x1e);
    twice.Op(0x61); // ladd
    twice.Op(0xad); // lreturn
    const uint16_t callee = asm_.pool.AddMethodref(asm_.name, "twice", "(JD)J");
    // 3 shifted by 40 does not fit into 32 bits, so a value cut to one half on its way in or out
    // would show. The method adds it to itself and leaves the double unused, which gives 6 shifted
    // by 40.
    main.Op(0x14, asm_.pool.AddLong(int64_t{3} << 40)); // ldc2_w
    main.Op(0x0f);                                      // dconst_1
    main.Op(0xb8, callee);
    main.Op(0xb8, see);
    main.Op(0xb1);
    extra.push_back(std::move(twice));
    ASSERT_EQ(Run(), JVM_END);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].tag, JVM_TAG_INT64);
    EXPECT_EQ(g_seen[0].AsLong(), int64_t{6} << 40);
}

TEST_F(Interpreter, DeadlineIsAskedEvery40Instructions) {
    const uint16_t tick = Tick();
    main.Op(0xb8, tick); // 0
    main.Op(0xa7, 0);    // 1 goto 0
    main.lines = {{0, 12}, {1, 13}};
    CountingAlarm alarm(3);
    int32_t line = -1;
    EXPECT_EQ(Run(&alarm, 0, &line), JVM_ERR_TIMEOUT);
    // Asked after 40, 80 and 120 instructions: two per loop.
    EXPECT_EQ(g_ticks.load(), 60);
    EXPECT_EQ(line, 13);
}

TEST_F(Interpreter, ReturnOnTheFortiethInstructionAfterTheDeadlineIsATimeOut) {
    // With 39 nops the return is the 40th instruction, so the alarm is asked and the time-out wins
    // over the normal end. With 38 the run is over after 39 instructions, before the first
    // question.
    for (int nops : {39, 38}) {
        asm_ = ClassAsm{};
        SetUp();
        for (int k = 0; k < nops; ++k)
            main.Op(0x00);
        main.Op(0xb1);
        CountingAlarm alarm(1);
        EXPECT_EQ(Run(&alarm), nops == 39 ? JVM_ERR_TIMEOUT : JVM_END) << nops;
    }
}

TEST_F(Interpreter, FailingNativeAfterTheDeadlineIsATimeOut) {
    main.Op(0xb8, asm_.pool.AddMethodref("LTest/Probe;", "fail", "()V"));
    main.Op(0xb1);
    // The failure comes at the first instruction, long before the 40th. The alarm is asked on a
    // failure too, and the time-out takes the place of the native's JVM_ERR_NULL.
    CountingAlarm expired(0);
    EXPECT_EQ(Run(&expired), JVM_ERR_TIMEOUT);
}

TEST_F(Interpreter, EndlessLoopEndsAtItsOwnDeadline) {
    main.Op(0xa7, 0);
    const auto start = std::chrono::steady_clock::now();
    // The 50 ms go in as the run's own limit, without an alarm from the test. The check asks for
    // 40 only, to leave room for differences between clocks, and sets no upper bound, so a slow
    // machine does not fail it.
    EXPECT_EQ(Run(nullptr, 50), JVM_ERR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

TEST_F(Interpreter, StopRequestEndsTheRunAndAnEarlierOneIsCleared) {
    const uint16_t tick = Tick();
    main.Op(0xb8, tick);
    main.Op(0xa7, 0);
    CJVMRunTime run;
    run.RequestStop(); // cleared when the run starts
    std::thread stopper([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The stop is asked only after 1000 ticks, which proves that the request made before the
        // start did not end the run. The 60 seconds bound the wait, so the thread goes on even if
        // the program does not tick.
        while (g_ticks.load() < 1000 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        run.RequestStop();
    });
    // A requested stop counts as a normal end and gives JVM_END, not an error.
    EXPECT_EQ(Run(nullptr, 0, nullptr, &run), JVM_END);
    stopper.join();
    EXPECT_GE(g_ticks.load(), 1000);
}

// ---- direct forms ----

// The run loop's direct forms (and their fused forms over a local array) give what the handlers
// give: each program's values as seen, then a run that ends normally.
TEST_F(Interpreter, DirectFormsComputeAsTheHandlers) {
    // Compares tag and raw payload, so doubles must agree in each bit and an int must leave the
    // upper half of the payload at zero. For Int(-1) that means 0x00000000FFFFFFFF, which is why
    // the lambda goes through uint32_t.
    struct Value {
        uint8_t tag;
        uint64_t bits;
    };
    auto Int = [](int32_t v) { return Value{JVM_TAG_INT32, static_cast<uint32_t>(v)}; };
    auto Long = [](int64_t v) { return Value{JVM_TAG_INT64, static_cast<uint64_t>(v)}; };
    auto Double = [](double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return Value{JVM_TAG_FLOAT64, bits};
    };
    struct Case {
        const char* label;
        std::vector<std::pair<uint8_t, int32_t>> ops; // 0xb8 calls see; 0x14 -1 pushes NaN
        std::vector<Value> seen;
    };
    // Local 1 holds an array of the kind, local 2 the index 1, local 3 a value.
    auto Array = [](int32_t kind, std::vector<std::pair<uint8_t, int32_t>> rest) {
        // Five instructions come first: an array of 2 elements goes into local 1 and the index 1
        // into local 2. The rest of a case therefore begins at instruction 5, which matters for
        // any branch target in it.
        std::vector<std::pair<uint8_t, int32_t>> ops = {
            {0x05, 0}, {0xbc, kind}, {0x4c, 0}, {0x04, 0}, {0x3d, 0}};
        ops.insert(ops.end(), rest.begin(), rest.end());
        return ops;
    };
    // Several results differ from the Java standard: a byte stored as 200 is read back as 200, and
    // (int) NaN is INT32_MIN. Shift counts are taken modulo 32, so 1 << 33 is 2. In the first loop
    // i goes 3, 6, 9 and leaves at 9 because it is not below 7; then 9 > 9 is false, so it is seen
    // a second time. The last loop makes 50 arrays, each replacing the one before in local 1.
    const std::vector<Case> cases = {
        {"bytes are unsigned, stored from a constant",
         Array(8, {{0x2b, 0}, {0x1c, 0}, {0x11, 200}, {0x54, 0}, {0x2b, 0}, {0x1c, 0}, {0x33, 0}, {0xb8, 0}}),
         {Int(200)}},
        {"booleans through the byte forms",
         Array(4, {{0x2b, 0}, {0x1c, 0}, {0x02, 0}, {0x54, 0}, {0x2b, 0}, {0x1c, 0}, {0x33, 0}, {0xb8, 0}}),
         {Int(255)}},
        {"chars unsigned, shorts signed",
         Array(5, {{0x2b, 0},
                   {0x1c, 0},
                   {0x02, 0},
                   {0x55, 0},
                   {0x2b, 0},
                   {0x1c, 0},
                   {0x34, 0},
                   {0xb8, 0},
                   {0x05, 0},
                   {0xbc, 9},
                   {0x4c, 0},
                   {0x2b, 0},
                   {0x1c, 0},
                   {0x02, 0},
                   {0x56, 0},
                   {0x2b, 0},
                   {0x1c, 0},
                   {0x35, 0},
                   {0xb8, 0}}),
         {Int(65535), Int(-1)}},
        {"a long element from the stack, an int element from a local",
         Array(11,
               {{0x2b, 0}, {0x03, 0},  {0x0a, 0}, {0x50, 0},  {0x2b, 0}, {0x03, 0}, {0x2f, 0}, {0xb8, 0},
                {0x05, 0}, {0xbc, 10}, {0x4c, 0}, {0x10, -7}, {0x3e, 0}, {0x2b, 0}, {0x1c, 0}, {0x1d, 0},
                {0x4f, 0}, {0x2b, 0},  {0x1c, 0}, {0x2e, 0},  {0xb8, 0}, {0x2b, 0}, {0xbe, 0}, {0xb8, 0}}),
         {Long(1), Int(-7), Int(2)}},
        {"a double element from a local",
         Array(7, {{0x0f, 0},
                   {0x4a, 0},
                   {0x2b, 0},
                   {0x1c, 0},
                   {0x29, 0},
                   {0x52, 0},
                   {0x2b, 0},
                   {0x1c, 0},
                   {0x31, 0},
                   {0x0f, 0},
                   {0x63, 0},
                   {0xb8, 0}}),
         {Double(2.0)}},
        {"int arithmetic at its edges",
         {{0x12, -3},  {0x02, 0},  {0x6c, 0}, {0xb8, 0}, // MIN / -1
          {0x12, -3},  {0x02, 0},  {0x70, 0}, {0xb8, 0}, // MIN % -1
          {0x10, -7},  {0x05, 0},  {0x70, 0}, {0xb8, 0}, // -7 % 2
          {0x04, 0},   {0x10, 33}, {0x78, 0}, {0xb8, 0}, // 1 << 33
          {0x02, 0},   {0x10, 28}, {0x7c, 0}, {0xb8, 0}, // -1 >>> 28
          {0x10, -64}, {0x05, 0},  {0x7a, 0}, {0xb8, 0}, // -64 >> 2
          {0x12, -3},  {0x74, 0},  {0xb8, 0}},           // -MIN
         {Int(INT32_MIN), Int(0), Int(-1), Int(2), Int(15), Int(-16), Int(INT32_MIN)}},
        {"conversions and double comparisons",
         {{0x14, -1}, {0x8e, 0}, {0xb8, 0},                        // (int) NaN
          {0x14, -2}, {0x8e, 0}, {0xb8, 0},                        // (int) -3.75
          {0x14, -1}, {0x0e, 0}, {0x97, 0}, {0xb8, 0},             // dcmpl NaN
          {0x14, -1}, {0x0e, 0}, {0x98, 0}, {0xb8, 0},             // dcmpg NaN
          {0x14, -2}, {0x0f, 0}, {0x98, 0}, {0xb8, 0},             // -3.75 vs 1
          {0x10, -5}, {0x85, 0}, {0x0a, 0}, {0x69, 0}, {0xb8, 0}}, // (long) -5 * 1
         {Int(INT32_MIN), Int(-3), Int(-1), Int(1), Int(-1), Long(-5)}},
        {"loops on two locals and on a local and a constant",
         {{0x03, 0},
          {0x3c, 0},
          {0x10, 7},
          {0x3d, 0}, // 0 i = 0; n = 7
          {0x84, 0x0103},
          {0x1b, 0},
          {0x1c, 0},
          {0xa1, 4}, // 4 i += 3; if (i < n) goto 4
          {0x1b, 0},
          {0xb8, 0}, // 8 see i
          {0x1b, 0},
          {0x10, 9},
          {0xa3, 14}, // 10 if (i > 9) goto 14
          {0x1b, 0},
          {0xb8, 0}}, // 13 see i
         {Int(9), Int(9)}},
        {"a loop replacing a reference local keeps the counts",
         {{0x03, 0},
          {0x3d, 0}, // 0 i = 0
          {0x04, 0},
          {0xbc, 10},
          {0x59, 0},
          {0x4c, 0},
          {0x57, 0}, // 2 a = new int[1] (dup, pop)
          {0x84, 0x0201},
          {0x1c, 0},
          {0x10, 50},
          {0xa1, 2}, // 7 i += 1; if (i < 50) goto 2
          {0x1c, 0},
          {0xb8, 0}},
         {Int(50)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        asm_ = ClassAsm{};
        SetUp();
        const uint16_t see = See();
        const uint16_t nan = asm_.pool.AddDouble(std::nan(""));
        const uint16_t minus = asm_.pool.AddDouble(-3.75);
        const uint16_t min = asm_.pool.AddInteger(INT32_MIN);
        for (auto [op, operand] : c.ops) {
            // The table was written before the pool of this case existed, so its operands are
            // marks replaced here. 0x14 takes NaN for -1 and -3.75 for anything else, and 0x12
            // stands for INT32_MIN. iinc has two operands packed in one number: 0x0103 is local 1
            // and step 3.
            if (op == 0xb8)
                main.Op(op, see);
            else if (op == 0x14)
                main.Op(op, operand == -1 ? nan : minus);
            else if (op == 0x12)
                main.Op(op, min);
            else if (op == 0x84)
                main.Op(op, operand >> 8, operand & 0xFF);
            else
                main.Op(op, operand);
        }
        main.Op(0xb1);
        ASSERT_EQ(Run(), JVM_END);
        ASSERT_EQ(g_seen.size(), c.seen.size());
        for (size_t k = 0; k < c.seen.size(); ++k) {
            EXPECT_EQ(g_seen[k].tag, c.seen[k].tag) << k;
            EXPECT_EQ(g_seen[k].payload, c.seen[k].bits) << k;
        }
        // Storage goes back to zero only if each reference copied to the stack or a local was
        // given up again. A direct form that miscounts them would show here although its values
        // are right.
        EXPECT_EQ(jArray::StorageInUse(), 0u);
    }
}

// Where a direct form's checks fail, the instruction fails as its handler makes it: the code and
// the line are those of the instruction that fails, inside a fused group too.
TEST_F(Interpreter, DirectFormsFailAsTheHandlers) {
    struct Case {
        const char* label;
        std::vector<std::pair<uint8_t, int32_t>> ops;
        // Counted from the start of the whole program, so for cases built on ints the three
        // instructions of that prologue are included.
        size_t failing; // index of the failing instruction
        int expected;
        uint16_t stack = 6;
    };
    // Local 1: an int array of 2.
    const std::vector<std::pair<uint8_t, int32_t>> ints = {{0x05, 0}, {0xbc, 10}, {0x4c, 0}};
    auto With = [](std::vector<std::pair<uint8_t, int32_t>> a, std::vector<std::pair<uint8_t, int32_t>> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In "element past the end" iconst_2 is 3, istore_2 4, aload_1 5, iload_2 6 and iaload 7,
    // which fails since the array has elements 0 and 1. The cases with a small stack fail within a
    // group: with 2 places, array and index fit but the value at 7 does not. With 1 place, already
    // the index at 6 fails.
    const std::vector<Case> cases = {
        {"element past the end", With(ints, {{0x05, 0}, {0x3d, 0}, {0x2b, 0}, {0x1c, 0}, {0x2e, 0}}), 7,
         JVM_ERR_INDEX},
        {"negative element", With(ints, {{0x02, 0}, {0x3d, 0}, {0x2b, 0}, {0x1c, 0}, {0x2e, 0}}), 7,
         JVM_ERR_INDEX},
        {"element of a null array",
         {{0x01, 0}, {0x4c, 0}, {0x03, 0}, {0x3d, 0}, {0x2b, 0}, {0x1c, 0}, {0x2e, 0}},
         6,
         JVM_ERR_NULL},
        {"index never stored", With(ints, {{0x2b, 0}, {0x1c, 0}, {0x2e, 0}}), 4, JVM_ERR_EMPTY},
        {"value never stored", With(ints, {{0x03, 0}, {0x3d, 0}, {0x2b, 0}, {0x1c, 0}, {0x1d, 0}, {0x4f, 0}}),
         7, JVM_ERR_EMPTY},
        {"byte store into an int array",
         With(ints, {{0x03, 0}, {0x3d, 0}, {0x2b, 0}, {0x1c, 0}, {0x04, 0}, {0x54, 0}}), 8, JVM_ERR_TYPE},
        {"store past the end", With(ints, {{0x05, 0}, {0x3d, 0}, {0x2b, 0}, {0x1c, 0}, {0x04, 0}, {0x4f, 0}}),
         8, JVM_ERR_INDEX},
        {"fused store without room for its value",
         With(ints, {{0x03, 0}, {0x3d, 0}, {0x2b, 0}, {0x1c, 0}, {0x04, 0}, {0x4f, 0}}), 7, JVM_ERR_INDEX, 2},
        {"fused load without room for its index",
         With(ints, {{0x03, 0}, {0x3d, 0}, {0x2b, 0}, {0x1c, 0}, {0x2e, 0}}), 6, JVM_ERR_INDEX, 1},
        {"compared local never stored", {{0x00, 0}, {0x1b, 0}, {0x1c, 0}, {0xa1, 0}}, 1, JVM_ERR_EMPTY},
        {"fused comparison without room for its second value",
         {{0x04, 0}, {0x3c, 0}, {0x04, 0}, {0x3d, 0}, {0x1b, 0}, {0x1c, 0}, {0xa1, 0}},
         5,
         JVM_ERR_INDEX,
         1},
        {"length of a null array", {{0x01, 0}, {0x4c, 0}, {0x2b, 0}, {0xbe, 0}}, 3, JVM_ERR_NULL},
        {"ddiv by zero", {{0x0f, 0}, {0x0e, 0}, {0x6f, 0}}, 2, JVM_ERR_DIVIDE_BY_ZERO},
        {"irem by zero", {{0x04, 0}, {0x03, 0}, {0x70, 0}}, 2, JVM_ERR_DIVIDE_BY_ZERO},
        {"iadd of a reference", {{0x01, 0}, {0x04, 0}, {0x60, 0}}, 2, JVM_ERR_TYPE},
        {"fload of a local never stored", {{0x04, 0}, {0x23, 0}}, 1, JVM_ERR_EMPTY},
        {"astore of a number", {{0x04, 0}, {0x4c, 0}}, 1, JVM_ERR_TYPE},
        {"iinc of a reference", {{0x01, 0}, {0x4c, 0}, {0x84, 0x0101}}, 2, JVM_ERR_TYPE},
        {"ifeq on a reference", {{0x01, 0}, {0x99, 0}}, 1, JVM_ERR_TYPE},
        {"if_icmplt on an empty stack", {{0x04, 0}, {0xa1, 0}}, 1, JVM_ERR_INDEX},
        {"dup past the stack", {{0x04, 0}, {0x59, 0}}, 1, JVM_ERR_INDEX, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        asm_ = ClassAsm{};
        SetUp();
        main.stack = c.stack;
        for (auto [op, operand] : c.ops) {
            if (op == 0x84)
                main.Op(op, operand >> 8, operand & 0xFF);
            else
                main.Op(op, operand);
        }
        main.Op(0xb1);
        main.Op(0xb1);
        main.lines = {
            {0, 40}, {static_cast<uint16_t>(c.failing), 41}, {static_cast<uint16_t>(c.failing + 1), 42}};
        int32_t line = -1;
        EXPECT_EQ(Run(nullptr, 0, &line), c.expected);
        EXPECT_EQ(line, 41);
        EXPECT_EQ(jArray::StorageInUse(), 0u);
    }
}

// A loop of direct forms only still meets its deadline and a stop asked from another thread or
// held before it began.
TEST_F(Interpreter, DirectLoopMeetsItsDeadlineAndStops) {
    // Nothing here calls a native, so the deadline and the stop can only be noticed by the loop of
    // direct forms itself.
    auto Loop = [this] {
        main.Op(0x03);       // 0 iconst_0
        main.Op(0x3c);       // 1 istore_1
        main.Op(0x84, 1, 1); // 2 iinc 1 1
        main.Op(0xa7, 2);    // 3 goto 2
        main.Op(0xb1);       // 4
    };
    Loop();
    CountingAlarm alarm(3);
    EXPECT_EQ(Run(&alarm), JVM_ERR_TIMEOUT);

    asm_ = ClassAsm{};
    SetUp();
    Loop();
    CJVMRunTime held;
    // A held request survives the start of the run, unlike RequestStop, so the endless loop ends
    // at once with JVM_END.
    held.RequestStopHeld();
    EXPECT_EQ(Run(nullptr, 0, nullptr, &held), JVM_END);

    asm_ = ClassAsm{};
    SetUp();
    Loop();
    CJVMRunTime run;
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
        // The run clears a stop asked before it starts: ask until it ends.
        while (!ended.load()) {
            run.RequestStop();
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(Run(nullptr, 0, nullptr, &run), JVM_END);
    // The thread asks until this is set, so it must come before join, and join before run goes out
    // of scope, because the thread still uses it.
    ended = true;
    stopper.join();
}

// ---- program transfer ----

std::vector<uint8_t> ClassOfLength(size_t length) {
    ClassAsm a;
    AsmMethod m;
    m.name = "main";
    m.descriptor = "([LZOR/String;)V";
    m.Op(0xb1);
    a.methods.push_back(std::move(m));
    a.attributes.push_back({"Pad", ""});
    // Built twice: the first class has an empty Pad attribute and gives the length without
    // padding, and the second fills Pad with the difference. The attribute's name and length field
    // are already part of base, so each x adds one byte. The length asked for must not be smaller
    // than base, since the subtraction is unsigned.
    const size_t base = a.Bytes().size();
    ClassAsm b;
    AsmMethod n;
    n.name = "main";
    n.descriptor = "([LZOR/String;)V";
    n.Op(0xb1);
    b.methods.push_back(std::move(n));
    b.attributes.push_back({"Pad", std::string(length - base, 'x')});
    return b.Bytes();
}

// Records without their ids, as the owner's command hands them on.
void Header(CZorOStream& s, uint32_t length, uint8_t flag) {
    // Sub-tag 0, then the length of the whole class in four bytes and the flag in one: 6 bytes
    // without the id.
    s.WriteUChar(0);
    s.WriteUInt(length);
    s.WriteUChar(flag);
}
void Data(CZorOStream& s, const std::vector<uint8_t>& bytes, size_t at, size_t n) {
    // Sub-tag 4, then a 16-bit count and that many bytes of the class, taken from position at. The
    // caller must keep at + n within the vector.
    s.WriteUChar(4);
    s.WriteUShort(static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i)
        s.WriteUChar(bytes[at + i]);
}

TEST(ProgramTransfer, ParsesAfterTheLastRecordAndSendsTheSameRecordsBack) {
    const std::vector<uint8_t> bytes = ClassOfLength(600);
    ASSERT_EQ(bytes.size(), 600u);
    std::vector<uint8_t> block(4096);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    Header(out, 600, 7);
    Data(out, bytes, 0, 250);
    Data(out, bytes, 250, 250);
    Data(out, bytes, 500, 100);
    CZorRawInStream in(block.data(), out.GetLength());
    CJVM program;
    // These are the header and the first two data records, 500 of the 600 bytes. Each is accepted,
    // but there is no entry method until the fourth record completes the announced length.
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(program.SetParam(in), 0);
        EXPECT_EQ(program.FindEntryMethod(true), nullptr) << r;
    }
    EXPECT_EQ(program.SetParam(in), 0);
    EXPECT_NE(program.FindEntryMethod(true), nullptr);
    // The flag arrived as 7 and is kept as 1, which is also what the header sent back carries.
    EXPECT_EQ(program.m_clientFlag, 1);

    // The same records come back, each after the id.
    std::vector<uint8_t> back(4096);
    CZorRawOutStream sent(back.data(), static_cast<int>(back.size()));
    // Starts at record 0, and the count of -1 writes all of them. The query test below asks with a
    // count of 1 for one record at a time.
    program.WriteRecords(sent, 100, 0, -1);
    std::vector<uint8_t> expected(4096);
    CZorRawOutStream want(expected.data(), static_cast<int>(expected.size()));
    want.WriteUChar(100);
    Header(want, 600, 1);
    for (size_t at = 0; at < 600; at += 250) {
        want.WriteUChar(100);
        Data(want, bytes, at, std::min<size_t>(250, 600 - at));
    }
    ASSERT_EQ(sent.GetLength(), want.GetLength());
    EXPECT_EQ(std::memcmp(back.data(), expected.data(), static_cast<size_t>(sent.GetLength())), 0);
}

TEST(ProgramTransfer, NewHeaderRestartsAndUnknownSubTagChangesNothing) {
    const std::vector<uint8_t> first = ClassOfLength(600);
    const std::vector<uint8_t> second = ClassOfLength(300);
    std::vector<uint8_t> block(4096);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    Header(out, 600, 0);
    Data(out, first, 0, 250);
    // The second header drops the 250 bytes already received and sets a new total of 300. Without
    // that, the first class's bytes would stand in front of the second's.
    Header(out, 300, 0);
    Data(out, second, 0, 250);
    // A lone sub-tag without a body. SetParam answers JVM_ERR_SUBTAG after taking just this byte,
    // so the next call finds the last data record, and its 50 bytes still complete the 300.
    out.WriteUChar(7);
    Data(out, second, 250, 50);
    CZorRawInStream in(block.data(), out.GetLength());
    CJVM program;
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(program.SetParam(in), 0);
    EXPECT_EQ(program.SetParam(in), JVM_ERR_SUBTAG);
    EXPECT_EQ(program.FindEntryMethod(true), nullptr);
    EXPECT_EQ(program.SetParam(in), 0);
    ASSERT_NE(program.FindEntryMethod(true), nullptr);
    EXPECT_EQ(program.m_bytes.m_bytes, second);

    // Stored and read back, the program is the same class.
    std::vector<uint8_t> file(4096);
    CZorRawOutStream save(file.data(), static_cast<int>(file.size()));
    // What is stored must be enough for a full load: the copy gets the same bytes and is parsed at
    // once, without a transfer by records.
    EXPECT_EQ(program.Save(save), 0);
    CZorRawInStream load(file.data(), save.GetLength());
    CJVM copy;
    EXPECT_EQ(copy.Load(load), 0);
    EXPECT_EQ(copy.m_bytes.m_bytes, second);
    EXPECT_NE(copy.FindEntryMethod(true), nullptr);
}

TEST(ProgramTransfer, QueryParamSendsEachRecordAsItsOwnReply) {
    KSInit();
    const std::vector<uint8_t> bytes = ClassOfLength(600);
    CJVM program;
    // The bytes are put in place without being parsed: sending the records back needs only them
    // and the flag.
    program.m_bytes.Assign(bytes.data(), bytes.size());
    program.m_clientFlag = 1;
    int local = -1, peer = -1;
    ASSERT_TRUE(LoopbackPair(&local, &peer));
    TMState session;
    session.port = CreateSocketPort(0, local, 1);
    session.reply = MsgStreamCreate(2048, 2);
    EXPECT_EQ(program.QueryParam(&session, 100), 0);
    // Replies in binary framing: type, 16-bit length, the record, a carriage return.
    for (int r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        uint8_t head[3];
        ASSERT_EQ(ReadExactly(peer, head, 3), 3);
        // The length is big-endian and includes the carriage return, which is taken off before
        // comparing. The second reply announces 255: 254 bytes of record and the return.
        std::vector<uint8_t> payload(static_cast<size_t>(head[1] << 8 | head[2]));
        ASSERT_EQ(ReadExactly(peer, payload.data(), static_cast<int>(payload.size())),
                  static_cast<int>(payload.size()));
        payload.pop_back();
        std::vector<uint8_t> expected(600);
        CZorRawOutStream want(expected.data(), static_cast<int>(expected.size()));
        program.WriteRecords(want, 100, r, 1);
        expected.resize(static_cast<size_t>(want.GetLength()));
        EXPECT_EQ(payload, expected);
        // The header is the id, the sub-tag, four bytes of length and the flag, 7 in all. A data
        // record has 4 bytes in front of its content, so 250 bytes make 254 and the last 100 make
        // 104.
        EXPECT_EQ(payload.size(), r == 0 ? 7u : r == 3 ? 104u : 254u);
    }
    MsgStreamDelete(session.reply);
    PortDelete(session.port);
    close(peer);
}

TEST(ProgramTransfer, AHugeAnnouncedLengthAllocatesNothingAndNeverCompletes) {
    std::vector<uint8_t> block(64);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    Header(out, 0xFFFFFFFFu, 0);
    out.WriteUChar(4);
    out.WriteUShort(3);
    out.WriteUChar(1);
    out.WriteUChar(2);
    out.WriteUChar(3);
    CZorRawInStream in(block.data(), out.GetLength());
    CJVM program;
    EXPECT_EQ(program.SetParam(in), 0);
    EXPECT_EQ(program.SetParam(in), 0);
    // The buffer grows with the bytes that arrive and not by the announced length, so it holds 3
    // after this record. The total is far from reached, so the class is not parsed.
    EXPECT_EQ(program.m_bytes.m_bytes.size(), 3u);
    EXPECT_EQ(program.FindEntryMethod(true), nullptr);
}

} // namespace

namespace {

TEST(ScriptArrays, AllArraysTogetherStayWithinTheirBudget) {
    const int32_t n = 60 << 20;
    std::vector<jArray*> kept;
    for (jArray* a; (a = jArray::Create(JARRAY_BYTE, n)) != nullptr && kept.size() < 10;)
        kept.push_back(a);
    // Four arrays of 60 MiB take 240 MiB and a fifth would need 300, past the budget. The limit of
    // 10 in the loop only keeps it from running on if nothing were refused.
    EXPECT_EQ(kept.size(), 4u);
    EXPECT_LE(jArray::StorageInUse(), jArray::kMaxTotalArrayBytes);
    // Releasing one array gives its share back at once, so another of the same size can be made.
    jObject::Release(kept.back());
    kept.pop_back();
    jArray* again = jArray::Create(JARRAY_BYTE, n);
    EXPECT_NE(again, nullptr);
    jObject::Release(again);
    for (jArray* a : kept)
        jObject::Release(a);
    EXPECT_EQ(jArray::StorageInUse(), 0u);
}

// Every array is charged its object beside its elements, so that empty arrays run the budget out
// too: a multi-dimensional array of empty rows is refused as a whole, and the cost of the rows'
// objects decides at the bound; single empty arrays run out once the budget is spent.
TEST(ScriptArrays, EveryArrayObjectCountsAgainstTheBudget) {
    struct Case {
        std::vector<int32_t> counts; // outermost last
        const char* descriptor;
        bool made;
    };
    // The two byte cases lie close around the bound: 8000 rows of 8200 bytes are 65,600,000 bytes
    // of elements and are made, while 8000 rows of 8300 are 66,400,000 and are refused once the
    // row objects are added.
    const Case cases[] = {
        {{0, 600000}, "[[I", false},     // the empty rows' objects alone pass what one array may take
        {{0, 400000}, "[[I", true},      // ...and these do not
        {{1, 1, 600000}, "[[[I", false}, // nor deeper
        {{8200, 8000}, "[[B", true},     // the rows' elements are bytes, not references
        {{8300, 8000}, "[[B", false},    // elements that fit, but not with their rows' objects
    };
    for (const Case& c : cases) {
        // Several cases share a descriptor, so the outermost count is added to tell them apart.
        SCOPED_TRACE(c.descriptor + std::to_string(c.counts.back()));
        jArray* a = jArray::CreateMulti(c.counts.data(), static_cast<int>(c.counts.size()), c.descriptor);
        EXPECT_EQ(a != nullptr, c.made);
        jObject::Release(a);
        // This holds for refused arrays too: rows made or charged before the refusal must have
        // been given back.
        EXPECT_EQ(jArray::StorageInUse(), 0u);
    }

    std::vector<jArray*> kept;
    // These four leave about 16 MiB of the budget for the empty arrays that follow.
    for (int i = 0; i < 4; ++i) {
        kept.push_back(jArray::Create(JARRAY_BYTE, 60 << 20));
        ASSERT_NE(kept.back(), nullptr);
    }
    size_t empty = 0;
    // The cap ends the loop if empty arrays cost nothing. It is high enough: 16 MiB shared by a
    // million arrays is under 17 bytes each, so an array object charged at 17 bytes or more runs
    // the budget out first.
    for (jArray* a; empty < 1000000 && (a = jArray::Create(JARRAY_INT, 0)) != nullptr; ++empty)
        kept.push_back(a);
    EXPECT_GT(empty, 0u);
    EXPECT_LT(empty, 1000000u); // the 16 MiB left hold far fewer
    for (jArray* a : kept)
        jObject::Release(a);
    EXPECT_EQ(jArray::StorageInUse(), 0u);
}

} // namespace
