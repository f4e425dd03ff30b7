// Background-script slots: numbering, their files, parameter records, run control on their own
// threads, runs by name, the debug listeners' rings, and the Flash class's register backup.
#include "comms/register/register_memory.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "script/background/background_script.h"
#include "script/console/script_console.h"
#include "script/lib/file_natives.h"
#include "script/lib/native_table.h"
#include "script/lib/socket_natives.h"
#include "script/vm/jvm_error.h"
#include "tests/gcc_false_positive.h"
#include "web/vfs/vfs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

std::vector<uint8_t> ClassBytes(const std::string& name) {
    std::ifstream in(std::string(SCRIPT_TEST_CLASSES) + "/" + name + ".class", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// 'P' records in one stream, read as the terminal reads them (a CR closes the message).
int SetParams(CBackgroundScript* slot, const std::vector<uint8_t>& records) {
    CPieceTableStream s;
    s.Write(records.data(), static_cast<int>(records.size()));
    s.WriteUChar('\r');
    int left = static_cast<int>(records.size()) + 1;
    CPieceTableStream* in = &s;
    struct Counting : CZorIStream {
        CZorIStream* inner;
        int* left;
        Counting(CZorIStream* i, int* l) : CZorIStream(ModeBinary), inner(i), left(l) {}
        int ReadBlock(void* buffer, int n) override {
            const int rc = inner->Read(buffer, n);
            *left -= inner->GetLastCount();
            m_lastCount = inner->GetLastCount();
            return rc;
        }
    } counting(in, &left);
    return slot->SetParams(counting, [&] { return left; });
}

GCC_FALSE_POSITIVE_BEGIN("-Warray-bounds")      // GCC bug 107852: this vector insert stays in bounds
GCC_FALSE_POSITIVE_BEGIN("-Wstringop-overread") // the same, reported under its other name
std::vector<uint8_t> NameRecord(const std::string& name) {
    std::vector<uint8_t> r{0, '"'};
    r.insert(r.end(), name.begin(), name.end());
    r.push_back('"');
    return r;
}
GCC_FALSE_POSITIVE_END
GCC_FALSE_POSITIVE_END

std::vector<uint8_t> ProgramRecords(const std::vector<uint8_t>& program) {
    const auto n = static_cast<uint32_t>(program.size());
    std::vector<uint8_t> r{4, 0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0};
    for (size_t at = 0; at < program.size(); at += 250) {
        const size_t k = std::min<size_t>(250, program.size() - at);
        r.insert(r.end(), {4, 4, uint8_t(k >> 8), uint8_t(k)});
        r.insert(r.end(), program.begin() + static_cast<long>(at),
                 program.begin() + static_cast<long>(at + k));
    }
    return r;
}

bool WaitState(CBackgroundScript* slot, int32_t state) {
    for (int i = 0; i < 3000; ++i) {
        if (slot->GetState() == state)
            return true;
        KSSleep(5);
    }
    return false;
}

std::vector<int32_t> Numbers() {
    std::vector<int32_t> out;
    for (CBackgroundScript* s = FirstBackgroundScript(); s; s = s->Next(true))
        out.push_back(s->GetNumber());
    return out;
}

class BackgroundScripts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KSInit(), 0);
        SetFlashFileName(nullptr);
        ASSERT_EQ(InitFlashStore(), 0);
        RegisterScriptNatives();
        InitVfs();
        InitRegisterMemory(16384);
    }
    void TearDown() override {
        ResetBackgroundScripts();
        ShutdownFlashStore();
    }

    // A slot with a program, named.
    CBackgroundScript* Slot(const std::string& name, const std::string& program) {
        CBackgroundScript* slot = CBackgroundScript::Create();
        std::vector<uint8_t> records = NameRecord(name);
        const std::vector<uint8_t> code = ProgramRecords(ClassBytes(program));
        records.insert(records.end(), code.begin(), code.end());
        EXPECT_EQ(SetParams(slot, records), 0);
        return slot;
    }

    static void WriteFile(int32_t number, uint32_t stamp, const std::string& name, bool truncated) {
        CDirCursorHolder::Ensure();
        char path[48];
        BackgroundScriptFileName(number, path, sizeof path);
        CParamFileStream file;
        ASSERT_EQ(file.Open(path, CParamFileStream::Writing), 0);
        file.WriteUInt(stamp);
        file.WriteUChar(1);
        file.WriteString(("\"" + name + "\"").c_str());
        if (!truncated) {
            file.WriteUChar(9);
            const std::vector<uint8_t> program = ClassBytes("BgPrint");
            file.WriteUInt(static_cast<uint32_t>(program.size()));
            file.WriteBlock(program.data(), static_cast<int>(program.size()));
        }
        ASSERT_EQ(file.Close(), 0);
    }

    struct CDirCursorHolder {
        static void Ensure() { FsMakeDir(BG_SCRIPT_DIRECTORY); }
    };
};

