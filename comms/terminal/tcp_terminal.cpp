/*
 * Runs one accepted TCP connection from admission to cleanup in the calling thread. A connection
 * takes a slot in a count shared by the system terminal and the data link port, gets a session
 * state and a socket port, and is then served by the driver its port number selects. The slot is
 * given back on every path that took it.
 */
#include "comms/terminal/tcp_terminal.h"

#include "comms/terminal/system_terminal.h"
#include "comms/terminal/terminal_driver.h"
#include "comms/terminal/terminal_records.h"
#include "comms/terminal/terminal_session.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"
#include "foundation/port/socket_port.h"
#include "foundation/thread/timing_utils.h"
#include "foundation/users/access_list.h"

#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

constexpr int kDataLinkDriverId = 1;

int32_t g_active;      // under the global lock
int32_t g_connections; // under the global lock

// The data link port without its driver in the table: the connection stays
// open and silent until the client leaves or the program ends.
void HoldSilentSession(TMState* state) {
    uint8_t scratch[256];
    while (state->runState == TM_RUNNING && !KSIsShuttingDown() && PortIsConnected(state->port)) {
        PortSetReadTimeout(state->port, TERMINAL_RECEIVE_TIMEOUT_MS);
        // The bytes read are thrown away; the read time-out lets the loop check its conditions
        // again.
        PortRead(state->port, scratch, sizeof scratch);
        PortResetStatus(state->port);
    }
}

void EndActive() {
    KSLock();
    --g_active;
    KSUnlock();
}

} // namespace

int GetActiveTcpTerminalSessions() {
    KSLock();
    int n = g_active;
    KSUnlock();
    return n;
}

// Returns 0 after a served session and -1 when it was refused or could not be set up; the socket
// is closed in each case.
int RunTcpTerminalSession(int socket, int port) {
    const bool terminal = port == GetSystemTerminalServicePort();
    // Other ports stop short of the full table, which leaves the last
    // TCP_TERMINAL_RESERVED_SESSIONS slots to the system terminal.
    const int limit =
        terminal ? MAX_TCP_TERMINAL_SESSIONS : MAX_TCP_TERMINAL_SESSIONS - TCP_TERMINAL_RESERVED_SESSIONS;
    KSLock();
    // The check and the increment share one hold of the lock; otherwise two connections could both
    // take the last slot.
    if (g_active >= limit) {
        KSUnlock();
        KSCloseSocket(socket);
        return -1;
    }
    ++g_active;
    int sessionNumber = ++g_connections;
    KSUnlock();

    int on = 1;
    KSSetSockOpt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    KSSetSockOpt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::unique_ptr<TMState> state(new (std::nothrow) TMState());
    if (!state || !InitTerminalSession(state.get(), 0, 0, static_cast<uint32_t>(port))) {
        DebugPrintf("TMState failed to allocate");
        KSCloseSocket(socket);
        EndActive();
        return -1;
    }
    state->networkSession = 1;
    state->echo = 0;
    CSocketPort* channel = CreateSocketPort(port, socket, sessionNumber);
    if (!channel) {
        DebugPrintf("Channel failed to allocate");
        FreeTerminalSessionResources(state.get());
        // Without a channel nothing else closes the socket, so it is done here.
        KSCloseSocket(socket);
        EndActive();
        return -1;
    }
    state->port = channel;
    state->peer = channel;
    BeginTerminalSession(state.get());

    char name[32];
    if (terminal) {
        std::snprintf(name, sizeof name, "TCPTerm(%d) %d", port, sessionNumber);
        KSSetThreadName(name);
        SystemTerminalDriver(state.get());
    } else {
        std::snprintf(name, sizeof name, "TCP DataLink(%d) %d", port, sessionNumber);
        KSSetThreadName(name);
        const TerminalDriverEntry* driver = GetTerminalDriver(FindTerminalDriver(kDataLinkDriverId));
        if (driver && driver->sessionFunction)
            driver->sessionFunction(state.get());
        else
            HoldSilentSession(state.get());
    }

    EndTerminalSession(state.get());
    CleanupTerminalSession(state.get());
    FreeTerminalSessionResources(state.get()); // closes the socket with the channel
    // The slot is released last, so a new connection is not admitted in its place while this
    // session still holds its resources.
    EndActive();
    return 0;
}
