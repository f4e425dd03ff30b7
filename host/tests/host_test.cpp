/*
 * Tests the host side of the emulator: model lookup and selection, board I/O, command line tokens,
 * profile settings and locations, and closing the emulated flash. Much of what they touch is
 * process-wide, such as the selected model, the flash path, the ports, the I/O polarities and
 * environment variables. Tests therefore put some values back at the end, use a temporary home
 * folder, or run in a fresh process when they need the state a program starts with.
 */
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/tests/fresh_process.h"
#include "foundation/version/model_identity.h"
#include "host/camera_model.h"
#include "host/emulated_board.h"
#include "host/morvantis_app.h"
#include "platform/flashfs/flash_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Points MORVANTIS_HOME at a new, empty folder for the lifetime of the object, then unsets the
// variable and deletes the folder with its contents. Declare it before anything that resolves a
// path through the home folder.
struct TempHome {
    TempHome() {
        // mkdtemp overwrites the XXXXXX in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/hosttestXXXXXX";
        path = mkdtemp(tmpl);
        // The trailing slash lets callers append a file name directly to path.
        path += "/";
        setenv("MORVANTIS_HOME", path.c_str(), 1);
    }
    ~TempHome() {
        unsetenv("MORVANTIS_HOME");
        fs::remove_all(path);
    }
    std::string path;
};

} // namespace

TEST(CameraModel, NameListsAndLookups) {
    EXPECT_EQ(GetDefaultModelCode(0), 19);
    // A list number without a list of its own gets the same default as list 0.
    EXPECT_EQ(GetDefaultModelCode(7), 19);
    EXPECT_EQ(GetDefaultModelCode(1), 1024);
    EXPECT_EQ(FindModelCode(0, "ZOR_Q12"), 22);
    EXPECT_EQ(FindModelCode(0, "zor_q12"), -1);
    EXPECT_EQ(FindModelCode(0, "ZOR_Q14"), 23); // listed, but without a row
    EXPECT_EQ(FindModelCode(0, "KY_301"), -1);  // only in the symbology list
    EXPECT_EQ(FindModelCode(1, "KY_305_A"), 1039);
    EXPECT_EQ(FindModelCode(0, nullptr), -1);
    // Every listed name but ZOR_Q14 has a row with its display id.
    for (int list : {0, 1})
        for (const ModelNameEntry* e = GetModelNameList(list); e->displayId; ++e) {
            // The list ends at an entry whose displayId is null. Code 23 has to be handled before
            // the ASSERT_NE, which would otherwise end the test at that entry.
            const CameraModelRow* row = FindCameraModelRow(e->typeCode);
            if (e->typeCode == 23) {
                EXPECT_EQ(row, nullptr);
                continue;
            }
            ASSERT_NE(row, nullptr) << e->displayId;
            EXPECT_STREQ(row->displayId, e->displayId);
        }
}

// The type code picks the row, while the model code may be shared: 1027 and 1028 both give model
// code 1027 but imager types 11 and 8. The two codes can also differ altogether, as with 19 and
// 10.
TEST(CameraModel, FamilyBitsAndSharedModelCodes) {
    struct Case {
        int32_t typeCode, modelCode, imagerType;
    } cases[] = {{1027, 1027, 11}, {1028, 1027, 8}, {512, 512, 15},
                 {2048, 2048, 4},  {19, 10, 5},     {22, 15, 16}};
    for (const Case& c : cases) {
        const CameraModelRow* row = FindCameraModelRow(c.typeCode);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->modelCode, c.modelCode);
        EXPECT_EQ(row->imagerType, c.imagerType);
    }
    // 0x400 is 1024, so the family bit is set in a shared code such as 1027 (0x403) too.
    for (int32_t code = 1024; code <= 1039; ++code)
        EXPECT_TRUE(FindCameraModelRow(code)->modelCode & 0x400) << code;
    EXPECT_EQ(FindCameraModelRow(16), nullptr);
}

