// TMState: per-connection state of a command terminal session, built by the
// session code and handed to every command handler.
#pragma once

#include <cstdint>

class CPort;
class CMsgStream;

struct TMState {
    CPort* port = nullptr;         // the connection
    CMsgStream* request = nullptr; // input: the command being handled
    CMsgStream* reply = nullptr;   // output: what the handler sends back
    CPort* peer = nullptr;         // where replies go (MsgStreamSendReply)
    int32_t sessionNumber = 0;     // the audit logger's session id
    uint32_t rights = 0;           // rights mask tested by HasAccessRights
    char userName[21] = {};
    char description[40] = {};
    uint8_t settingsChanged = 0; // set when a command changed stored settings
    uint8_t defaultIdentity = 1; // 1 while nobody is logged in
};
