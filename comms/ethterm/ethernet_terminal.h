// Ethernet terminals: configured TCP connections, opened to a peer (client)
// or accepted on a port of the camera's own (server), each running a terminal
// driver of the driver table as a terminal session. Kept in
// "ENET_TERM_MANAGER.def" and edited with the command letter 'E'.
#pragma once

#include "foundation/base/zor_string.h"

#include <atomic>
#include <cstdint>

class CSocketPort;
class CZorIStream;
class CZorOStream;
struct TMState;

constexpr uint32_t ENET_TERM_FILE_STAMP = 0x20040629;
constexpr int MAX_ETHERNET_TERMINAL_SESSIONS = 8;
constexpr int ENET_TERM_DEFAULT_PORT_BASE = 50000;
// Rights bits of the 'E' commands.
constexpr uint32_t RIGHT_ENET_TERM_EDIT = 512;
constexpr uint32_t RIGHT_ENET_TERM_SAVE = 128;

enum : uint16_t {
    ENET_TERM_CLIENT = 1,
    ENET_TERM_SERVER = 2,
};

enum : uint16_t {
    ENET_TAG_CREATE = 10000,
    ENET_TAG_DELETE = 10001,
    ENET_TAG_START = 10002,
    ENET_TAG_STOP = 10003,
    ENET_TAG_ALL = 10009,
    ENET_TAG_NAME = 10010,
    ENET_TAG_TYPE = 10011,
    ENET_TAG_DRIVER = 10012,
    ENET_TAG_ADDRESS = 10013,
    ENET_TAG_PORT = 10014,
    ENET_TAG_SOCKET_TYPE = 10015,
    ENET_TAG_LINGER = 10016,
    ENET_TAG_KEEP_ALIVE = 10017,
    ENET_TAG_NO_DELAY = 10018,
    ENET_TAG_SEND_TIMEOUT = 10019,
    ENET_TAG_RECEIVE_TIMEOUT = 10020,
    ENET_TAG_ACCEPT_TIMEOUT = 10021,
    ENET_TAG_AUTO_START = 10022,
    ENET_TAG_PRIORITY = 10023,
    ENET_TAG_STATE = 10025,
    ENET_TAG_END = 0xFFFF,
};

struct EthernetTerminal {
    uint16_t id = 0;
    CZORString name;
    uint16_t type = ENET_TERM_SERVER;
    int32_t driverId = 0;
    uint8_t address[4] = {};
    int32_t port = 0;
    int32_t socketType = 1;
    int32_t sendTimeout = 1000;
    int32_t receiveTimeout = 1000;
    int32_t acceptTimeout = 3000;
    uint16_t lingerOn = 1;
    uint16_t lingerTime = 3000;
    bool keepAlive = true;
    bool noDelay = false;
    bool autoStart = true;
    int32_t stackSize = 8000;
    int32_t priority = 3;
    // Read by the terminal's task while the commands change them.
    std::atomic<uint8_t> state{0}; // 0 idle, 1 starting or connecting, 2 connected
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequest{false};
    bool enable = false;
    std::atomic<int> socket{-1};
    TMState* clientSession = nullptr; // under the global lock
};

// Start-up step: lock, save hook and check, the settings file, auto-start.
void InitEthernetTerminals();
bool LoadEthernetTerminals();
bool SaveEthernetTerminals();

// Under the manager lock (the commands hold it).
EthernetTerminal* FindOrCreateEthernetTerminal(uint16_t id);
EthernetTerminal* FindEthernetTerminal(uint16_t id);
// True only when a running task was asked to stop.
bool EnableEthernetTerminal(EthernetTerminal* terminal, bool enable);

// Reads one tagged record's content for the terminal with this id and
// applies it; 0, 1 for a tag without meaning, 2 when the terminal cannot be
// created, found or deleted.
int ApplyEthernetTerminalRecord(CZorIStream& in, uint16_t tag, uint16_t id);
void WriteEthernetTerminalRecord(CZorOStream& out, uint16_t tag, const EthernetTerminal& terminal);

// Makes the channel of a connection: the socket port's service id, the socket, the session number.
using EthernetChannelFactory = CSocketPort* (*)(int serviceId, int socket, int sessionNumber);

// The session of a connection accepted by a server terminal: the driver of this id on a channel
// from the factory (CreateSocketPort in the running program) until the peer leaves. Closes the
// socket; nothing runs when all sessions are taken.
void RunEthernetTerminalConnection(int socket, int port, int driverId, int socketType,
                                   EthernetChannelFactory makeChannel);

// Command letter 'E'.
int EthernetTerminalCommand(TMState* state);