TEST_F(BackgroundScripts, NumbersAreUniqueAndFreedOnesComeBackOnlyAfterWrapping) {
    // Each case: files present at start-up (by number), then commands: 'A' adds, 'D<n>' deletes.
    struct Case {
        std::vector<int32_t> files;
        std::vector<std::string> commands;
        std::vector<int32_t> added;
        std::vector<int32_t> remaining;
    };
    const Case cases[] = {
        {{}, {"A", "A", "D0", "A"}, {0, 1, 2}, {1, 2}},
        {{7}, {"A"}, {1}, {7, 1}},
        {{0}, {"A", "A"}, {1, 2}, {0, 1, 2}},
        {{1}, {"A", "A"}, {2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        ResetBackgroundScripts();
        GCC_FALSE_POSITIVE_BEGIN("-Wrestrict") // GCC bug 105651: "text" + std::string&& copies no overlap
        for (int32_t n : c.files)
            WriteFile(n, BG_SCRIPT_FILE_STAMP, "f" + std::to_string(n), false);
        GCC_FALSE_POSITIVE_END
        ASSERT_EQ(LoadBackgroundScripts(), 0);
        std::vector<int32_t> added;
        for (const std::string& command : c.commands) {
            if (command == "A") {
                CBackgroundScript* s = CBackgroundScript::Create();
                added.push_back(s->GetNumber());
                s->Release();
            } else {
                CBackgroundScript* s = FindBackgroundScriptById(std::stoi(command.substr(1)));
                ASSERT_NE(s, nullptr);
                s->MarkDeleted();
                s->Release();
            }
        }
        EXPECT_EQ(added, c.added);
        std::vector<int32_t> numbers = Numbers();
        std::sort(numbers.begin(), numbers.end());
        std::vector<int32_t> remaining = c.remaining;
        std::sort(remaining.begin(), remaining.end());
        EXPECT_EQ(numbers, remaining);
        for (int32_t n : c.files) {
            char path[48];
            BackgroundScriptFileName(n, path, sizeof path);
            FsDelete(path);
        }
    }
}

TEST_F(BackgroundScripts, OnlyIntactFilesWithTheStampBecomeSlots) {
    WriteFile(3, 0x20050611, "Other", false);
    WriteFile(4, BG_SCRIPT_FILE_STAMP, "Cut", true);
    WriteFile(5, BG_SCRIPT_FILE_STAMP, "Good", false);
    ASSERT_EQ(LoadBackgroundScripts(), 0);
    EXPECT_EQ(Numbers(), std::vector<int32_t>{5});
    CBackgroundScript* s = FindBackgroundScriptByName("Good");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetAutoStart(), 1);
    EXPECT_EQ(s->GetOption(), 9);
    EXPECT_EQ(s->GetSavedState(), BG_SAVED);
    // The program came along: a run by name prints its arguments.
    char out[64] = {};
    CZorRawOutStream stream(out, sizeof out - 1);
    const char* args[] = {"a", "bc"};
    EXPECT_EQ(RunBackgroundScriptByName(&stream, "Good", args, 2, 0), 1);
    EXPECT_STREQ(out, "abc");
    s->Release();
}

TEST_F(BackgroundScripts, ParameterRecordsNameTheSlotAndPublishItsEntry) {
    CBackgroundScript* s = CBackgroundScript::Create();
    EXPECT_EQ(SetParams(s, NameRecord("  Counter  ")), 0);
    EXPECT_STREQ(s->GetName(), "Counter");
    EXPECT_NE(VfsFindEntry("/scr_bin/Counter"), nullptr);
    // A rename moves the entry.
    EXPECT_EQ(SetParams(s, NameRecord("Renamed")), 0);
    EXPECT_EQ(VfsFindEntry("/scr_bin/Counter"), nullptr);
    EXPECT_NE(VfsFindEntry("/scr_bin/Renamed"), nullptr);
    // Auto-start and option, then an unknown tag: the records before it stay applied.
    EXPECT_EQ(SetParams(s, {1, 1, 42, 9, 0}), -3);
    EXPECT_EQ(s->GetAutoStart(), 1);
    EXPECT_EQ(s->GetOption(), 42);
    // A slot without a file stays without one; a saved one becomes changed.
    EXPECT_EQ(s->GetSavedState(), BG_NO_FILE);
    CPieceTableStream file;
    EXPECT_EQ(s->SaveToFile(file), 0);
    EXPECT_EQ(SetParams(s, {1, 0, 0}), 0);
    EXPECT_EQ(s->GetSavedState(), BG_CHANGED);

    CBackgroundScript* blank = CBackgroundScript::Create();
    EXPECT_EQ(SetParams(blank, NameRecord("   ")), 0);
    EXPECT_EQ(blank->PublishVfsEntry(), -4);
    // Deleting removes the entry once the last holder lets go.
    s->MarkDeleted();
    s->Release();
    EXPECT_EQ(VfsFindEntry("/scr_bin/Renamed"), nullptr);
    blank->Release();
}

TEST_F(BackgroundScripts, StatesFollowStartStopAndTheRunsEnd) {
    CBackgroundScript* loop = Slot("Loop", "BgLoop");
    EXPECT_EQ(loop->Start(), 0);
    EXPECT_EQ(loop->GetState(), BG_RUNNING);
    EXPECT_EQ(loop->Start(), 0); // running: unchanged
    EXPECT_EQ(loop->GetState(), BG_RUNNING);
    // The program is not replaced under a running script.
    EXPECT_EQ(SetParams(loop, ProgramRecords(ClassBytes("BgFail"))), -1);
    int32_t count = 0;
    for (int i = 0; i < 2000 && count == 0; ++i) {
        RegMemReadS32(300, &count);
        KSSleep(5);
    }
    EXPECT_GT(count, 0);
    EXPECT_EQ(loop->Stop(), 0);
    EXPECT_TRUE(WaitState(loop, BG_STOPPED));

    // A stop right after the start, before the run began, still ends the run.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(loop->Start(), 0);
        loop->Stop();
        ASSERT_TRUE(WaitState(loop, BG_STOPPED)) << i;
    }

    CBackgroundScript* fail = Slot("Fail", "BgFail");
    EXPECT_EQ(fail->Start(), 0);
    EXPECT_TRUE(WaitState(fail, JVM_ERR_DIVIDE_BY_ZERO));
    EXPECT_EQ(fail->GetLastLine(), 5u);
    EXPECT_EQ(fail->Stop(), 0); // not running: unchanged
    EXPECT_EQ(fail->GetState(), JVM_ERR_DIVIDE_BY_ZERO);

    // A running slot deleted: gone from every walk at once, freed when its thread ends.
    ASSERT_EQ(loop->Start(), 0);
    loop->MarkDeleted();
    loop->Release();
    EXPECT_EQ(FindBackgroundScriptByName("Loop"), nullptr);
    EXPECT_TRUE(WaitBackgroundScriptsIdle(10000));
    fail->Release();
}

