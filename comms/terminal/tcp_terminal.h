// Terminal sessions on accepted TCP connections of the "Terminal" and
// "DataLink" services.
#pragma once

constexpr int MAX_TCP_TERMINAL_SESSIONS = 32;
// The last slots of the shared table are the system terminal's: a flood of data link connections
// cannot lock the terminal out.
constexpr int TCP_TERMINAL_RESERVED_SESSIONS = 4;

// The accept handler of both services: runs the session on the socket and
// closes it. 0, or -1 when the connection was refused.
int RunTcpTerminalSession(int socket, int port);
int GetActiveTcpTerminalSessions();
