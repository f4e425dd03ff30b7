// The QNT gateway client: connects to a gateway that presents the fieldbus as
// a Modbus TCP server and, every period, reads the command block from 16
// input registers and writes the status block to 16 holding registers at the
// start register of its slot. Kept in "QNT_FIELDBUS_GATEWAY.def", edited
// with 'v'.
#pragma once

#include <cstdint>

class CModbusTcpClient;
struct TMState;

constexpr uint32_t QNT_GATEWAY_STAMP = 0x12062007;
constexpr int QNT_GATEWAY_REGISTERS = 16;
constexpr int QNT_GATEWAY_BLOCK_BYTES = 2 * QNT_GATEWAY_REGISTERS;

void InitQntClient();
// Reads "QNT_FIELDBUS_GATEWAY.def" (a missing or foreign file keeps the settings).
void LoadQntClientSettings();
// Writes the file; 0 when it reached the flash.
int SaveQntClientSettings();
// 0 when the client runs or already ran, 1 when its thread could not start.
int StartQntClient();
// Command letter 'v'.
int QntClientCommand(TMState* session);
// 0 idle, 1 started, 2 connecting, 3 exchanging.
uint8_t GetQntClientState();

// Exchanges blocks on a connected client until the connection fails or the client is stopped,
// as the client thread does after each connect; periodMs >= 0 replaces the configured period.
void RunQntClientExchange(CModbusTcpClient& client, int periodMs);

// The gateway block layout: byte 2k is the low-order byte of register k.
void QntBlockToRegisters(const uint8_t* block, uint16_t* registers, int count);
void QntRegistersToBlock(const uint16_t* registers, uint8_t* block, int count);