TEST_F(BackgroundScripts, RunsByNameNeedAnOutputAndAName) {
    CBackgroundScript* s = Slot("Printer", "BgPrint");
    char out[16] = {};
    CZorRawOutStream stream(out, sizeof out - 1);
    const char* args[] = {"x"};
    EXPECT_EQ(RunBackgroundScriptByName(nullptr, "Printer", args, 1, 0), -1);
    EXPECT_EQ(RunBackgroundScriptByName(&stream, "Nobody", args, 1, 0), -1);
    EXPECT_EQ(RunBackgroundScriptByName(&stream, "Printer", args, 1, 0), 1);
    EXPECT_STREQ(out, "x");
    // The slot's own state is not touched.
    EXPECT_EQ(s->GetState(), BG_STOPPED);
    s->Release();
}

// A run by name has no slot thread: the slot's stop ('Z' 'N', SOAP ScriptStop, deletion) must
// reach it, or one without a deadline would never end.
TEST_F(BackgroundScripts, StopsReachRunsByName) {
    CBackgroundScript* s = Slot("Loop", "BgLoop");
    char out[16] = {};
    CZorRawOutStream stream(out, sizeof out - 1);
    std::atomic<int> result{0};
    // The limit ends the run only should the stop never reach it.
    std::thread caller([&] { result = RunBackgroundScriptByName(&stream, "Loop", nullptr, 0, 30000); });
    int32_t count = 0;
    for (int i = 0; i < 6000 && count == 0; ++i) {
        RegMemReadS32(300, &count);
        KSSleep(5);
    }
    EXPECT_GT(count, 0);
    EXPECT_EQ(s->GetState(), BG_STOPPED);
    EXPECT_EQ(s->Stop(), 0);
    caller.join();
    EXPECT_EQ(result.load(), JVM_END);
    s->Release();
}

