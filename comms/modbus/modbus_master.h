// The Modbus master: configured nodes (Modbus TCP servers, each with a list
// of transactions) polled by one "Modbus Client Controller" thread per
// running node, moving registers between the servers and the camera's Modbus
// image. Kept in "MODBUSMASTER_LIST.lst" and edited with 'T' 'M'.
#pragma once

#include "comms/modbus/modbus_tcp_client.h"

#include <atomic>
#include <cstdint>
#include <vector>

class CZorIStream;
class CZorOStream;
struct TMState;

constexpr uint32_t MODBUS_MASTER_FILE_STAMP = 0x20051101;
constexpr int MODBUS_MASTER_MAX_TRANSACTIONS = 255;
constexpr uint32_t RIGHT_MODBUS_MASTER_EDIT = 0x200;
constexpr uint32_t RIGHT_MODBUS_MASTER_SAVE = 0x80;

enum : uint8_t {
    MASTER_IDLE = 0,
    MASTER_CONNECTING = 1,
    MASTER_EXCHANGING = 2,
    MASTER_STOPPING = 3,
};

class ModbusMasterNode : public CModbusTcpClient {
public:
    int16_t id = 0;
    std::atomic<bool> running{false};
    std::atomic<uint8_t> state{MASTER_IDLE};
    std::atomic<bool> stopRequest{false};
    bool startAtPowerOn = true;
    bool runRequest = false;
    uint8_t triggerMode = 2;
    uint16_t period = 50;
    uint16_t settleDelay = 2;
    CZORString name;
    std::vector<ModbusTransaction> transactions;
};

void InitModbusMaster();
bool LoadModbusMasterList();
bool SaveModbusMasterList();
// Appends the short status record of every node (background terminal record 19).
void WriteModbusMasterStatus(CZorOStream& out);
// Command 'T' 'M'; the status byte.
int ModbusMasterCommand(TMState* session);

// One pass over the node's transactions on its open connection, as its polling thread runs it
// (0, or MBC_FAILED when the connection failed).
int RunModbusMasterPass(ModbusMasterNode* node);

// The node record of the file after its id; false when the stream ran out.
bool ReadModbusMasterNode(CZorIStream& in, ModbusMasterNode& node);
void WriteModbusMasterNode(CZorOStream& out, const ModbusMasterNode& node);
