// Script debug output: DebugPrint posts a message to every client listening on a command terminal
// ('J' '+'), Print writes to the output stream of a background run started with one. The 'J'
// command group attaches listeners and lists the native-method registry.
#pragma once

#include "foundation/base/zor_string.h"

#include <cstdint>

class CJVMRunTime;
struct TMState;

// Each listener keeps at most this many unread messages; newer ones are dropped for it alone.
constexpr int SCRIPT_DEBUG_RING = 500;

int NativeDebugPrint(CJVMRunTime* run);
int NativePrint(CJVMRunTime* run);

// Posts a message as DebugPrint does (source: background script number with kind 2, or a tool
// id with kind 0).
void PostScriptDebugMessage(const char* text, int32_t sourceId, uint32_t sourceKind);
// Listeners attached right now.
int ScriptDebugListenerCount();

// A debug listener as the console's '+' loop keeps one: attached, it receives every message posted
// after, up to its ring's size.
struct ScriptDebugListener;
struct ScriptDebugMessage {
    CZORString text;
    int32_t tick = 0;
    int32_t sourceId = 0;
    uint32_t sourceKind = 0;
};
// Null when it cannot be made.
ScriptDebugListener* AttachScriptDebugListener();
void DetachScriptDebugListener(ScriptDebugListener* listener);
// The oldest unread message; false when there is none.
bool TakeScriptDebugMessage(ScriptDebugListener* listener, ScriptDebugMessage* message);

// 'J': '+' listen until "#J-", 'Q' the registry newest first, 'T' nothing; the status byte.
int ScriptConsoleCommand(TMState* session);
