// The four serial terminal records, their port settings and settings files,
// and the start-up of the terminals.
#pragma once

#include "foundation/msg/tm_state.h"

#include <cstdint>

constexpr int TERMINAL_RECORD_COUNT = 4;
constexpr uint32_t TERMINAL_PARAMS_VERSION = 1;

// Stored as 24 bytes in this order, multi-byte fields little-endian.
struct TerminalPortSettings {
    uint16_t word0 = 24;
    uint16_t word1 = 1;
    uint16_t word2 = 1;
    int16_t driverId = 0;
    uint16_t word4 = 0;
    uint16_t word5 = 0;
    int32_t baudRate = 38400;
    uint32_t flags = 31; // bit 0: echo
    uint8_t dataBits = 8;
    uint8_t parity = 0;
    uint8_t stopBits = 0;
    uint8_t flowControl = 0;
};
constexpr int TERMINAL_PARAMS_BYTES = 24;

struct TerminalRecord {
    uint8_t number = 0;
    TMState state;
    TerminalPortSettings settings;
};

TerminalRecord* GetTerminalRecord(int n);
// Serial terminals the board offers (the emulated board has one).
int GetSerialTerminalCount();

void EncodeTerminalParams(const TerminalPortSettings& s, uint8_t out[TERMINAL_PARAMS_BYTES]);
TerminalPortSettings DecodeTerminalParams(const uint8_t in[TERMINAL_PARAMS_BYTES]);

bool LoadTerminalParams(unsigned n);
bool SaveTerminalParams(unsigned n);
// The save hook: false when all four files were written.
bool SaveAllTerminalParams();
void ApplyTerminalPortSettings(TerminalRecord* record);

// Storage of the settings files: the whole file's bytes by name. The parameter
// files of the flash unless replaced (tests); null stores and finds nothing.
using TerminalParamsReader = bool (*)(const char* name, uint8_t* data, int size);
using TerminalParamsWriter = bool (*)(const char* name, const uint8_t* data, int size);
void SetTerminalParamsStorage(TerminalParamsReader reader, TerminalParamsWriter writer);
// The parameter-file storage: true only for a complete, intact file of exactly size bytes.
bool ReadTerminalParamsFile(const char* name, uint8_t* data, int size);
bool WriteTerminalParamsFile(const char* name, const uint8_t* data, int size);

// The TCP service registry the terminal services run on.
using InetServiceInit = int (*)();
using InetServiceRegister = int (*)(const char* name, int (*handler)(void*), int port, int handlerPriority,
                                    int handlerStackSize, int socketType);
void SetInetServiceRegistry(InetServiceInit init, InetServiceRegister registerService);

// Ports of the two TCP services (3246 and 3247 unless set before start-up).
void SetTerminalServicePorts(int systemTerminalPort, int dataLinkPort);
int GetSystemTerminalServicePort();
int GetDataLinkServicePort();

// Start-up step of the terminals.
void InitTerminals();
