// A client session of the system terminal in the composed program: every command group is
// registered, and each message reaches the dispatcher whole. The input is a series of records
//   [kind][length high][length low][length bytes]
// kind 0: a terminal message (lead byte, group letter, arguments) for DispatchTerminalCommand;
// kind 1: a console line, run once the session entered the console ('c' 'm' 'd');
// kind 2: raw bytes the client sends besides, which commands that read more from the port
//         (downloads, uploads) find there; all of them are in the port before the first message.
// A short length takes what remains. Replies are read as they come (a client that reads) and
// dropped. The products an input made are deleted after it, so inputs do not pile up state.
#include "comms/console/cmd_mgr.h"
#include "comms/terminal/system_terminal.h"
#include "comms/terminal/terminal_session.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/socket_port.h"
#include "foundation/users/access_list.h"
#include "inspection/product/product.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <sched.h>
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

// Until the session's end of the pair closes.
void ReadReplies(int s) {
    char buffer[4096];
    while (recv(s, buffer, sizeof buffer, 0) > 0) {
    }
}

void DeleteProducts() {
    while (CProduct* p = FirstProduct())
        DeleteProduct(p);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Inputs can make the program connect out or listen (an Ethernet terminal, a Modbus master
    // node): the entry keeps to a network namespace of its own when the system grants one.
    unshare(CLONE_NEWNET);
    KSInit();
    ComposeProgram();
    // The pause after failed logins is wall time that finds nothing.
    SetLoginPauseFunction([](int32_t) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput)
        return 0;
    const std::vector<Record> records = Split(data, size);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    for (const Record& r : records)
        if (r.kind == 2 && r.size)
            send(pair[1], r.bytes, r.size, MSG_NOSIGNAL);
    shutdown(pair[1], SHUT_WR);
    std::thread client(ReadReplies, pair[1]);

    TMState state;
    if (!InitTerminalSession(&state, 0, 0, 3246)) {
        close(pair[0]);
        client.join();
        close(pair[1]);
        return 0;
    }
    state.networkSession = 1;
    state.port = state.peer = CreateSocketPort(3246, pair[0], 1);
    BeginTerminalSession(&state);
    for (const Record& r : records) {
        if (r.kind == 2 || state.runState != TM_RUNNING)
            continue;
        MsgStreamReset(state.request);
        // A message longer than the stream holds is cut, as the receiver would refuse it whole.
        if (state.request->Write(r.bytes, static_cast<int>(r.size)) != 0)
            continue;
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
    return 0;
}
