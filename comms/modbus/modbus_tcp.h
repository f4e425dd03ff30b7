// Modbus TCP slave: a listener thread on port 502 and one thread per
// connection (at most 32), each request framed by the MBAP header whose
// transaction and unit ids are echoed. Also the slave's settings file and its
// terminal commands 'T' 'm'.
#pragma once

#include <cstdint>

struct TMState;

constexpr uint16_t MODBUS_TCP_PORT = 502;
constexpr int MODBUS_TCP_MAX_SESSIONS = 32;
constexpr uint32_t MODBUS_SLAVE_PARAMS_VERSION = 1;
// Right needed to change the slave's settings.
constexpr uint32_t RIGHT_MODBUS_SETTINGS = 0x100;

int InitModbusSlave();
bool IsModbusSlaveEnabled();
int GetModbusKeepAlive();
// 0 when the listener runs (or already ran), 1 when its thread could not start.
int StartModbusTcpSlave();
void LoadModbusSlaveParams();
// A save hook: 0 when the file was written.
int SaveModbusSlaveParams();
// Command 'T' 'm'; the status byte.
int ModbusSlaveCommand(TMState* session);

// The port the next listener binds (502 unless changed; 0 takes an ephemeral
// port, which tests use) and the port it bound, 0 while none.
void SetModbusTcpListenPort(uint16_t port);
uint16_t GetModbusTcpBoundPort();
bool IsModbusTcpListenerRunning();
int GetModbusTcpSessionCount();
// Clears the enabled setting without saving it; the listener ends within a second.
void StopModbusTcpSlave();

constexpr int MBAP_HEADER_BYTES = 6; // transaction id, protocol id, length
constexpr int MBAP_ANSWER_CAPACITY = MBAP_HEADER_BYTES + 1 + 256;
// The byte count (unit id and PDU) that follows a header; -1 when the header
// breaks the framing (protocol id not 0, a length of 256 or more, or below 2,
// which leaves no function code) and the connection must end.
int ParseMbapHeader(const uint8_t* head);
// Dispatches the unit id and PDU that followed a header; the answer's size.
int BuildMbapAnswer(const uint8_t* head, const uint8_t* body, int length, uint8_t* answer);

// Serves one MBAP-framed connection until the peer leaves or breaks the framing.
int ModbusTcpSession(void* socket);