// Output gathered for an answer is bounded: the run that prints past the bound is stopped and the
// text holds what fitted.
TEST_F(BackgroundScripts, GatheredOutputStopsARunPastItsBound) {
    CBackgroundScript* chatty = Slot("Chatty", "BgChatty");
    CGatheredScriptOutput full(1000);
    EXPECT_EQ(RunBackgroundScriptByName(&full, "Chatty", nullptr, 0, 60000), JVM_END);
    EXPECT_TRUE(full.Overflowed());
    std::string want;
    for (int i = 0; i < 100; ++i)
        want += "0123456789";
    EXPECT_EQ(full.Text(), want);

    CBackgroundScript* printer = Slot("Printer", "BgPrint");
    CGatheredScriptOutput fits(2);
    const char* args[] = {"x", "y"};
    EXPECT_EQ(RunBackgroundScriptByName(&fits, "Printer", args, 2, 0), JVM_END);
    EXPECT_FALSE(fits.Overflowed());
    EXPECT_EQ(fits.Text(), "xy");
    chatty->Release();
    printer->Release();
}

// A script keeps at most kMaxSocketsPerScript descriptors and all scripts together
// kMaxScriptSockets: a socket past them gets none and fails as one the system could not make; a
// closed socket gives its place back, and so does a run that ends.
TEST_F(BackgroundScripts, SocketsAreBoundedPerRunAndForAllRuns) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 1024), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const std::string port = std::to_string(ntohs(at.sin_port));
    CBackgroundScript* s = Slot("Sockets", "BgSockets");

    // Runs at once, each reporting in its own registers from base; (connected, reconnected) each,
    // a single run also closing one and connecting a fresh socket.
    const auto runs = [&](int n, int32_t base) {
        std::vector<std::pair<int32_t, int32_t>> got(static_cast<size_t>(n));
        std::vector<std::string> registers;
        for (int k = 0; k < n; ++k)
            registers.push_back(std::to_string(base + 8 * k));
        std::deque<CGatheredScriptOutput> outputs;
        for (int k = 0; k < n; ++k)
            outputs.emplace_back(64);
        std::vector<int> results(static_cast<size_t>(n));
        std::vector<std::thread> callers;
        for (int k = 0; k < n; ++k)
            callers.emplace_back([&, k] {
                const char* args[] = {port.c_str(), registers[k].c_str(), "reconnect"};
                results[k] = RunBackgroundScriptByName(&outputs[k], "Sockets", args, n == 1 ? 3 : 2, 60000);
            });
        for (int k = 0; k < n; ++k) {
            int32_t v = 0;
            for (int i = 0; i < 12000 && v < 1000; ++i) {
                RegMemReadS32(base + 8 * k, &v);
                KSSleep(5);
            }
            RegMemReadS32(base + 8 * k + 4, &got[k].second);
            got[k].first = v - 1000;
        }
        s->Stop();
        for (std::thread& t : callers)
            t.join();
        for (int r : results)
            EXPECT_EQ(r, JVM_END);
        return got;
    };

    const auto one = runs(1, 400);
    EXPECT_EQ(one[0].first, kMaxSocketsPerScript);
    EXPECT_EQ(one[0].second, 1);
    int32_t total = 0;
    for (const auto& [connected, reconnected] : runs(5, 500)) {
        EXPECT_LE(connected, kMaxSocketsPerScript);
        total += connected;
    }
    EXPECT_EQ(total, kMaxScriptSockets);
    EXPECT_EQ(runs(1, 600)[0].first, kMaxSocketsPerScript);
    close(listener);
    s->Release();
}

