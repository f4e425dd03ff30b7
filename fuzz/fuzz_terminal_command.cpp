// A client session of the system terminal in the composed program: every command group is
// registered, and each message reaches the dispatcher whole. The input is a series of records
//   [kind][length high][length low][length bytes]
// kind 0: a terminal message (lead byte, group letter, arguments) for DispatchTerminalCommand,
//         read in the framing the receiver gives its lead byte (0xA8: binary);
// kind 1: a console line, run once the session entered the console ('c' 'm' 'd');
// kind 2: raw bytes the client sends besides, which commands that read more from the port
//         (downloads, uploads) find there; all of them are in the port before the first message.
// A short length takes what remains. Replies are read as they come (a client that reads) and
// dropped.
// The program is started as the camera starts it, without the steps that start tasks of their own
// or open sockets: the flash store (in memory), accounts, digital I/O, serial ports, acquisition's
// image memory, products, fonts, the Modbus image, the time module, register lists and the sync
// controller's system parameters (which size the register memory), and the digitizer whose lock
// the image-sequence commands take. Each input starts from the flash as start-up left it, with
// the accounts of then, no products and no background-script slots: inputs do not pile up state.
#include "comms/console/cmd_mgr.h"
#include "comms/terminal/system_terminal.h"
#include "comms/terminal/terminal_session.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/socket_port.h"
#include "foundation/users/access_list.h"
#include "fuzz/flash_snapshot.h"
#include "fuzz/fuzz_net.h"
#include "host/morvantis_app.h"
#include "inspection/product/product.h"
#include "inspection/startup/startup_thread.h"
#include "inspection/sync/sync_controller.h"
#include "program/compose_program.h"
#include "script/background/background_script.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxInput = 16384;

struct Record {
    uint8_t kind;
    const uint8_t* bytes;
    size_t size;
};

std::vector<Record> Split(const uint8_t* data, size_t size) {
    std::vector<Record> records;
    size_t at = 0;
    while (at < size) {
        Record r{static_cast<uint8_t>(data[at] % 3), nullptr, 0};
        size_t length = at + 2 < size ? (size_t{data[at + 1]} << 8 | data[at + 2]) : 0;
        at = at + 3 < size ? at + 3 : size;
        r.bytes = data + at;
        r.size = length < size - at ? length : size - at;
        at += r.size;
        records.push_back(r);
    }
    return records;
}

// The framing the receiver gives a message by its lead byte: binary for a binary request, decimal
// text or hex for theirs, hex for anything else.
int FramingOf(uint8_t lead) {
    switch (lead) {
    case 0xA8:
    case 0xA9:
    case 0xAA:
        return CZorIStream::ModeBinary;
    case '$':
    case '%':
    case '#':
        return CZorIStream::ModeText;
    default:
        return CZorIStream::ModeHex;
    }
}

// Deleted the usual way, then the store cleared, which also starts the handles over.
void DeleteProducts() {
    while (CProduct* p = FirstProduct())
        DeleteProduct(p);
    ClearProductStore();
}

// The accounts as start-up left them.
CZorArray<UserRecord> g_users;
int32_t g_accessSetting = 0;
std::string g_home;

void RemoveHome() {
    std::error_code ignored;
    std::filesystem::remove_all(g_home, ignored);
}

// What an input changed of the program's lasting state goes back to the start: the flash, the
// accounts and login failures, the background-script slots (products are deleted before).
void RestoreStartState() {
    ResetBackgroundScripts();
    SetUserList(g_users, g_accessSetting);
    ForgetLoginFailureAddresses();
    fuzz_flash::Restore();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Inputs can make the program connect out or listen (an Ethernet terminal, a Modbus master
    // node): the entry keeps to a network namespace of its own when the system grants one.
    fuzz_net::OwnNetwork();
    KSInit();
    // The profile (which the image-sequence commands write) lives in a folder of the entry's own.
    char home[] = "/tmp/fuzz_terminal_command.XXXXXX";
    if (mkdtemp(home)) {
        g_home = home;
        std::atexit(RemoveHome);
        GetMorvantisApp().GetProfile().SetPath(g_home + "/ZOREmulator.ini");
    }
    SetFlashFileName(nullptr);
    ComposeProgram();
    RunStartupSteps({StartupStep::InputFlags,
                     StartupStep::VersionInfo,
                     StartupStep::FlashStore,
                     StartupStep::Digitizer,
                     StartupStep::AccessList,
                     StartupStep::DigitalIo,
                     StartupStep::SerialPorts,
                     StartupStep::FilterTables,
                     StartupStep::AcquisitionController,
                     StartupStep::CameraDriverTable,
                     StartupStep::ImageManager,
                     StartupStep::SensorModules,
                     StartupStep::CalibrationAvailability,
                     StartupStep::TransformList,
                     StartupStep::GlobalFonts,
                     StartupStep::GlobalObjects,
                     StartupStep::Products,
                     StartupStep::ModbusMaps,
                     StartupStep::TimeModule,
                     StartupStep::RegisterLists,
                     StartupStep::SyncController});
    // Its system parameters are what the entry needs of the sync controller, not its task.
    StopSyncController();
    // The pause after failed logins is wall time that finds nothing.
    SetLoginPauseFunction([](int32_t) {});
    fuzz_flash::Take();
    g_users = GetUserList();
    g_accessSetting = GetAccessListSetting();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput)
        return 0;
    const std::vector<Record> records = Split(data, size);
    int pair[2];
    if (!fuzz_net::OpenPair(pair))
        return 0;
    for (const Record& r : records)
        if (r.kind == 2 && r.size)
            send(pair[1], r.bytes, r.size, MSG_NOSIGNAL);
    // The raw records are the client's whole say: nothing more to send.
    std::thread client = fuzz_net::SendAllThenDrain(pair[1], nullptr, 0);

    TMState state;
    if (!InitTerminalSession(&state, 0, 0, 3246)) {
        close(pair[0]);
        client.join();
        close(pair[1]);
        return 0;
    }
    state.networkSession = 1;
    // A session idle for a moment ends, as one whose client set that time-out: a streaming
    // command (the background terminal) ends soon after the input's last message, not at the
    // port's own time-out, so that an input costs milliseconds rather than seconds.
    state.idleTimeout = 200;
    state.port = state.peer = CreateSocketPort(3246, pair[0], 1);
    BeginTerminalSession(&state);
    for (const Record& r : records) {
        if (r.kind == 2 || state.runState != TM_RUNNING)
            continue;
        MsgStreamReset(state.request);
        // A message longer than the stream holds is cut, as the receiver would refuse it whole.
        if (state.request->Write(r.bytes, static_cast<int>(r.size)) != 0)
            continue;
        if (r.size > 0)
            MsgStreamSetFraming(state.request, FramingOf(r.bytes[0]));
        if (r.kind == 1) {
            if (IsConsoleMode(&state))
                RunConsoleLine(&state);
        } else {
            DispatchTerminalCommand(&state);
        }
        MsgStreamReset(state.request);
    }
    EndTerminalSession(&state);
    CleanupTerminalSession(&state);
    FreeTerminalSessionResources(&state); // closes pair[0]
    client.join();
    close(pair[1]);
    DeleteProducts();
    RestoreStartState();
    return 0;
}