// The selection is process-wide and has no way back to "none selected"; this walks it through its
// states in order, from the state a program starts in.
void WalkTheModelSelectionFromStart() {
    TempHome home;
    int32_t mn, def, mx;
    // Before any selection the type code already reads 3, while the identity still holds -1. The
    // two are separate state and only agree once a model with a row is selected.
    EXPECT_EQ(GetSelectedTypeCode(), 3);
    EXPECT_EQ(GetModelIdentity().modelCode, -1);
    EXPECT_EQ(GetBoardIoConfig().lineCount, 12);
    EXPECT_EQ(GetBoardIoConfig().outputLineCount, 19);

    SelectCameraModel(23); // no row: nothing changes
    EXPECT_EQ(GetSelectedTypeCode(), 3);
    EXPECT_EQ(GetModelIdentity().imagerType, -1);
    EXPECT_EQ(GetFlashPath(), "");
    // Memory sizes come from the row of the current type code, so they are available even though
    // no model has been selected.
    GetModelMemorySizes(mn, def, mx);
    EXPECT_EQ(mn, 1 << 20); // type code 3's row
    EXPECT_EQ(mx, 8 << 20);

    SelectCameraModel(10);
    EXPECT_EQ(GetSelectedTypeCode(), 10);
    EXPECT_EQ(GetModelIdentity().modelCode, 4);
    EXPECT_EQ(GetModelIdentity().imagerType, 12);
    GetModelMemorySizes(mn, def, mx);
    EXPECT_EQ(mn, 32 << 20);
    EXPECT_EQ(def, 32 << 20);
    EXPECT_EQ(mx, 32 << 20);
    // Kept as a copy to compare after the next selection. The name joins the home folder, the
    // flash folder, the program name and the model's display id, and the folder exists once the
    // model is selected.
    std::string flash = GetFlashPath();
    EXPECT_EQ(flash, home.path + "Emulator Flash Files/" + "morvantis_host_tests-ZORQ20C.flash");
    EXPECT_TRUE(fs::is_directory(home.path + "Emulator Flash Files"));
    // Selecting the model also replaced the board layout: 12 lines and 19 output lines became 8
    // and 8.
    BoardIoConfig io = GetBoardIoConfig();
    EXPECT_EQ(io.lineCount, 8);
    EXPECT_EQ(io.outputLineCount, 8);
    EXPECT_EQ(io.serialPortCount, 1);
    EXPECT_EQ(io.inputFunction[2], 16);
    EXPECT_EQ(io.inputFunction[4], -1);
    EXPECT_EQ(io.outputFunction[7], 16);

    // Sizes are replaced as a set, so the minimum and maximum drop to 0 here instead of keeping
    // the 32 MiB of the previous model.
    SelectCameraModel(1030);
    GetModelMemorySizes(mn, def, mx);
    EXPECT_EQ(mn, 0);
    EXPECT_EQ(def, 32 << 20);
    EXPECT_EQ(mx, 0);
    EXPECT_EQ(GetFlashPath(), flash); // the first flash name stays

    SetFlashPath("/x/y.flash"); // a later explicit path replaces it
    EXPECT_EQ(GetFlashPath(), "/x/y.flash");
}

TEST(CameraModel, SelectionRecordsIdentityMemoryAndFlashName) {
    // Other tests of this program select models too.
    ExpectPassesInFreshProcess(WalkTheModelSelectionFromStart);
}

// What is written comes back on the inputs, with each polarity mask applied as an exclusive or:
// 0x10 ^ 0x3 gives 0x13 on the outputs, and 0x13 ^ 0x1 gives 0x12 on the inputs.
TEST(BoardIo, OutputsLoopBackToInputs) {
    IoPortSetInputPolarity(0);
    IoPortSetOutputPolarity(0);
    EXPECT_EQ(IoPortWriteOutputs(0x10), 0x10u);
    EXPECT_EQ(IoPortReadInputs(), 0x10u);
    IoPortSetOutputPolarity(0x3);
    EXPECT_EQ(IoPortWriteOutputs(0x10), 0x13u);
    IoPortSetInputPolarity(0x1);
    EXPECT_EQ(IoPortReadInputs(), 0x12u);
    EXPECT_EQ(IoPortReadEncoder(1234), 1234);
    EXPECT_EQ(IoPortSetDebounce(3, 50), 0);
    // The polarities and outputs outlive this test, so they are cleared for whatever runs next in
    // the same process.
    IoPortSetInputPolarity(0);
    IoPortSetOutputPolarity(0);
    IoPortWriteOutputs(0);
}

