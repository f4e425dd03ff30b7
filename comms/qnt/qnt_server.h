// The QNT server: a listener on TCP port 7500 and one session at a time that
// answers every 64-byte command packet with a status packet and pushes a
// status packet after every inspection and at least once a second. Its
// enable setting is in "QNT_SERVER_PARAMS.def", edited with 'V'.
#pragma once

#include <cstdint>

struct TMState;

constexpr uint16_t QNT_SERVER_PORT = 7500;
constexpr int QNT_PACKET_BYTES = 64;
constexpr uint32_t QNT_SERVER_PARAMS_VERSION = 1;
constexpr uint32_t RIGHT_QNT_SETTINGS = 0x100;

void InitQntServer();
// Reads "QNT_SERVER_PARAMS.def" (a missing or foreign file keeps the setting).
void LoadQntServerSettings();
// Writes the file; 0 when it reached the flash.
int SaveQntServerSettings();
// 0 once the listener listens on its port (or already did), 1 when its thread could not start
// or it could not bind or listen.
int StartQntServer();
bool IsQntServerEnabled();
// Command letter 'V'.
int QntServerCommand(TMState* session);
// Serves one accepted connection until its peer leaves or fails, then closes it (the
// listener runs each connection this way; the fuzz entry feeds one directly).
int QntServerSession(int socket);