TEST_F(BackgroundScripts, FileClassesReachTheFlashFileSystem) {
    FsMakeDir(BG_SCRIPT_DIRECTORY);
    CBackgroundScript* s = Slot("Files", "BgFiles");
    char out[256] = {};
    CZorRawOutStream stream(out, sizeof out - 1);
    EXPECT_EQ(RunBackgroundScriptByName(&stream, "Files", nullptr, 0, 0), JVM_ERR_INDEX);
    // exists, isFile, isDirectory of "/bgscripts"; mkdir twice, isDirectory, _delete, exists; three
    // bytes and the end; isFile, createNewFile of an existing file; skip 2, then read2 at the end
    // with one byte; _delete, exists; a new empty file and its compressed length; a read at the end.
    EXPECT_STREQ(out, "1 0 1 1 0 1 1 0 65 66 67 -1 1 0 2 -1 67 1 0 1 1 -1 ");
    s->Release();
}

TEST_F(BackgroundScripts, SavesWriteNewAndChangedSlotsAndKeepTheOthers) {
    FsMakeDir(BG_SCRIPT_DIRECTORY);
    CBackgroundScript* fresh = Slot("Fresh", "BgPrint");
    CBackgroundScript* changed = Slot("Changed", "BgPrint");
    CBackgroundScript* kept = Slot("Kept", "BgPrint");
    for (CBackgroundScript* s : {changed, kept}) {
        char path[48];
        BackgroundScriptFileName(s->GetNumber(), path, sizeof path);
        CParamFileStream file;
        ASSERT_EQ(file.Open(path, CParamFileStream::Writing), 0);
        ASSERT_EQ(s->SaveToFile(file), 0);
        ASSERT_EQ(file.Close(), 0);
    }
    EXPECT_EQ(SetParams(changed, {1, 0, 3}), 0);
    char keptPath[48];
    BackgroundScriptFileName(kept->GetNumber(), keptPath, sizeof keptPath);
    ASSERT_EQ(FsDelete(keptPath), 0); // a slot the check must leave alone
    EXPECT_TRUE(SaveBackgroundScriptsCheck());
    EXPECT_FALSE(FsIsFile(keptPath));
    for (CBackgroundScript* s : {fresh, changed, kept})
        EXPECT_EQ(s->GetSavedState(), BG_SAVED);
    // After the erase the hook writes every slot whose file existed.
    EXPECT_EQ(SaveBackgroundScriptsHook(), 0);
    EXPECT_TRUE(FsIsFile(keptPath));
    ResetBackgroundScripts();
    ASSERT_EQ(LoadBackgroundScripts(), 0);
    CBackgroundScript* loaded = FindBackgroundScriptByName("Changed");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetOption(), 3);
    EXPECT_EQ(Numbers().size(), 3u);
    loaded->Release();
}