TEST(Board, InterfaceAddressesAndFiniteness) {
    InterfaceRecord r;
    EXPECT_EQ(GetInterfaceAddress(0, nullptr), -406);
    EXPECT_EQ(GetInterfaceAddress(10, &r), -406);
    EXPECT_EQ(GetInterfaceAddress(-1, &r), -406);
    // A machine may have no usable interface, so the record is checked only when the call
    // succeeds.
    if (GetInterfaceAddress(0, &r) == 0) { // loopback at least, where it is up
        EXPECT_EQ(r.reserved0, 0u);
        EXPECT_NE(r.netmask, 0u);
    }
    EXPECT_TRUE(IsFinite(1.5));
    EXPECT_FALSE(IsFinite(__builtin_inf()));
    EXPECT_FALSE(IsFinite(__builtin_nan("")));
}

// The rows are cumulative: one app takes the tokens in order, and each row lists the full state
// expected afterwards. Adding, removing or moving a row changes what the later ones must expect.
// The first row also relies on the ports still being 3246 and 3247.
TEST(CommandLine, TokensSetPortsAndModel) {
    CMorvantisApp app;
    struct Case {
        const char* token;
        int32_t model, terminalPort, dataLinkPort;
    } cases[] = {
        {"Model=ZOR_Q12", 22, 3246, 3247},
        {"SystemTerminalPort=4000", 22, 4000, 3247},
        {"Model=zor_q12", 22, 4000, 3247}, // unknown name: unchanged
        {"DataLinkPort=\"5000\"", 22, 4000, 5000},
        {"SystemTerminalPort=abc", 22, 0, 5000},
        {"=ZOR_Q11", 22, 0, 5000},
        {"Model", 22, 0, 5000},
        {"model=ZOR_Q11", 22, 0, 5000}, // keys are case-sensitive
        {"Model=ZOR_Q14", 23, 0, 5000},
    };
    for (const Case& c : cases) {
        // A recognised port key with a non-numeric value sets the port to 0, whereas an unknown
        // model name leaves the model alone. ZOR_Q14 is accepted as 23 because it is listed, even
        // though it has no row.
        app.ApplyCommandLineToken(c.token);
        EXPECT_EQ(app.GetModelCode(), c.model) << c.token;
        EXPECT_EQ(GetSystemTerminalPort(), c.terminalPort) << c.token;
        EXPECT_EQ(GetDataLinkPort(), c.dataLinkPort) << c.token;
    }
    // Puts back the process-wide ports that the table left at 0 and 5000.
    app.ApplyCommandLineToken("SystemTerminalPort=3246");
    app.ApplyCommandLineToken("DataLinkPort=3247");

    // Surrounding quotes are dropped, a missing closing quote is tolerated, and spaces are kept
    // with or without quotes.
    app.ApplyCommandLineToken("FlashFileName=\"/tmp/a b/c.flash\"");
    EXPECT_EQ(GetFlashPath(), "/tmp/a b/c.flash");
    app.ApplyCommandLineToken("FlashFileName=\"/tmp/open quote.flash");
    EXPECT_EQ(GetFlashPath(), "/tmp/open quote.flash");
    app.ApplyCommandLineToken("FlashFileName=/tmp/no quotes here.flash");
    EXPECT_EQ(GetFlashPath(), "/tmp/no quotes here.flash");
}

TEST(AppProfile, ImageSequenceDefaultsAndRules) {
    TempHome home;
    CProfile p;
    p.SetPath(home.path + "p.INI");
    // Nothing has been written to this profile yet, so every value read is a default.
    ImageSequenceSettings s = CMorvantisApp::ReadImageSequence(p);
    EXPECT_EQ(s.type, 0);
    EXPECT_EQ(s.directory, "");
    EXPECT_EQ(s.prefix, "Image");
    EXPECT_EQ(s.extension, "BMP");
    EXPECT_EQ(s.first, 1);
    EXPECT_EQ(s.current, 1);
    EXPECT_EQ(s.last, 100);
    EXPECT_EQ(s.digits, 3);

    // The digit count is held within 2 to 6: 1 becomes 2 here and 9 becomes 6 further down.
    p.WriteInt("Image Sequence", "FileDigits", 1);
    p.WriteInt("Image Sequence", "First Number", 5);
    p.WriteString("Image Sequence", "FileType", "image/png");
    s = CMorvantisApp::ReadImageSequence(p);
    EXPECT_EQ(s.digits, 2);
    EXPECT_EQ(s.current, 5); // defaults to the first number
    EXPECT_EQ(s.extension, "PNG");

    p.WriteInt("Image Sequence", "FileDigits", 9);
    // The FileType written earlier is still in the profile, so this read has both keys to choose
    // from.
    p.WriteString("Image Sequence", "Extension", "pgm");
    s = CMorvantisApp::ReadImageSequence(p);
    EXPECT_EQ(s.digits, 6);
    EXPECT_EQ(s.extension, "pgm"); // an extension wins over the file type
}

