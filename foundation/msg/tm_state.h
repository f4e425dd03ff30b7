// TMState: per-connection state of a command terminal session, built by the
// session code and handed to every command handler.
#pragma once

#include <atomic>
#include <cstdint>

class CPort;
class CMsgStream;

// Run states of a session.
enum : int32_t {
    TM_RUNNING = 0,
    TM_RESTART = 1, // leave the driver and run the (possibly new) driver again
    TM_END = -1,    // end the session
    TM_NOT_STARTED = -3,
};

struct TMState {
    // Set by other threads to stop the session while its driver loops on it.
    std::atomic<int32_t> runState{TM_NOT_STARTED};
    uint32_t portIndex = 0;            // terminal or port number; the service port for TCP
    CPort* port = nullptr;             // the connection
    CMsgStream* request = nullptr;     // input: the command being handled
    CMsgStream* reply = nullptr;       // output: what the handler sends back
    CPort* peer = nullptr;             // where replies go (MsgStreamSendReply)
    int32_t driverId = 0;              // protocol driver of the session
    uint32_t mode = 0;                 // 0 or 1 ('T' 'D')
    uint8_t systemDriverOverride = 0;  // 1 while the session runs driver 0 in place of its own
    uint8_t echo = 0;                  // the channel's echo, kept while the override is active
    uint8_t portSettingsChanged = 0;   // the terminal's port settings were changed by a command
    uint8_t networkSession = 0;        // 1 for TCP sessions
    int32_t idleTimeout = -1;          // ms; 0 or negative: none
    void* sessionProduct = nullptr;    // product held by the session
    uint8_t imageShrinkPending = 0;    // kept-image trimming to run at clean-up
    void* backgroundContext = nullptr; // background-terminal state of the session
    void* imageTransfer = nullptr;     // image slot held for an image transfer
    int32_t linkValue = -1;            // 'T' 'L'
    int32_t sessionNumber = 0;         // the audit logger's session id
    uint32_t rights = 0;               // rights mask tested by HasAccessRights
    char userName[21] = {};
    char description[40] = {};   // name given by the client, empty when none
    uint8_t settingsChanged = 0; // set when a command changed stored settings
    uint8_t defaultIdentity = 1; // 1 while nobody is logged in
    uint8_t resultOutput = 0;    // 'T' 'P' 'M': the data link sends result strings here
    uint8_t inspectionHold = 0;  // clean-up releases one inspection hold
    uint8_t requestMark = 0;     // 'T' 'R'
    uint8_t consoleMode = 0;     // text lines go to the command console ("cmd" .. "exit")
    uint8_t loginFailures = 0;   // failed logins and password checks in a row (answers slow down)
};