TEST_F(BackgroundScripts, DebugListenersGetMessagesInOrderUpToTheirRing) {
    PostScriptDebugMessage("before", 1, 2); // nobody listens: lost
    ScriptDebugListener* a = AttachScriptDebugListener();
    ScriptDebugListener* b = AttachScriptDebugListener();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 600; ++i)
        PostScriptDebugMessage(std::to_string(i).c_str(), 7, 2);
    ScriptDebugMessage m;
    for (int i = 0; i < SCRIPT_DEBUG_RING; ++i) {
        ASSERT_TRUE(TakeScriptDebugMessage(a, &m));
        EXPECT_STREQ(m.text, std::to_string(i).c_str());
        EXPECT_EQ(m.sourceId, 7);
    }
    EXPECT_FALSE(TakeScriptDebugMessage(a, &m));
    // Room again: a new message arrives; the other listener still holds its first 500.
    PostScriptDebugMessage("next", 7, 2);
    ASSERT_TRUE(TakeScriptDebugMessage(a, &m));
    EXPECT_STREQ(m.text, "next");
    ASSERT_TRUE(TakeScriptDebugMessage(b, &m));
    EXPECT_STREQ(m.text, "0");
    DetachScriptDebugListener(a);
    DetachScriptDebugListener(b);
    EXPECT_EQ(ScriptDebugListenerCount(), 0);

    // A script's own messages carry its number and kind 2.
    ScriptDebugListener* c = AttachScriptDebugListener();
    CBackgroundScript* s = Slot("Printer", "BgPrint");
    char out[16] = {};
    CZorRawOutStream stream(out, sizeof out - 1);
    const char* args[] = {"hi"};
    EXPECT_EQ(RunBackgroundScriptByName(&stream, "Printer", args, 1, 0), 1);
    ASSERT_TRUE(TakeScriptDebugMessage(c, &m));
    EXPECT_STREQ(m.text, "hi");
    EXPECT_EQ(m.sourceId, s->GetNumber());
    EXPECT_EQ(m.sourceKind, 2u);
    DetachScriptDebugListener(c);
    s->Release();
}

TEST_F(BackgroundScripts, RegisterBackupRefusesBadRangesAndRestoresWhatItSaved) {
    struct Range {
        int32_t first, last, result;
    };
    const int32_t size = RegMemGetSize();
    for (const Range& r : {Range{12, 11, -11}, Range{11, 20, -11}, Range{12, size, -11}, Range{-5, 3, -11},
                           Range{12, 12, 0}, Range{100, 115, 0}, Range{12, size - 1, 0}})
        EXPECT_EQ(SaveScriptRegisters(r.first, r.last), r.result) << r.first << ".." << r.last;

    for (int32_t i = 100; i < 116; ++i)
        RegMemWriteU8(i, static_cast<uint8_t>(i * 3));
    ASSERT_EQ(SaveScriptRegisters(100, 115), 0);
    for (int32_t i = 100; i < 116; ++i)
        RegMemWriteU8(i, 0);
    ASSERT_EQ(RestoreScriptRegisters(), 0);
    for (int32_t i = 100; i < 116; ++i) {
        uint8_t v = 0;
        RegMemReadU8(i, &v);
        EXPECT_EQ(v, static_cast<uint8_t>(i * 3));
    }

    // A backup whose range does not fit, or that is cut short, changes nothing.
    auto writeBackup = [](int32_t first, int32_t last, int bytes) {
        CParamFileStream file;
        ASSERT_EQ(file.Open(SCRIPT_REGISTER_BACKUP, CParamFileStream::Writing), 0);
        uint8_t head[8];
        for (int k = 0; k < 4; ++k) {
            head[k] = static_cast<uint8_t>(static_cast<uint32_t>(first) >> (8 * k));
            head[4 + k] = static_cast<uint8_t>(static_cast<uint32_t>(last) >> (8 * k));
        }
        file.WriteBlock(head, 8);
        std::vector<uint8_t> body(static_cast<size_t>(bytes), 0xEE);
        if (bytes > 0)
            file.WriteBlock(body.data(), bytes);
        ASSERT_EQ(file.Close(), 0);
    };
    for (auto [first, last, bytes] : {std::tuple{100, size, 0}, std::tuple{-1, 3, 5}, std::tuple{110, 100, 0},
                                      std::tuple{100, 115, 10}}) {
        writeBackup(first, last, bytes);
        EXPECT_EQ(RestoreScriptRegisters(), -11) << first << ".." << last;
        uint8_t v = 0;
        RegMemReadU8(100, &v);
        EXPECT_EQ(v, static_cast<uint8_t>(300));
    }
    FsDelete(SCRIPT_REGISTER_BACKUP);
    EXPECT_EQ(RestoreScriptRegisters(), -11);
}

} // namespace