TEST(AppProfile, LocationFollowsHomeThenConfigFolders) {
    {
        // The inner scope matters: MORVANTIS_HOME takes precedence, so it must be unset again
        // before the config folder can be tried.
        TempHome home;
        EXPECT_EQ(CMorvantisApp::LocateProfile("E.INI"), home.path + "E.INI");
    }
    char tmpl[] = "/tmp/hostcfgXXXXXX";
    std::string cfg = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
    EXPECT_EQ(CMorvantisApp::LocateProfile("E.INI"), cfg + "/Tarsel/ZOR/Morvantis/E.INI");
    // Locating the profile creates the missing folders on the way.
    EXPECT_TRUE(fs::is_directory(cfg + "/Tarsel/ZOR/Morvantis"));
    // A folder that cannot be made leaves the profile beside the program.
    fs::remove_all(cfg + "/Tarsel");
    // A plain file in the folder's place makes creating the directory fail. The temporary stream
    // closes at the end of this statement, so the file is there before the next lookup.
    std::ofstream(cfg + "/Tarsel") << "file";
    // "/E.INI" has six characters, so finding it at size - 6 means that the path ends with it.
    EXPECT_EQ(CMorvantisApp::LocateProfile("E.INI").rfind("/E.INI"),
              CMorvantisApp::LocateProfile("E.INI").size() - 6);
    EXPECT_EQ(CMorvantisApp::LocateProfile("E.INI").find("Tarsel"), std::string::npos);
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(cfg);
}

// A thread still saving when the program closes the flash (a client's save that outlived the
// firmware's exit) holds the file system's lock: the close waits for it instead of releasing the
// memory under the writer, whose later writes then fail cleanly.
TEST(EmulatedFlash, CloseWaitsForAWriterHoldingTheFileSystemLock) {
    TempHome home;
    SetFlashPath((home.path + "close.flash").c_str());
    std::string message;
    ASSERT_EQ(OpenEmulatedFlash(message), 0) << message;
    ASSERT_NE(GetEmulatedFlashMemory(), nullptr);
    ASSERT_TRUE(GetEmulatedFlashMemory()->IsOpen());
    // Taken before the closer thread starts, so the close meets a held lock from the outset.
    ASSERT_EQ(FsLock(), 0);
    // Set by the closer only after CloseEmulatedFlash returns and read from this thread, hence
    // atomic.
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        CloseEmulatedFlash();
        closed = true;
    });
    // While the writer holds the lock the close cannot have happened, however long it is given.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The checks up to the join are EXPECT and not ASSERT: returning early would destroy a thread
    // that is still joinable, which terminates the program.
    EXPECT_FALSE(closed.load());
    EXPECT_TRUE(GetEmulatedFlashMemory()->IsOpen());
    const uint8_t byte = 0;
    EXPECT_EQ(GetEmulatedFlashMemory()->WriteAt(0, &byte, 1), flashfs::kFlashMemOk);
    // The unlock must come before the join, or this thread would wait for a closer that is itself
    // waiting for the lock.
    FsUnlock();
    closer.join();
    EXPECT_TRUE(closed.load());
    // The memory object can still be reached after the close, and a late write gets
    // kFlashMemClosed back.
    EXPECT_FALSE(GetEmulatedFlashMemory()->IsOpen());
    EXPECT_EQ(GetEmulatedFlashMemory()->WriteAt(0, &byte, 1), flashfs::kFlashMemClosed);
}
